// The entries of the RoiAlign, resize and resample table jobs, one per member
// of JK_RESIZE_JOBS.
#include "kernels/spatial/resize.h"
#include "runtime/entry.h"

#define JK_RESIZE_EXPORT_Parallel(job) JK_EXPORT_PARALLEL_JOB(job, ::jk::resize::job##Batch)
#define JK_RESIZE_EXPORT_SingleShot(job) JK_EXPORT_SINGLE_SHOT_JOB(job, ::jk::resize::job##Body)
#define JK_RESIZE_EXPORT(job, record, body) JK_RESIZE_EXPORT_##body(job)
JK_RESIZE_JOBS(JK_RESIZE_EXPORT)
