// Job records of RoiAlign, the resize and upsampling jobs and the resample
// table jobs, with the family's member lists.
#pragma once

#include "jobkernels/records/common.h"

// The jobs of the family: X(job, record, body), body being Parallel (the
// parallel-for driver over the job's batch function) or SingleShot (one call
// of the job's body per entry call). The exports, the tests and the
// benchmarks walk this list.
#define JK_RESIZE_JOBS(X)                                           \
  X(RoiAlignJob, JkRoiAlignRecord, Parallel)                        \
  X(ResizeAxisJob, JkResizeAxisRecord, Parallel)                    \
  X(UpsampleNearest2DJob, JkUpsampleNearest2DRecord, Parallel)      \
  X(ResizeNearestGatherJob, JkResizeGatherRecord, Parallel)         \
  X(ResizeLinearGatherJob, JkResizeGatherRecord, Parallel)          \
  X(ResampleNearestTableJob, JkResampleTableRecord, SingleShot)     \
  X(ResampleLinearTableJob, JkResampleTableRecord, SingleShot)

// The sampling members of a resize, and the jobs and codes that compute each:
// X(member, resizeMode of ResizeAxisJob, table job, gather job, roundingMode
// of the table job). A coordinate x samples source position ceil(x), floor(x),
// or the pair floor(x), floor(x) + 1 blended by x - floor(x); every rounding
// rule of a resize operator is one of these after a shift of the offset.
#define JK_RESIZE_MEMBERS(X)                                                     \
  X(NearestCeil, 0, ResampleNearestTableJob, ResizeNearestGatherJob, 3)           \
  X(NearestFloor, 1, ResampleNearestTableJob, ResizeNearestGatherJob, 2)          \
  X(Linear, 2, ResampleLinearTableJob, ResizeLinearGatherJob, 0)

// RoiAlign pooling modes: X(member, poolingMode).
#define JK_ROI_ALIGN_MODES(X) X(Average, 0) X(Maximum, 1)

