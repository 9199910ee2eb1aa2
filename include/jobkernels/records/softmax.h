// Job record of SoftmaxJob and LogSoftmaxJob.
//
// The tensor is seen as a row-major [outer, reduceLength, innerLength] view;
// every (outer, inner) pair is one row of reduceLength elements spaced
// innerLength apart. Work index r stands for the row of outer block
// r / innerLength and inner position r % innerLength, whose element k lies at
// (r / innerLength) * reduceLength * innerLength + r % innerLength
// + k * innerLength in input and output alike; the engine schedules
// outer * innerLength indices. Offsets are signed 32-bit, so the element count
// must stay below 2^31.
//
// output may be input itself (in-place normalisation); any other overlap is
// outside the contract. A record whose reduceLength or innerLength is below 1
// makes every batch a no-op, as in the reductions over the same view.
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JkSoftmaxRecord {
  const float* input;    // [outer, reduceLength, innerLength]
  float* output;         // same shape and layout
  int32_t reduceLength;  // elements along the normalised axis; at least 1
  int32_t innerLength;   // product of the dimensions after the axis; at least 1
} JkSoftmaxRecord;
JK_ASSERT_OFFSET(JkSoftmaxRecord, input, 0);
JK_ASSERT_OFFSET(JkSoftmaxRecord, output, 8);
JK_ASSERT_OFFSET(JkSoftmaxRecord, reduceLength, 16);
JK_ASSERT_OFFSET(JkSoftmaxRecord, innerLength, 20);
static_assert(sizeof(JkSoftmaxRecord) == 24, "JkSoftmaxRecord size");

#ifdef __cplusplus
}  // extern "C"
#endif
