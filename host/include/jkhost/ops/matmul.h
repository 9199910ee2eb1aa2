// Operators of the matmul family.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"
