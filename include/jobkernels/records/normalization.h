// Job records of the normalization jobs: BatchNormalizationJob,
// LayerNormalizationJob, RMSNormalizationJob, ScaleBiasJob and LRNJob.
//
// Tensors are contiguous F32. The per-channel and per-row statistics are
// inputs written by the engine; no job computes a mean or a variance. No job
// writes into its record.
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// BatchNormalizationJob, inference form. Tensors [batch][channels][innerLength];
// work index: flat element index, element i of channel
// (i / innerLength) % channels. output may be input.
//   output[i] = fma(input[i] - mean[c], scale[c] * RsqrtF32(variance[c] + epsilon), bias[c])
typedef struct JkBatchNormalizationRecord {
  float epsilon;          // added to the variance before the square root
  int32_t channels;       // channels per batch item; at least 1
  int32_t innerLength;    // elements per channel per batch item; at least 1
  int32_t reserved;       // padding, not read
  const float* input;     // [batch][channels][innerLength]
  const float* scale;     // [channels]
  const float* bias;      // [channels]
  const float* mean;      // [channels]
  const float* variance;  // [channels]
  float* output;          // same shape as input
} JkBatchNormalizationRecord;
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, epsilon, 0);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, channels, 4);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, innerLength, 8);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, reserved, 12);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, input, 16);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, scale, 24);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, bias, 32);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, mean, 40);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, variance, 48);
JK_ASSERT_OFFSET(JkBatchNormalizationRecord, output, 56);
static_assert(sizeof(JkBatchNormalizationRecord) == 64, "JkBatchNormalizationRecord size");

// LayerNormalizationJob. Rows [rows][rowLength]; work index: row index.
// rowStatistics holds (mean, variance) of row r at 2r and 2r + 1.
//   y[m] = fma((x[m] - mean) * scale[m], RsqrtF32(variance + epsilon), bias[m])
// A rowLength of 0 or less writes nothing. Each row is written in chunks of
// 32 through the guarded block copy: a null output raises
// "System.ArgumentNullException" / "destination". output may be input.
typedef struct JkLayerNormalizationRecord {
  float epsilon;                // added to the variance before the square root
  int32_t rowLength;            // elements per row
  int64_t reserved;             // not read by the job
  const float* input;           // [rows][rowLength]
  const float* scale;           // [rowLength]
  const float* bias;            // [rowLength]
  const float* rowStatistics;   // [rows][2]: mean, variance
  float* output;                // [rows][rowLength]
} JkLayerNormalizationRecord;
JK_ASSERT_OFFSET(JkLayerNormalizationRecord, epsilon, 0);
JK_ASSERT_OFFSET(JkLayerNormalizationRecord, rowLength, 4);
JK_ASSERT_OFFSET(JkLayerNormalizationRecord, reserved, 8);
JK_ASSERT_OFFSET(JkLayerNormalizationRecord, input, 16);
JK_ASSERT_OFFSET(JkLayerNormalizationRecord, scale, 24);
JK_ASSERT_OFFSET(JkLayerNormalizationRecord, bias, 32);
JK_ASSERT_OFFSET(JkLayerNormalizationRecord, rowStatistics, 40);
JK_ASSERT_OFFSET(JkLayerNormalizationRecord, output, 48);
static_assert(sizeof(JkLayerNormalizationRecord) == 56, "JkLayerNormalizationRecord size");

// RMSNormalizationJob. Rows as above; rowStatistics holds one value per row
// (for RMS normalization the mean of the squares of the row).
//   y[m] = (x[m] * scale[m]) * RsqrtF32(statistic + epsilon)
// Empty rows, chunks and the null output as for LayerNormalizationJob.
typedef struct JkRMSNormalizationRecord {
  float epsilon;               // added to the statistic before the square root
  int32_t rowLength;           // elements per row
  int64_t reserved;            // not read by the job
  const float* input;          // [rows][rowLength]
  const float* scale;          // [rowLength]
  const float* rowStatistics;  // [rows]
  float* output;               // [rows][rowLength]
} JkRMSNormalizationRecord;
JK_ASSERT_OFFSET(JkRMSNormalizationRecord, epsilon, 0);
JK_ASSERT_OFFSET(JkRMSNormalizationRecord, rowLength, 4);
JK_ASSERT_OFFSET(JkRMSNormalizationRecord, reserved, 8);
JK_ASSERT_OFFSET(JkRMSNormalizationRecord, input, 16);
JK_ASSERT_OFFSET(JkRMSNormalizationRecord, scale, 24);
JK_ASSERT_OFFSET(JkRMSNormalizationRecord, rowStatistics, 32);
JK_ASSERT_OFFSET(JkRMSNormalizationRecord, output, 40);
static_assert(sizeof(JkRMSNormalizationRecord) == 48, "JkRMSNormalizationRecord size");

