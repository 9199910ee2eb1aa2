// Internal interface of the convolution job: the decoded window, the lane
// and segment helpers shared by its paths, and the three paths themselves
// (general tiles in general.cpp, the column gathers in gather.cpp, the
// direct depthwise planes in direct.cpp). The job's contract is at the top
// of conv.cpp.
#pragma once

#include <immintrin.h>
#include <stdint.h>

#include "jobkernels/jobkernels.h"
#include "runtime/entry.h"

namespace jk::conv {

constexpr int32_t kTileChannels = JK_CONV_TILE_CHANNELS;
constexpr int32_t kTilePositions = JK_CONV_TILE_POSITIONS;
constexpr int32_t kTileDepth = JK_CONV_TILE_DEPTH;

[[noreturn]] inline void RaiseDestination() { rt::RaiseError("System.ArgumentNullException", "destination"); }

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Lanes [lo, hi) of 8 set; bounds outside [0, 8] act as clamped.
inline __m256i LaneMask(int32_t lo, int32_t hi) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(lo), lane),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), lane));
}

// Stores 8 lanes at d, or only those before rowEnd.
inline void StoreChunk(float* d, const float* rowEnd, __m256 v) {
  if (d + 8 <= rowEnd)
    _mm256_storeu_ps(d, v);
  else
    _mm256_maskstore_ps(d, LaneMask(0, static_cast<int32_t>(rowEnd - d)), v);
}

// Stores the first `count` (0 to 3) lanes of v at out, with plain stores of
// two lanes and one: a masked store costs far more on some processors, and
// the last chunk of every row of a small plane takes this path.
inline void StoreLanes3(float* out, __m128 v, int32_t count) {
  if (count >= 2) {
    _mm_storel_pi(reinterpret_cast<__m64*>(out), v);
    v = _mm_movehl_ps(v, v);
    out += 2;
    count -= 2;
  }
  if (count) _mm_store_ss(out, v);
}

// Stores the first `count` (0 to 8) lanes of v at out with plain stores of
// 8, 4, 2 and 1 lanes.
inline void StoreFirst(float* out, __m256 v, int32_t count) {
  if (count >= 8) {
    _mm256_storeu_ps(out, v);
    return;
  }
  __m128 part = _mm256_castps256_ps128(v);
  if (count >= 4) {
    _mm_storeu_ps(out, part);
    part = _mm256_extractf128_ps(v, 1);
    out += 4;
    count -= 4;
  }
  StoreLanes3(out, part, count);
}

// Zeros at d[0, n), n >= 1, in whole chunks.
inline void ZeroSegment(float* d, int32_t n, const float* rowEnd) {
  const __m256 zero = _mm256_setzero_ps();
  for (int32_t j = 0; j < n; j += 8) StoreChunk(d + j, rowEnd, zero);
}

// The window of a record in (depth, height, width) terms. Three-dimensional
// records keep them in entries 0, 1, 2 of the spatial arrays; the others
// keep height and width in entries 0 and 1 and have a depth of one.
struct Window {
  int32_t inD, inH, inW;
  int32_t outH, outW;
  int32_t kD, kH, kW;
  int32_t sD, sH, sW;
  int32_t pD, pH, pW;
  int32_t dD, dH, dW;
};

// The one reading of the record's spatial arrays.
inline Window DecodeWindow(const JkConvRecord& r, bool threeD) {
  Window w;
  const int h = threeD ? 1 : 0;
  const int x = h + 1;
  w.inD = threeD ? r.inputShape[0] : 1;
  w.kD = threeD ? r.kernelShape[0] : 1;
  w.sD = threeD ? r.strides[0] : 1;
  w.pD = threeD ? r.padsBegin[0] : 0;
  w.dD = threeD ? r.dilations[0] : 1;
  w.inH = r.inputShape[h];
  w.inW = r.inputShape[x];
  w.outH = r.outputShape[h];
  w.outW = r.outputShape[x];
  w.kH = r.kernelShape[h];
  w.kW = r.kernelShape[x];
  w.sH = r.strides[h];
  w.sW = r.strides[x];
  w.pH = r.padsBegin[h];
  w.pW = r.padsBegin[x];
  w.dH = r.dilations[h];
  w.dW = r.dilations[x];
  return w;
}

// What the gathers read of one record, for the input planes of one group.
struct GatherShape : Window {
  const float* input;  // first input channel of the group
  int32_t inChannels;  // of the group
  int32_t inputSpatialSize;
  int32_t kernelSpatialSize;
};

GatherShape ShapeOf(const JkConvRecord& r);

// Fills column-buffer rows k0 .. k0 + kTile - 1 (row stride nPad) for output
// positions p0 .. p0 + nTile - 1 (arguments in that order after the shape).
using GatherFn = void (*)(const GatherShape&, float*, int32_t, int32_t, int32_t, int32_t, int32_t);

// The gather the record's rank and strides select.
GatherFn SelectGather(const JkConvRecord& r);

// General mode: the tile band `tile` of (batch, group) plane `plane`.
void GeneralPlaneTile(JkConvRecord* r, int32_t plane, int32_t tile, GatherFn gather, const GatherShape& shape0);

// General mode: the tile bands tileBegin .. tileEnd - 1 of plane `plane`,
// the same bits as GeneralPlaneTile on each, when their depth has several
// blocks and they hold several channel blocks (every channel of a band of
// positions, or consecutive bands of channels): each depth block of a block
// of positions is then gathered once for all of those channels. False, with
// nothing done, otherwise (or when the tiles take LanesTile).
bool GeneralPlaneTiles(JkConvRecord* r, int32_t plane, int32_t tileBegin, int32_t tileEnd, GatherFn gather,
                       const GatherShape& shape0);

// Whether the record's general tiles take LanesTile: two-dimensional
// windows wider than one tap at strides 2 x 2, at least 32 output channels
// per group, a depth above 32.
bool LanesTileApplies(const JkConvRecord& r);

// One general tile (c0, p0, mTile x nTile) with the lanes along output
// channels and the inputs broadcast from the tile's zero-padded input rows,
// staged per block of whole channels (g.input: the plane block's first
// input channel). Needs K >= 1 and the record's scratch.
// False, with nothing written, when one input channel's window and weights
// do not fit the column-buffer half: the tile then takes the gathered path.
bool LanesTile(const JkConvRecord& r, const GatherShape& g, const float* weights, const float* bias, float* outPlane,
               int32_t c0, int32_t p0, int32_t mTile, int32_t nTile);

// Direct mode: the whole of plane `plane`.
void DirectDepthwise(const JkConvRecord& r, int32_t plane);

// Direct mode, 3 x 3 kernels on narrow planes: work indices begin, begin + 1,
// ... (one plane each) in groups of 8 with the lanes along the planes, the
// same bits as DirectDepthwise. Returns the first index it left for
// DirectDepthwise (begin when the record does not fit the arrangement).
int32_t DirectLanes(const JkConvRecord& r, int32_t begin, int32_t end);

// Fewest planes DirectLanes takes as a group: a group costs about as much as
// 8 planes, and 6 planes of 14 x 14 or 5 of 7 x 7 cost about as much on
// their own (measured on one core). Batches of fewer planes, and the last
// 1 to 5 planes of a batch, go to DirectDepthwise.
constexpr int32_t kDirectLanesMinPlanes = 6;

}  // namespace jk::conv
