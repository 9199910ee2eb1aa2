// Batch functions of the axis reduction jobs. The entries are exported from
// the .cpp files; the batch functions are declared here so that tests of the
// static library can run one batch directly on a record.
#pragma once

#include <stdint.h>

// X(job): the 29 jobs of the family.
#define JK_REDUCE_JOBS(X)                                                                            \
  X(ReduceMaxF32Job) X(ReduceMinF32Job) X(ReduceMaxI32Job) X(ReduceMinI32Job) X(ReduceSumF32Job)     \
  X(ReduceSumI32Job) X(ReduceProdF32Job) X(ReduceProdI32Job) X(ReduceL1F32Job) X(ReduceL1I32Job)     \
  X(ReduceSumSquareF32Job) X(ReduceSumSquareI32Job) X(ReduceL2F32Job) X(ReduceSqrtSumF32Job)         \
  X(ReduceMeanF32Job) X(ReduceMeanSquareF32Job) X(ReduceLogSumF32Job) X(ReduceLogSumExpF32Job)       \
  X(ArgMaxF32Job) X(ArgMaxF32LastJob) X(ArgMinF32Job) X(ArgMinF32LastJob) X(ArgMaxI32Job)           \
  X(ArgMaxI32LastJob) X(ArgMinI32Job) X(ArgMinI32LastJob) X(HardmaxF32Job) X(CumSumF32Job)          \
  X(CumSumI32Job)

namespace jk::reduce {

#define JK_REDUCE_DECLARE_BATCH(job) void job##Batch(void* jobRecord, int32_t begin, int32_t end);
JK_REDUCE_JOBS(JK_REDUCE_DECLARE_BATCH)
#undef JK_REDUCE_DECLARE_BATCH

// The result of the sequential ReduceMaxF32Job rule over p[0 .. n - 1]
// (acc <- x unless acc > x, from -3.4028235e38), n >= 1.
float ContiguousMaxF32(const float* p, int32_t n);

}  // namespace jk::reduce
