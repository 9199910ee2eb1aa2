// Operators of the pooling family.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"
