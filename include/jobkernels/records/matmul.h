// Job records of the matrix multiplication job.
#pragma once

#include "jobkernels/records/common.h"
