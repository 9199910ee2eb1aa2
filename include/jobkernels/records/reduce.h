// Job records of the reduce jobs.
//
// Every job of the family sees its tensor as a row-major [outer, length,
// innerLength] view: outer is the product of the dimensions before the axis,
// innerLength the product of those after it. Work index o stands for the
// column q = o / innerLength, r = o % innerLength, whose elements lie at
// (q * length + k) * innerLength + r for k = 0 .. length - 1; the engine
// schedules outer * innerLength indices. Offsets are signed 32-bit, so
// outer * length * innerLength must stay below 2^31.
//
// A record whose length or innerLength is below 1 makes every batch a no-op:
// nothing is read, nothing is written (the record included).
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// The sixteen reductions (ReduceMaxF32Job ... ReduceMeanSquareF32Job). The
// element type of input and output is the job's (F32 or I32). Output
// [outer, innerLength].
typedef struct JkReduceRecord {
  const void* input;       // [outer, reduceLength, innerLength]
  void* output;            // [outer, innerLength]
  int32_t reduceLength;    // elements along the reduced axis
  int32_t innerLength;     // product of the dimensions after the axis
  float reciprocalLength;  // written by the two mean jobs in every batch: 1 / (float)reduceLength
} JkReduceRecord;
JK_ASSERT_OFFSET(JkReduceRecord, input, 0);
JK_ASSERT_OFFSET(JkReduceRecord, output, 8);
JK_ASSERT_OFFSET(JkReduceRecord, reduceLength, 16);
JK_ASSERT_OFFSET(JkReduceRecord, innerLength, 20);
JK_ASSERT_OFFSET(JkReduceRecord, reciprocalLength, 24);
static_assert(sizeof(JkReduceRecord) == 32, "JkReduceRecord size");

// ReduceLogSumF32Job and ReduceLogSumExpF32Job. Output [outer, innerLength].
typedef struct JkReduceLogRecord {
  const float* input;    // [outer, reduceLength, innerLength]
  float* output;         // [outer, innerLength]
  int32_t reduceLength;  // elements along the reduced axis
  int32_t innerLength;   // product of the dimensions after the axis
} JkReduceLogRecord;
JK_ASSERT_OFFSET(JkReduceLogRecord, input, 0);
JK_ASSERT_OFFSET(JkReduceLogRecord, output, 8);
JK_ASSERT_OFFSET(JkReduceLogRecord, reduceLength, 16);
JK_ASSERT_OFFSET(JkReduceLogRecord, innerLength, 20);
static_assert(sizeof(JkReduceLogRecord) == 24, "JkReduceLogRecord size");

// The eight ArgMax / ArgMin jobs. input is F32 or I32 after the job; output
// holds the position along the axis, [outer, innerLength].
typedef struct JkArgReduceRecord {
  const void* input;     // [outer, reduceLength, innerLength]
  int32_t* output;       // [outer, innerLength]
  int32_t reduceLength;  // elements along the axis
  int32_t innerLength;   // product of the dimensions after the axis
} JkArgReduceRecord;
JK_ASSERT_OFFSET(JkArgReduceRecord, input, 0);
JK_ASSERT_OFFSET(JkArgReduceRecord, output, 8);
JK_ASSERT_OFFSET(JkArgReduceRecord, reduceLength, 16);
JK_ASSERT_OFFSET(JkArgReduceRecord, innerLength, 20);
static_assert(sizeof(JkArgReduceRecord) == 24, "JkArgReduceRecord size");

// HardmaxF32Job: a one-hot tensor of the input's shape. input and output must
// not overlap (each output element is cleared before the input element at the
// same position is read).
typedef struct JkHardmaxRecord {
  const float* input;    // [outer, reduceLength, innerLength]
  float* output;         // same shape
  int32_t reduceLength;  // elements along the axis
  int32_t innerLength;   // product of the dimensions after the axis
} JkHardmaxRecord;
JK_ASSERT_OFFSET(JkHardmaxRecord, input, 0);
JK_ASSERT_OFFSET(JkHardmaxRecord, output, 8);
JK_ASSERT_OFFSET(JkHardmaxRecord, reduceLength, 16);
JK_ASSERT_OFFSET(JkHardmaxRecord, innerLength, 20);
static_assert(sizeof(JkHardmaxRecord) == 24, "JkHardmaxRecord size");

// CumSumF32Job and CumSumI32Job: running sums along the axis, output of the
// input's shape. With exclusive set, input and output must be separate.
typedef struct JkCumSumRecord {
  const void* input;   // [outer, axisLength, innerLength], F32 or I32 after the job
  void* output;        // same shape and type
  int32_t axisLength;  // elements along the summed axis
  int32_t innerLength; // product of the dimensions after the axis
  uint8_t reverse;     // nonzero: sum from the last position towards the first
  uint8_t exclusive;   // nonzero: each output leaves out its own input element
} JkCumSumRecord;
JK_ASSERT_OFFSET(JkCumSumRecord, input, 0);
JK_ASSERT_OFFSET(JkCumSumRecord, output, 8);
JK_ASSERT_OFFSET(JkCumSumRecord, axisLength, 16);
JK_ASSERT_OFFSET(JkCumSumRecord, innerLength, 20);
JK_ASSERT_OFFSET(JkCumSumRecord, reverse, 24);
JK_ASSERT_OFFSET(JkCumSumRecord, exclusive, 25);
static_assert(sizeof(JkCumSumRecord) == 32, "JkCumSumRecord size");

#ifdef __cplusplus
}  // extern "C"
#endif
