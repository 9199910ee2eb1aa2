// Job records of the padding and selection jobs: PadJob, TopKF32Job,
// TopKI32Job and NonMaxSuppressionSelectJob, and the member table of the
// TopK family.
#pragma once

#include "jobkernels/records/common.h"

// The TopK family, written once: X(job, element type, tensor type). Both
// members share JkTopKRecord and one routine; the list drives the exported
// entries, the host's choice of job by tensor type, the tests and the
// benchmarks.
#define JK_TOPK_MEMBERS(X) \
  X(TopKF32Job, float, F32) \
  X(TopKI32Job, int32_t, I32)

#ifdef __cplusplus
extern "C" {
#endif

// Border modes of PadJob. Any other value leaves the work range unwritten.
enum {
  JK_PAD_CONSTANT = 0,   // the element is constantValue
  JK_PAD_REFLECT = 1,    // mirrored about the edge element, which is not repeated
  JK_PAD_EDGE = 2,       // the edge element repeated
  JK_PAD_SYMMETRIC = 3,  // mirrored including the edge element
  JK_PAD_WRAP = 4,       // periodic
};

// PadJob. Work index: flat output index in [0, product of outputShape).
// Every dimension array lists the innermost (fastest-varying) dimension
// first. Output position p of dimension d maps to input position
// p - padsBegin[d]; positions outside the input take the mode's rule
// (Reflect and Symmetric clamp rather than fold again when a pad exceeds the
// input size). Elements are moved as 32-bit words, never interpreted.
typedef struct JkPadRecord {
  const void* input;        // 32-bit elements, laid out by inputStrides
  void* output;             // 32-bit elements, contiguous in outputShape
  uint32_t mode;            // JK_PAD_*
  uint32_t constantValue;   // the word the constant mode writes (float or integer bits)
  int32_t inputShape[8];    // input dimensions
  int32_t outputShape[8];   // output dimensions
  int32_t inputStrides[8];  // input element strides of dimensions 1..7; entry 0 is not read (contiguous)
  int32_t padsBegin[8];     // leading pad per dimension; negative crops
  int32_t rank;             // dimensions used, 1..8 (another value: nothing is written)
  int32_t reserved;         // not read
} JkPadRecord;
JK_ASSERT_OFFSET(JkPadRecord, input, 0);
JK_ASSERT_OFFSET(JkPadRecord, output, 8);
JK_ASSERT_OFFSET(JkPadRecord, mode, 16);
JK_ASSERT_OFFSET(JkPadRecord, constantValue, 20);
JK_ASSERT_OFFSET(JkPadRecord, inputShape, 24);
JK_ASSERT_OFFSET(JkPadRecord, outputShape, 56);
JK_ASSERT_OFFSET(JkPadRecord, inputStrides, 88);
JK_ASSERT_OFFSET(JkPadRecord, padsBegin, 120);
JK_ASSERT_OFFSET(JkPadRecord, rank, 152);
JK_ASSERT_OFFSET(JkPadRecord, reserved, 156);
static_assert(sizeof(JkPadRecord) == 160, "JkPadRecord size");

// TopKF32Job and TopKI32Job. Work index d: one (outer, inner) column of the
// [outer, axisLength, innerLength] view, inner = d % innerLength. The column
// reads input[(d - inner) * axisLength + a * innerLength + inner] and writes
// its k results, best first, at (d - inner) * k + j * innerLength + inner of
// values and indices. x ranks before y when it is larger (direction +1) or
// smaller (direction -1), or equal with the lower position. TopKF32Job
// counts a NaN as larger than every number (first for the largest, last for
// the smallest); NaNs among themselves by position.
typedef struct JkTopKRecord {
  const void* input;   // [outer][axisLength][innerLength], the job's element type
  void* values;        // [outer][k][innerLength], the job's element type
  int32_t* indices;    // [outer][k][innerLength], positions along the axis
  int32_t axisLength;  // N >= 1
  int32_t innerLength; // product of the dimensions after the axis
  int32_t k;           // results per column, 1 <= k <= N
  int32_t direction;   // +1 (any value >= 0): largest first; -1 (any negative value): smallest first
} JkTopKRecord;
JK_ASSERT_OFFSET(JkTopKRecord, input, 0);
JK_ASSERT_OFFSET(JkTopKRecord, values, 8);
JK_ASSERT_OFFSET(JkTopKRecord, indices, 16);
JK_ASSERT_OFFSET(JkTopKRecord, axisLength, 24);
JK_ASSERT_OFFSET(JkTopKRecord, innerLength, 28);
JK_ASSERT_OFFSET(JkTopKRecord, k, 32);
JK_ASSERT_OFFSET(JkTopKRecord, direction, 36);
static_assert(sizeof(JkTopKRecord) == 40, "JkTopKRecord size");

// NonMaxSuppressionSelectJob. Work index g: one (batch, class) row of
// scores, batch = g / classCount. The row's box indices are sorted into
// score order (higher score first, equal scores by lower index, NaN scores
// after every number) in `order`; then the boxes are walked greedily: the
// walk stops at the first score below scoreThreshold or NaN, and a box is
// kept when fewer than maxOutputPerClass are kept and no kept box s has a
// nonzero mask byte (t, s). selected receives the kept indices, then -1
// unless maxOutputPerClass entries were kept.
typedef struct JkNonMaxSuppressionSelectRecord {
  const uint8_t* overlapMask;  // [batches][boxCount][boxCount], from NonMaxSuppressionIoUJob
  const float* scores;         // [rows][boxCount], rows = batches * classCount
  int32_t* order;              // scratch [rows][boxCount]: box indices in score order
  int32_t* selected;           // [rows][boxCount]: kept box indices, then -1
  int32_t classCount;          // rows per batch
  int32_t boxCount;            // boxes per batch
  int32_t maxOutputPerClass;   // 0 <= maxOutputPerClass <= boxCount
  float scoreThreshold;        // a box scoring below it is never kept; equal passes
} JkNonMaxSuppressionSelectRecord;
JK_ASSERT_OFFSET(JkNonMaxSuppressionSelectRecord, overlapMask, 0);
JK_ASSERT_OFFSET(JkNonMaxSuppressionSelectRecord, scores, 8);
JK_ASSERT_OFFSET(JkNonMaxSuppressionSelectRecord, order, 16);
JK_ASSERT_OFFSET(JkNonMaxSuppressionSelectRecord, selected, 24);
JK_ASSERT_OFFSET(JkNonMaxSuppressionSelectRecord, classCount, 32);
JK_ASSERT_OFFSET(JkNonMaxSuppressionSelectRecord, boxCount, 36);
JK_ASSERT_OFFSET(JkNonMaxSuppressionSelectRecord, maxOutputPerClass, 40);
JK_ASSERT_OFFSET(JkNonMaxSuppressionSelectRecord, scoreThreshold, 44);
static_assert(sizeof(JkNonMaxSuppressionSelectRecord) == 48, "JkNonMaxSuppressionSelectRecord size");

#ifdef __cplusplus
}  // extern "C"
#endif
