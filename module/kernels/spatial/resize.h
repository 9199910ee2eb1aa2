// Batch functions and single-shot bodies of the RoiAlign, resize and resample
// table jobs (the family list is JK_RESIZE_JOBS in records/resize.h). The
// entries are exported from resize_exports.cpp; the functions are declared
// here so that tests of the static library can call them directly.
#pragma once

#include <stdint.h>

#include "jobkernels/records/resize.h"

namespace jk::resize {

#define JK_RESIZE_DECLARE_Parallel(job) void job##Batch(void* jobRecord, int32_t begin, int32_t end);
#define JK_RESIZE_DECLARE_SingleShot(job) void job##Body(void* jobRecord);
#define JK_RESIZE_DECLARE(job, record, body) JK_RESIZE_DECLARE_##body(job)
JK_RESIZE_JOBS(JK_RESIZE_DECLARE)
#undef JK_RESIZE_DECLARE
#undef JK_RESIZE_DECLARE_SingleShot
#undef JK_RESIZE_DECLARE_Parallel

}  // namespace jk::resize
