// ConvJob: grouped two- and three-dimensional convolution.
//
// General mode. One work index is one band of output tiles of one
// (batch, group) plane: tile = index mod tilesPerGroup, plane = index /
// tilesPerGroup. The band runs along the smaller of the two output extents
// (channels M, positions N): when M < N the index owns 120 positions and
// every channel, otherwise 64 channels and every position. For each tile of
// at most 64 channels x 120 positions, the depth K = inChannelsPerGroup *
// kernelSpatialSize is walked in blocks of 64: the input values of one depth
// block are gathered into the column buffer (64 rows x nPad), and
// GemmMicroKernel multiplies the group's weight rows by them into the output
// tile, accumulating from the second block on. Every output is therefore one
// fma chain in increasing k, started at +0.0, whatever the blocking (a
// deep band gathers each depth block once for all its channel blocks, as do
// consecutive bands of channels of one plane in a batch). The
// write-out adds the bias (one addition) and clamps from below:
// v > outputMin ? v : outputMin, so a NaN becomes outputMin.
//
// Direct mode (depthwise, two-dimensional): each index computes its whole
// plane from the input plane without gathering; lane sums start at the bias,
// then take one fma per kernel tap, kernel rows ascending (rows outside the
// input skipped), columns ascending (columns outside the input read as 0).
//
// Scratch: one 61440-byte block from Malloc per worker, kept in the record
// (columnBuffer, and outputTile pointing at its second half).
//
// The paths live beside this file: general.cpp (tiles and write-out),
// gather.cpp (the column gathers), direct.cpp (the direct planes),
// direct_lanes.cpp (the direct planes of narrow 3 x 3 layers, 8 at a time).
#include <stdint.h>

#include "jobkernels/jobkernels.h"
#include "kernels/conv/conv.h"
#include "runtime/entry.h"

namespace jk::conv {
namespace {

void ConvBatch(void* jobRecord, int32_t begin, int32_t end) {
  auto* r = static_cast<JkConvRecord*>(jobRecord);
  const int32_t tiles = r->tilesPerGroup;
  if (r->directDepthwise) {
    for (int32_t i = DirectLanes(*r, begin, end); i < end; ++i) DirectDepthwise(*r, i / tiles);
    return;
  }
  const GatherFn gather = SelectGather(*r);
  const GatherShape shape = ShapeOf(*r);
  // The indices of one plane go together, so that consecutive bands of
  // channels can share their gathers.
  for (int32_t i = begin; i < end;) {
    const int32_t tile = i % tiles;
    const int32_t tileEnd = Min(tiles, tile + (end - i));
    if (!GeneralPlaneTiles(r, i / tiles, tile, tileEnd, gather, shape))
      for (int32_t t = tile; t < tileEnd; ++t) GeneralPlaneTile(r, i / tiles, t, gather, shape);
    i += tileEnd - tile;
  }
}

}  // namespace
}  // namespace jk::conv

JK_EXPORT_PARALLEL_JOB(ConvJob, ::jk::conv::ConvBatch)
