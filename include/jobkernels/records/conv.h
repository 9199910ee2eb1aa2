// Job record of the convolution job.
#pragma once

#include "jobkernels/records/common.h"