#ifdef __cplusplus
extern "C" {
#endif

// RoiAlignJob. Work index: flat output index in
// [0, rois * channels * outputHeight * outputWidth). Input
// [batch][channels][inputHeight][inputWidth], rois four floats each
// (x1, y1, x2, y2), output [rois][channels][outputHeight][outputWidth].
typedef struct JkRoiAlignRecord {
  float spatialScale;         // multiplies every roi coordinate
  int32_t reserved0;          // not read
  int32_t channels;           // channels per batch item
  int32_t inputHeight;        // feature-map rows
  int32_t inputWidth;         // feature-map columns
  int32_t channelStride;      // elements between channel planes; must be inputHeight * inputWidth
  int32_t batchStride;        // elements per batch item of the input
  int32_t outputHeight;       // bins per roi along y
  int32_t outputWidth;        // bins per roi along x
  float inverseOutputHeight;  // 1 / outputHeight, for the adaptive sample count along y
  float inverseOutputWidth;   // 1 / outputWidth, for the adaptive sample count along x
  int32_t samplingRatio;      // samples per bin and axis; <= 0 selects the adaptive count
  int32_t poolingMode;        // 0 average, 1 maximum; any other value writes nothing
  uint8_t halfPixel;          // nonzero: coordinates shifted by -0.5 and no minimum roi size
  uint8_t reserved1[3];       // padding
  const float* input;         // feature maps (read only)
  const float* rois;          // regions, 4 per roi (read only)
  const int32_t* batchIndices;  // batch item per roi (read only)
  float* output;              // result
} JkRoiAlignRecord;

// ResizeAxisJob. Work index: flat output index in
// [0, outer * outputAxisLength * innerLength). Input
// [outer][inputAxisLength][innerLength], output
// [outer][outputAxisLength][innerLength]; output position y samples source
// coordinate fma(coordinateScale, y, coordinateOffset).
typedef struct JkResizeAxisRecord {
  const float* input;      // source tensor (read only)
  float* output;           // destination tensor
  int32_t innerLength;     // product of the dimensions after the resized axis
  int32_t reserved0;       // not read
  int32_t inputAxisLength;   // source length of the resized axis
  int32_t outputAxisLength;  // destination length of the resized axis
  float coordinateScale;   // source coordinate per destination step
  float coordinateOffset;  // source coordinate of destination position 0
  int32_t resizeMode;      // 0 nearest by ceiling, 1 nearest by floor, 2 linear; others write nothing
} JkResizeAxisRecord;

// UpsampleNearest2DJob. Work index: flat input index in [0, rows * inputWidth),
// rows counting every input row of every plane; each index writes its
// scaleHeight x scaleWidth output block. Copies 32-bit words.
typedef struct JkUpsampleNearest2DRecord {
  const void* input;    // source tensor, 32-bit elements (read only)
  void* output;         // destination [rows * scaleHeight][inputWidth * scaleWidth]
  int32_t reserved0;    // not read
  int32_t inputWidth;   // elements per input row
  int32_t scaleHeight;  // output rows per input row
  int32_t scaleWidth;   // output columns per input column
} JkUpsampleNearest2DRecord;

// ResampleNearestTableJob and ResampleLinearTableJob: single-shot builders of
// the per-axis tables that the gather jobs read. For axis i the nearest
// table holds outputShape[i] element offsets; the linear table holds
// outputShape[i] lower offsets, outputShape[i] upper offsets and
// outputShape[i] weights; the axes follow one another.
typedef struct JkResampleTableRecord {
  void* table;                  // table to fill
  int32_t rank;                 // number of axes, 1 to 3; 0 or less writes nothing
  int32_t inputShape[3];        // input length per axis
  int32_t outputShape[3];       // output length per axis
  float coordinateScales[3];    // source coordinate advanced per output step
  float coordinateOffsets[3];   // source coordinate of output position 0
  int32_t roundingMode;         // nearest table only: 2 floor, 3 ceiling, others give zeros
} JkResampleTableRecord;

// ResizeNearestGatherJob and ResizeLinearGatherJob. Work index: flat output
// index in [0, outer * length0 * length1) (three axes: * length2). The input
// is [outer][inputBlockLength]; table entries are element offsets inside a
// block.
typedef struct JkResizeGatherRecord {
  const void* input;         // source: 32-bit words (nearest) or float (linear) (read only)
  const void* axisTable;     // per-axis tables (read only)
  void* output;              // destination
  int32_t axisCount;         // 2: two-axis form; any other value: three-axis form
  int32_t inputBlockLength;  // elements per outer block of the input
  int32_t length0;           // output length of the first resized axis
  int32_t length1;           // output length of the second resized axis
  int32_t length2;           // output length of the third resized axis (three-axis form)
} JkResizeGatherRecord;

#ifdef __cplusplus
}  // extern "C"
#endif

JK_ASSERT_OFFSET(JkRoiAlignRecord, spatialScale, 0);
JK_ASSERT_OFFSET(JkRoiAlignRecord, reserved0, 4);
JK_ASSERT_OFFSET(JkRoiAlignRecord, channels, 8);
JK_ASSERT_OFFSET(JkRoiAlignRecord, inputHeight, 12);
JK_ASSERT_OFFSET(JkRoiAlignRecord, inputWidth, 16);
JK_ASSERT_OFFSET(JkRoiAlignRecord, channelStride, 20);
JK_ASSERT_OFFSET(JkRoiAlignRecord, batchStride, 24);
JK_ASSERT_OFFSET(JkRoiAlignRecord, outputHeight, 28);
JK_ASSERT_OFFSET(JkRoiAlignRecord, outputWidth, 32);
JK_ASSERT_OFFSET(JkRoiAlignRecord, inverseOutputHeight, 36);
JK_ASSERT_OFFSET(JkRoiAlignRecord, inverseOutputWidth, 40);
JK_ASSERT_OFFSET(JkRoiAlignRecord, samplingRatio, 44);
JK_ASSERT_OFFSET(JkRoiAlignRecord, poolingMode, 48);
JK_ASSERT_OFFSET(JkRoiAlignRecord, halfPixel, 52);
JK_ASSERT_OFFSET(JkRoiAlignRecord, reserved1, 53);
JK_ASSERT_OFFSET(JkRoiAlignRecord, input, 56);
JK_ASSERT_OFFSET(JkRoiAlignRecord, rois, 64);
JK_ASSERT_OFFSET(JkRoiAlignRecord, batchIndices, 72);
JK_ASSERT_OFFSET(JkRoiAlignRecord, output, 80);
static_assert(sizeof(JkRoiAlignRecord) == 88, "JkRoiAlignRecord size");

