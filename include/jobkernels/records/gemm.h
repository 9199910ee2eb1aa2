// Job records of the gemm jobs.
#pragma once

#include "jobkernels/records/common.h"