// ScaleBiasJob. Tensors [batch][channels][innerLength]; work index: flat
// element index, of channel (i / innerLength) % channels. output may be input.
//   output[i] = fma(input[i], scale[c], bias[c])
typedef struct JkScaleBiasRecord {
  int32_t channels;     // channels per batch item; at least 1
  int32_t innerLength;  // elements per channel per batch item; at least 1
  const float* input;   // [batch][channels][innerLength]
  const float* scale;   // [channels]
  const float* bias;    // [channels]
  float* output;        // same shape as input
} JkScaleBiasRecord;
JK_ASSERT_OFFSET(JkScaleBiasRecord, channels, 0);
JK_ASSERT_OFFSET(JkScaleBiasRecord, innerLength, 4);
JK_ASSERT_OFFSET(JkScaleBiasRecord, input, 8);
JK_ASSERT_OFFSET(JkScaleBiasRecord, scale, 16);
JK_ASSERT_OFFSET(JkScaleBiasRecord, bias, 24);
JK_ASSERT_OFFSET(JkScaleBiasRecord, output, 32);
static_assert(sizeof(JkScaleBiasRecord) == 40, "JkScaleBiasRecord size");

// LRNJob: local response normalization across channels. Tensors
// [batch][channels][innerLength], element (n, c, s) at
// n * batchStride + c * innerLength + s. Work index a (channel fastest):
// c = a % channels, s = (a / channels) % innerLength,
// n = a / (channels * innerLength); the engine schedules
// batch * innerLength * channels indices.
//   y = x * PowF32(fma(squareSumScale, S, bias), -beta)
// with S the sum of squares over channels
// [max(0, c - windowBefore), min(channels - 1, c + windowAfter)], kept as a
// running value along the channels of one position and started afresh at
// the first channel a batch reaches there. input and output must not overlap.
typedef struct JkLRNRecord {
  int32_t channels;      // channels per batch item; at least 1
  int32_t innerLength;   // elements per channel per batch item; at least 1
  int32_t batchStride;   // elements per batch item: channels * innerLength
  int32_t windowBefore;  // channels below the centre inside the window
  int32_t windowAfter;   // channels above the centre inside the window
  float bias;            // added to the scaled sum
  float beta;            // the job raises to -beta
  float squareSumScale;  // multiplies the sum of squares (ONNX: alpha / size)
  const float* input;    // [batch][channels][innerLength]
  float* output;         // same shape
} JkLRNRecord;
JK_ASSERT_OFFSET(JkLRNRecord, channels, 0);
JK_ASSERT_OFFSET(JkLRNRecord, innerLength, 4);
JK_ASSERT_OFFSET(JkLRNRecord, batchStride, 8);
JK_ASSERT_OFFSET(JkLRNRecord, windowBefore, 12);
JK_ASSERT_OFFSET(JkLRNRecord, windowAfter, 16);
JK_ASSERT_OFFSET(JkLRNRecord, bias, 20);
JK_ASSERT_OFFSET(JkLRNRecord, beta, 24);
JK_ASSERT_OFFSET(JkLRNRecord, squareSumScale, 28);
JK_ASSERT_OFFSET(JkLRNRecord, input, 32);
JK_ASSERT_OFFSET(JkLRNRecord, output, 40);
static_assert(sizeof(JkLRNRecord) == 48, "JkLRNRecord size");

#ifdef __cplusplus
}  // extern "C"
#endif