JK_ASSERT_OFFSET(JkResizeAxisRecord, input, 0);
JK_ASSERT_OFFSET(JkResizeAxisRecord, output, 8);
JK_ASSERT_OFFSET(JkResizeAxisRecord, innerLength, 16);
JK_ASSERT_OFFSET(JkResizeAxisRecord, reserved0, 20);
JK_ASSERT_OFFSET(JkResizeAxisRecord, inputAxisLength, 24);
JK_ASSERT_OFFSET(JkResizeAxisRecord, outputAxisLength, 28);
JK_ASSERT_OFFSET(JkResizeAxisRecord, coordinateScale, 32);
JK_ASSERT_OFFSET(JkResizeAxisRecord, coordinateOffset, 36);
JK_ASSERT_OFFSET(JkResizeAxisRecord, resizeMode, 40);
// Fields end at 44; the pointer alignment pads the struct to 48.
static_assert(sizeof(JkResizeAxisRecord) == 48, "JkResizeAxisRecord size");

JK_ASSERT_OFFSET(JkUpsampleNearest2DRecord, input, 0);
JK_ASSERT_OFFSET(JkUpsampleNearest2DRecord, output, 8);
JK_ASSERT_OFFSET(JkUpsampleNearest2DRecord, reserved0, 16);
JK_ASSERT_OFFSET(JkUpsampleNearest2DRecord, inputWidth, 20);
JK_ASSERT_OFFSET(JkUpsampleNearest2DRecord, scaleHeight, 24);
JK_ASSERT_OFFSET(JkUpsampleNearest2DRecord, scaleWidth, 28);
static_assert(sizeof(JkUpsampleNearest2DRecord) == 32, "JkUpsampleNearest2DRecord size");

JK_ASSERT_OFFSET(JkResampleTableRecord, table, 0);
JK_ASSERT_OFFSET(JkResampleTableRecord, rank, 8);
JK_ASSERT_OFFSET(JkResampleTableRecord, inputShape, 12);
JK_ASSERT_OFFSET(JkResampleTableRecord, outputShape, 24);
JK_ASSERT_OFFSET(JkResampleTableRecord, coordinateScales, 36);
JK_ASSERT_OFFSET(JkResampleTableRecord, coordinateOffsets, 48);
JK_ASSERT_OFFSET(JkResampleTableRecord, roundingMode, 60);
static_assert(sizeof(JkResampleTableRecord) == 64, "JkResampleTableRecord size");

JK_ASSERT_OFFSET(JkResizeGatherRecord, input, 0);
JK_ASSERT_OFFSET(JkResizeGatherRecord, axisTable, 8);
JK_ASSERT_OFFSET(JkResizeGatherRecord, output, 16);
JK_ASSERT_OFFSET(JkResizeGatherRecord, axisCount, 24);
JK_ASSERT_OFFSET(JkResizeGatherRecord, inputBlockLength, 28);
JK_ASSERT_OFFSET(JkResizeGatherRecord, length0, 32);
JK_ASSERT_OFFSET(JkResizeGatherRecord, length1, 36);
JK_ASSERT_OFFSET(JkResizeGatherRecord, length2, 40);
// Fields end at 44; the pointer alignment pads the struct to 48.
static_assert(sizeof(JkResizeGatherRecord) == 48, "JkResizeGatherRecord size");
