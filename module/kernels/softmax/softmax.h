// The softmax family: SoftmaxJob and LogSoftmaxJob, one routine told once.
//
// JK_SOFTMAX_MEMBERS is the family's one list. It drives the exported
// entries (softmax.cpp), the tests' and benchmarks' member tables and the
// host operators' choice of job. The header holds only the list, the member
// traits and the batch declarations, so that every side may include it.
#pragma once

#include <stdint.h>

#include "jobkernels/jobkernels.h"

// X(job, result): result is the value written per element, with m the row
// maximum, e_k = ExpF32(x_k - m) and s the sum of the e_k:
//   Softmax     e_k * (1 / s)
//   LogSoftmax  x_k - (m + LogF32(s))
#define JK_SOFTMAX_MEMBERS(X) \
  X(SoftmaxJob, Softmax)      \
  X(LogSoftmaxJob, LogSoftmax)

namespace jk::softmax {

enum class Result { Softmax, LogSoftmax };

// The job that computes a result.
constexpr JobId JobFor(Result result) {
#define JK_SOFTMAX_JOB_FOR(job, member) \
  if (result == Result::member) return JobId::job;
  JK_SOFTMAX_MEMBERS(JK_SOFTMAX_JOB_FOR)
#undef JK_SOFTMAX_JOB_FOR
  return JobId::SoftmaxJob;
}

// Batch functions, for tests that run one batch directly on a record.
#define JK_SOFTMAX_DECLARE_BATCH(job, member) void job##Batch(void* jobRecord, int32_t begin, int32_t end);
JK_SOFTMAX_MEMBERS(JK_SOFTMAX_DECLARE_BATCH)
#undef JK_SOFTMAX_DECLARE_BATCH

}  // namespace jk::softmax
