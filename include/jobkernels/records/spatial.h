// Job records of the pooling and spatial resampling jobs.
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// MaxPool2DJob and AveragePool2DJob. Work index: flat output index in
// [0, planes * outputHeight * outputWidth). Input [planes][inputHeight][inputWidth],
// output [planes][outputHeight][outputWidth], both contiguous.
typedef struct JkPool2DRecord {
  const float* input;    // input tensor (read only)
  float* output;         // output tensor
  int32_t inputHeight;   // input rows per plane
  int32_t inputWidth;    // input columns per row
  int32_t outputHeight;  // output rows per plane
  int32_t outputWidth;   // output columns per row
  int32_t kernelHeight;  // window rows
  int32_t kernelWidth;   // window columns
  int32_t strideHeight;  // rows between successive output rows
  int32_t strideWidth;   // columns between successive output columns
  int32_t padTop;        // leading padding in rows
  int32_t padLeft;       // leading padding in columns
} JkPool2DRecord;

// MaxPool3DJob and AveragePool3DJob. Work index: flat output index in
// [0, planes * outputDepth * outputHeight * outputWidth). The fields end at
// byte 76; the engine may pad the record to 80, and those bytes are not read.
typedef struct JkPool3DRecord {
  const float* input;    // input tensor (read only)
  float* output;         // output tensor
  int32_t inputDepth;    // input slices per plane
  int32_t inputHeight;   // input rows per slice
  int32_t inputWidth;    // input columns per row
  int32_t outputDepth;   // output slices per plane
  int32_t outputHeight;  // output rows per slice
  int32_t outputWidth;   // output columns per row
  int32_t kernelDepth;   // window slices
  int32_t kernelHeight;  // window rows
  int32_t kernelWidth;   // window columns
  int32_t strideDepth;   // slice step
  int32_t strideHeight;  // row step
  int32_t strideWidth;   // column step
  int32_t padFront;      // leading padding in slices
  int32_t padTop;        // leading padding in rows
  int32_t padLeft;       // leading padding in columns
} JkPool3DRecord;

#ifdef __cplusplus
}  // extern "C"
#endif

JK_ASSERT_OFFSET(JkPool2DRecord, input, 0);
JK_ASSERT_OFFSET(JkPool2DRecord, output, 8);
JK_ASSERT_OFFSET(JkPool2DRecord, inputHeight, 16);
JK_ASSERT_OFFSET(JkPool2DRecord, inputWidth, 20);
JK_ASSERT_OFFSET(JkPool2DRecord, outputHeight, 24);
JK_ASSERT_OFFSET(JkPool2DRecord, outputWidth, 28);
JK_ASSERT_OFFSET(JkPool2DRecord, kernelHeight, 32);
JK_ASSERT_OFFSET(JkPool2DRecord, kernelWidth, 36);
JK_ASSERT_OFFSET(JkPool2DRecord, strideHeight, 40);
JK_ASSERT_OFFSET(JkPool2DRecord, strideWidth, 44);
JK_ASSERT_OFFSET(JkPool2DRecord, padTop, 48);
JK_ASSERT_OFFSET(JkPool2DRecord, padLeft, 52);
static_assert(sizeof(JkPool2DRecord) == 56, "JkPool2DRecord size");

JK_ASSERT_OFFSET(JkPool3DRecord, input, 0);
JK_ASSERT_OFFSET(JkPool3DRecord, output, 8);
JK_ASSERT_OFFSET(JkPool3DRecord, inputDepth, 16);
JK_ASSERT_OFFSET(JkPool3DRecord, inputHeight, 20);
JK_ASSERT_OFFSET(JkPool3DRecord, inputWidth, 24);
JK_ASSERT_OFFSET(JkPool3DRecord, outputDepth, 28);
JK_ASSERT_OFFSET(JkPool3DRecord, outputHeight, 32);
JK_ASSERT_OFFSET(JkPool3DRecord, outputWidth, 36);
JK_ASSERT_OFFSET(JkPool3DRecord, kernelDepth, 40);
JK_ASSERT_OFFSET(JkPool3DRecord, kernelHeight, 44);
JK_ASSERT_OFFSET(JkPool3DRecord, kernelWidth, 48);
JK_ASSERT_OFFSET(JkPool3DRecord, strideDepth, 52);
JK_ASSERT_OFFSET(JkPool3DRecord, strideHeight, 56);
JK_ASSERT_OFFSET(JkPool3DRecord, strideWidth, 60);
JK_ASSERT_OFFSET(JkPool3DRecord, padFront, 64);
JK_ASSERT_OFFSET(JkPool3DRecord, padTop, 68);
JK_ASSERT_OFFSET(JkPool3DRecord, padLeft, 72);
// Fields end at 76; the pointer alignment pads the struct to 80.
static_assert(sizeof(JkPool3DRecord) == 80, "JkPool3DRecord size");
