// Job record of the mel weight matrix generator.
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// MelWeightMatrixJob. Work index: mel band i in [0, melBinCount); band i
// writes only column i, and only inside its triangle, so the engine hands in
// a zero-filled matrix. Output [dftLength / 2 + 1][melBinCount], contiguous.
// Band edge k (k = 0 .. melBinCount + 1) lies at lowerEdgeMel + k * melStep
// on the mel scale; the job uses both values exactly as stored.
typedef struct JkMelWeightMatrixRecord {
  float* output;       // the weight matrix
  int32_t dftLength;   // length of the Fourier transform (>= 1)
  int32_t melBinCount; // mel bands: columns and row length (>= 1)
  float lowerEdgeMel;  // mel value of the lowest band edge
  float melStep;       // mel distance between successive band edges
  int32_t sampleRate;  // sampling rate in hertz (non-zero)
  int32_t padding;     // not read
} JkMelWeightMatrixRecord;

#ifdef __cplusplus
}  // extern "C"
#endif

JK_ASSERT_OFFSET(JkMelWeightMatrixRecord, output, 0);
JK_ASSERT_OFFSET(JkMelWeightMatrixRecord, dftLength, 8);
JK_ASSERT_OFFSET(JkMelWeightMatrixRecord, melBinCount, 12);
JK_ASSERT_OFFSET(JkMelWeightMatrixRecord, lowerEdgeMel, 16);
JK_ASSERT_OFFSET(JkMelWeightMatrixRecord, melStep, 20);
JK_ASSERT_OFFSET(JkMelWeightMatrixRecord, sampleRate, 24);
static_assert(sizeof(JkMelWeightMatrixRecord) == 32, "JkMelWeightMatrixRecord size");
