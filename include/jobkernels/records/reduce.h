// Job records of the reduce jobs.
#pragma once

#include "jobkernels/records/common.h"
