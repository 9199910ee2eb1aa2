// Operators of the conv family.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"
