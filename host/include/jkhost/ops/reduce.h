// Operators of the reduce family.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"
