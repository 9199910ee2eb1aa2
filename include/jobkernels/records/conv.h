// Job record of the convolution job.
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// ConvJob: grouped 2-D or 3-D convolution of F32 feature maps in channel-major
// layout, with optional bias and a lower clamp on every output.
//
// input   [batch, groups * inChannelsPerGroup, spatial...]
// weights [groups * outChannelsPerGroup, inChannelsPerGroup, kernel spatial...]
// bias    [groups * outChannelsPerGroup]
// output  [batch, groups * outChannelsPerGroup, spatial...]
//
// Spatial arrays are (depth, height, width) when spatialRank >= 3 and use only
// entries 0 (height) and 1 (width) below that. Work indices run over
// batch * groups * tilesPerGroup. The job keeps its per-worker scratch in
// columnBuffer / outputTile: each worker needs a record copy of its own.
typedef struct JkConvRecord {
  const float* input;
  const float* weights;
  const float* bias;           // read only when hasBias
  float* output;
  uint8_t hasBias;             // nonzero: add bias per output channel
  uint8_t unused33[3];
  int32_t tilesPerGroup;       // work indices per (batch, group) plane
  int32_t unused40;
  int32_t groups;
  int32_t inChannelsPerGroup;
  int32_t outChannelsPerGroup;
  int32_t spatialRank;         // below 3: two-dimensional; 3 or more: three-dimensional
  int32_t inputSpatialSize;    // elements of one input channel plane
  int32_t kernelSpatialSize;   // elements of one kernel plane
  int32_t outputSpatialSize;   // elements of one output channel plane
  int32_t inputShape[3];
  int32_t kernelShape[3];
  int32_t outputShape[3];
  int32_t strides[3];
  int32_t padsBegin[3];        // input positions before the first window
  int32_t unused132[3];
  int32_t dilations[3];
  float outputMin;             // every output v becomes v > outputMin ? v : outputMin
  uint8_t directDepthwise;     // nonzero: direct single-channel-per-group mode, within its limits (below)
  uint8_t unused161[7];
  float* columnBuffer;         // scratch, allocated by the job (61440 bytes)
  float* outputTile;           // columnBuffer + 30720 bytes, set by the job
} JkConvRecord;

JK_ASSERT_OFFSET(JkConvRecord, input, 0);
JK_ASSERT_OFFSET(JkConvRecord, weights, 8);
JK_ASSERT_OFFSET(JkConvRecord, bias, 16);
JK_ASSERT_OFFSET(JkConvRecord, output, 24);
JK_ASSERT_OFFSET(JkConvRecord, hasBias, 32);
JK_ASSERT_OFFSET(JkConvRecord, unused33, 33);
JK_ASSERT_OFFSET(JkConvRecord, tilesPerGroup, 36);
JK_ASSERT_OFFSET(JkConvRecord, unused40, 40);
JK_ASSERT_OFFSET(JkConvRecord, groups, 44);
JK_ASSERT_OFFSET(JkConvRecord, inChannelsPerGroup, 48);
JK_ASSERT_OFFSET(JkConvRecord, outChannelsPerGroup, 52);
JK_ASSERT_OFFSET(JkConvRecord, spatialRank, 56);
JK_ASSERT_OFFSET(JkConvRecord, inputSpatialSize, 60);
JK_ASSERT_OFFSET(JkConvRecord, kernelSpatialSize, 64);
JK_ASSERT_OFFSET(JkConvRecord, outputSpatialSize, 68);
JK_ASSERT_OFFSET(JkConvRecord, inputShape, 72);
JK_ASSERT_OFFSET(JkConvRecord, kernelShape, 84);
JK_ASSERT_OFFSET(JkConvRecord, outputShape, 96);
JK_ASSERT_OFFSET(JkConvRecord, strides, 108);
JK_ASSERT_OFFSET(JkConvRecord, padsBegin, 120);
JK_ASSERT_OFFSET(JkConvRecord, unused132, 132);
JK_ASSERT_OFFSET(JkConvRecord, dilations, 144);
JK_ASSERT_OFFSET(JkConvRecord, outputMin, 156);
JK_ASSERT_OFFSET(JkConvRecord, directDepthwise, 160);
JK_ASSERT_OFFSET(JkConvRecord, unused161, 161);
JK_ASSERT_OFFSET(JkConvRecord, columnBuffer, 168);
JK_ASSERT_OFFSET(JkConvRecord, outputTile, 176);
static_assert(sizeof(JkConvRecord) == 184, "JkConvRecord size");

// Fixed blocking of the general mode: output channels, output positions and
// depth values per tile, and the scratch that holds one column buffer and
// one output tile of 64 x 120 floats each.
#define JK_CONV_TILE_CHANNELS 64
#define JK_CONV_TILE_POSITIONS 120
#define JK_CONV_TILE_DEPTH 64
#define JK_CONV_SCRATCH_BYTES 61440

// The tile rule of the general mode. A work index owns one band of tiles of
// its (batch, group) plane, running along the smaller of the two output
// extents: with fewer output channels than positions, 120 positions and
// every channel; otherwise 64 channels and every position. tilesPerGroup is
// then the number of such bands.
static inline int JkConvBandsAlongPositions(int64_t outChannelsPerGroup, int64_t outputSpatialSize) {
  return outChannelsPerGroup < outputSpatialSize;
}
static inline int64_t JkConvTilesPerGroup(int64_t outChannelsPerGroup, int64_t outputSpatialSize) {
  return JkConvBandsAlongPositions(outChannelsPerGroup, outputSpatialSize)
             ? (outputSpatialSize + JK_CONV_TILE_POSITIONS - 1) / JK_CONV_TILE_POSITIONS
             : (outChannelsPerGroup + JK_CONV_TILE_CHANNELS - 1) / JK_CONV_TILE_CHANNELS;
}

// Limits of the direct mode (directDepthwise set): two-dimensional records
// (spatialRank below 3), one input and one output channel per group,
// dilations 1, a width stride of 1 or 2, and tilesPerGroup 1 (each index
// computes its whole plane). Nonzero when the window fields of r keep them,
// tilesPerGroup aside: a producer sets directDepthwise only then. The job
// does not check them (the checking module refuses such a record): a direct
// record that breaks them is computed as if it kept them (entries 0 and 1 of
// the spatial arrays, one channel plane and one kernel plane per index,
// undilated taps), a width stride other than 2 as 1.
static inline int JkConvDirectLimitsHold(const JkConvRecord* r) {
  return r->spatialRank < 3 && r->inChannelsPerGroup == 1 && r->outChannelsPerGroup == 1 &&
         r->dilations[0] == 1 && r->dilations[1] == 1 && (r->strides[1] == 1 || r->strides[1] == 2);
}

#ifdef __cplusplus
}  // extern "C"
#endif
