// The mel weight matrix generator: MelWeightMatrixJob.
#pragma once

#include <stdint.h>

// X(job): the members of the family (one). The list drives the export, the
// tests and the benchmark.
#define JK_MEL_JOBS(X) X(MelWeightMatrixJob)

namespace jk::generators {

// 1 / 2595 rounded to float (bit pattern 0x39CA09AB): mel / 2595 is formed
// as mel * kMelToLog10.
inline constexpr float kMelToLog10 = 0x1.941356p-12f;

#define JK_MEL_DECLARE_BATCH(job) void job##Batch(void* jobRecord, int32_t begin, int32_t end);
JK_MEL_JOBS(JK_MEL_DECLARE_BATCH)
#undef JK_MEL_DECLARE_BATCH

}  // namespace jk::generators
