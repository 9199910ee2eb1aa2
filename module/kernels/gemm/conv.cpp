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
// fma chain in increasing k, started at +0.0, whatever the blocking. The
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
#include <immintrin.h>
#include <stdint.h>

#include "jobkernels/jobkernels.h"
#include "kernels/gemm/gemm_core.h"
#include "runtime/entry.h"

namespace jk::conv {
namespace {

constexpr int32_t kTileChannels = JK_CONV_TILE_CHANNELS;
constexpr int32_t kTilePositions = JK_CONV_TILE_POSITIONS;
constexpr int32_t kTileDepth = JK_CONV_TILE_DEPTH;
constexpr int64_t kScratchBytes = JK_CONV_SCRATCH_BYTES;
constexpr int32_t kScratchAlignment = 64;
constexpr int32_t kScratchLabel = 2;
static_assert(kTileChannels * kTilePositions * 4 * 2 == kScratchBytes, "column buffer and output tile halves");
static_assert(kTileDepth * kTilePositions * 4 * 2 == kScratchBytes, "column buffer rows");

[[noreturn]] void RaiseDestination() { rt::RaiseError("System.ArgumentNullException", "destination"); }

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Lanes [lo, hi) of 8 set; bounds outside [0, 8] act as clamped.
inline __m256i LaneMask(int32_t lo, int32_t hi) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(lo), lane),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), lane));
}

// ---- gathers ----------------------------------------------------------------
//
// A gather fills the column-buffer rows of one depth block, each row segment
// by segment: a segment is the part of one output row (fixed oy, and oz in
// three dimensions) that falls in the tile. A segment whose input row lies
// outside the input is zeros; otherwise it is leading zeros, a run of input
// values copied 8 at a time (width stride 1: plain loads, the last chunk
// overlapping the one before; width stride 2: two loads picked apart, the
// last chunk masked) and trailing zeros. Segments are written in increasing
// position order, and a short piece may store all 8 lanes: the lanes past
// its end are zeros and land on positions that a later piece of the row
// rewrites, or on the row's zero padding. Only a chunk that would cross the
// end of the row is stored masked, and no input outside the run is read.

// Stores 8 lanes at d, or only those before rowEnd.
inline void StoreChunk(float* d, const float* rowEnd, __m256 v) {
  if (d + 8 <= rowEnd)
    _mm256_storeu_ps(d, v);
  else
    _mm256_maskstore_ps(d, LaneMask(0, static_cast<int32_t>(rowEnd - d)), v);
}

// Zeros at d[0, n), n >= 1, in whole chunks.
inline void ZeroSegment(float* d, int32_t n, const float* rowEnd) {
  const __m256 zero = _mm256_setzero_ps();
  for (int32_t j = 0; j < n; j += 8) StoreChunk(d + j, rowEnd, zero);
}

// Every second value of s[0..15]: s0 s2 ... s14.
inline __m256 PickEven(__m256 lo, __m256 hi) {
  const __m256 t = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));  // s0 s2 s8 s10 | s4 s6 s12 s14
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(t), _MM_SHUFFLE(3, 1, 2, 0)));
}

// One in-range segment: d[j] = value of input row `row` at column
// ix0 + j * stride (0 outside [0, inW)) for j < n. It splits into leading
// zeros (columns before 0), a run of input values and trailing zeros
// (columns from inW). Columns outside the row are only ever addressed under
// a zero mask lane, so they are never read.
template <int kStride>
__attribute__((always_inline)) inline void FillSegment(float* d, int32_t n, const float* row, int32_t ix0, int32_t inW,
                                                      const float* rowEnd) {
  // Leading zeros: positions whose column is negative.
  int32_t j = 0;
  if (ix0 < 0) {
    j = Min(n, (-ix0 + kStride - 1) / kStride);
    ZeroSegment(d, j, rowEnd);
  }
  // The run: positions j .. e - 1 read columns ix0 + j * stride < inW.
  const int32_t reach = inW - 1 - ix0;  // last column relative to ix0
  const int32_t e = reach < 0 ? j : Max(j, Min(n, reach / kStride + 1));
  const float* src = row + ix0 + j * kStride;
  float* dst = d + j;
  const int32_t m = e - j;
  if (kStride == 1) {
    if (m >= 8) {
      // Whole chunks, the last one overlapping the one before: nothing is
      // read past the run.
      int32_t i = 0;
      for (; i + 16 <= m; i += 16) {
        const __m256 v0 = _mm256_loadu_ps(src + i);
        const __m256 v1 = _mm256_loadu_ps(src + i + 8);
        _mm256_storeu_ps(dst + i, v0);
        _mm256_storeu_ps(dst + i + 8, v1);
      }
      if (i + 8 <= m) {
        _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + i));
        i += 8;
      }
      if (i < m) _mm256_storeu_ps(dst + m - 8, _mm256_loadu_ps(src + m - 8));
    } else if (m > 0) {
      StoreChunk(dst, rowEnd, _mm256_maskload_ps(src, LaneMask(0, m)));
    }
  } else {
    int32_t i = 0;
    for (; i + 8 < m; i += 8)
      _mm256_storeu_ps(dst + i, PickEven(_mm256_loadu_ps(src + 2 * i), _mm256_loadu_ps(src + 2 * i + 8)));
    if (i < m) {
      // The last 1..8 values read columns up to src[2 * (m - 1)] only.
      const int32_t span = 2 * (m - i) - 1;
      StoreChunk(dst + i, rowEnd,
                 PickEven(_mm256_maskload_ps(src + 2 * i, LaneMask(0, span)),
                          _mm256_maskload_ps(src + 2 * i + 8, LaneMask(0, span - 8))));
    }
  }
  // Trailing zeros: positions whose column is inW or beyond.
  if (e < n) ZeroSegment(d + e, n - e, rowEnd);
}

// The same for any width stride, value by value.
inline void FillSegmentStrided(float* d, int32_t n, const float* row, int32_t ix0, int32_t stride, int32_t inW) {
  for (int32_t j = 0; j < n; ++j) {
    const int32_t ix = ix0 + j * stride;
    d[j] = ix >= 0 && ix < inW ? row[ix] : 0.0f;
  }
}

// What the gathers read of one record, for the input planes of one group.
struct GatherShape {
  const float* input;  // first input channel of the group
  int32_t inChannels;  // of the group
  int32_t inputSpatialSize;
  int32_t inD, inH, inW;
  int32_t outH, outW;
  int32_t kD, kH, kW, kernelSpatialSize;
  int32_t sD, sH, sW;
  int32_t pD, pH, pW;
  int32_t dD, dH, dW;
};

// Fills column-buffer rows k0 .. k0 + kTile - 1 (row stride nPad) for output
// positions p0 .. p0 + nTile - 1. Row k stands for input channel
// k / kernelSpatialSize and one kernel tap; position s for one output
// location. kStrideW / kStrideHD hard-wire the width stride and the height
// (and depth) strides; 0 reads them from the record.
template <bool kThreeD, int kStrideW, int kStrideHD>
void Gather(const GatherShape& g, float* column, int32_t nPad, int32_t k0, int32_t kTile, int32_t p0,
            int32_t nTile) {
  const int32_t sW = kStrideW ? kStrideW : g.sW;
  const int32_t sH = kStrideHD ? kStrideHD : g.sH;
  const int32_t sD = kThreeD ? (kStrideHD ? kStrideHD : g.sD) : 1;
  const int32_t outW = g.outW;
  const int32_t inW = g.inW;

  // Output location of the tile's first position.
  const int32_t ox0 = p0 % outW;
  const int32_t outRow0 = p0 / outW;
  const int32_t oy0 = kThreeD ? outRow0 % g.outH : outRow0;
  const int32_t oz0 = kThreeD ? outRow0 / g.outH : 0;

  // Input channel and kernel tap of the first depth row.
  int32_t ci = k0 / g.kernelSpatialSize;
  const int32_t tap = k0 % g.kernelSpatialSize;
  int32_t kx = tap % g.kW;
  int32_t ky = (tap / g.kW) % g.kH;
  int32_t kz = kThreeD ? tap / (g.kW * g.kH) : 0;

  // The input rows the tile reads lie in one span of every channel plane.
  // Each channel's span is prefetched some 16 depth rows before its first
  // row, so that the channel planes, far apart in memory, arrive in time.
  const int32_t outRowLast = (p0 + nTile - 1) / outW;
  int32_t spanBegin, spanEnd;  // in floats from the plane start
  {
    const int32_t reachH = (g.kH - 1) * g.dH;
    if (kThreeD) {
      const int32_t zFirst = Max(0, oz0 * sD - g.pD), zLast = Min(g.inD - 1, outRowLast / g.outH * sD - g.pD + (g.kD - 1) * g.dD);
      spanBegin = zFirst * g.inH * inW;
      spanEnd = (zLast + 1) * g.inH * inW;
    } else {
      const int32_t yFirst = Max(0, oy0 * sH - g.pH), yLast = Min(g.inH - 1, outRowLast * sH - g.pH + reachH);
      spanBegin = yFirst * inW;
      spanEnd = (yLast + 1) * inW;
    }
    spanEnd = Min(spanEnd, spanBegin + 64 * 16);  // at most 64 lines
  }
  const int32_t ahead = (16 + g.kernelSpatialSize - 1) / g.kernelSpatialSize;
  auto prefetchChannel = [&](int32_t c) {
    if (c >= g.inChannels) return;
    const char* p = reinterpret_cast<const char*>(g.input + static_cast<intptr_t>(c) * g.inputSpatialSize + spanBegin);
    for (int32_t b = 0; b < (spanEnd - spanBegin) * 4; b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
  };
  for (int32_t c = 0; c < ahead; ++c) prefetchChannel(ci + c);

  // A 1 x 1 window at stride 1 without pads over equal input and output
  // planes reads each plane contiguously: every row is one run of input.
  if (kStrideW == 1 && g.kW == 1 && g.kH == 1 && g.kD == 1 && sH == 1 && sD == 1 && g.pW == 0 && g.pH == 0 &&
      g.pD == 0 && inW == outW && g.inH == g.outH) {
    for (int32_t r = 0; r < kTile; ++r, ++ci) {
      float* const row = column + static_cast<intptr_t>(r) * nPad;
      if (nTile & 7) {
        if (!row) RaiseDestination();
        _mm256_storeu_ps(row + nPad - 8, _mm256_setzero_ps());
      }
      FillSegment<1>(row, nTile, g.input + static_cast<intptr_t>(ci) * g.inputSpatialSize + p0, 0, nTile, row + nPad);
      prefetchChannel(ci + ahead);
    }
    return;
  }

  // At stride 1 with output rows as wide as the input rows (a "same"
  // window), position s of a depth row reads input s + yOff * inW + xOff of
  // its channel plane: one contiguous run for all the tile's output rows
  // whose input row exists, after which the columns that fall off the left
  // or right edge of their row are set to zero.
  if (!kThreeD && kStrideW == 1 && sH == 1 && inW == outW) {
    const int32_t planeSize = g.inH * inW;
    for (int32_t r = 0; r < kTile; ++r) {
      float* const row = column + static_cast<intptr_t>(r) * nPad;
      float* const rowEnd = row + nPad;
      if (nTile & 7) {
        if (!row) RaiseDestination();
        _mm256_storeu_ps(row + nPad - 8, _mm256_setzero_ps());
      }
      const int32_t xOff = kx * g.dW - g.pW;
      const int32_t yOff = ky * g.dH - g.pH;
      // Tile positions whose output row reads an existing input row.
      const int32_t rowsBegin = Max(oy0, -yOff), rowsEnd = Min(outRowLast + 1, g.inH - yOff);
      const int32_t sA = Max(0, rowsBegin * outW - p0), sB = Min(nTile, rowsEnd * outW - p0);
      if (sB <= sA || xOff <= -inW || xOff >= inW) {
        ZeroSegment(row, nTile, rowEnd);
      } else {
        if (sA > 0) ZeroSegment(row, sA, rowEnd);
        // The run, kept inside the plane: the positions cut off at its ends
        // are edge columns, zeroed below.
        const int32_t base = p0 + yOff * inW + xOff;  // input index of position 0
        const int32_t cA = Max(sA, -base), cB = Min(sB, planeSize - base);
        const float* const plane = g.input + static_cast<intptr_t>(ci) * g.inputSpatialSize;
        if (cB > cA) FillSegment<1>(row + cA, cB - cA, plane + base + cA, 0, cB - cA, rowEnd);
        if (sB < nTile) ZeroSegment(row + sB, nTile - sB, rowEnd);
        // Edge columns of every output row in [sA, sB).
        if (xOff != 0) {
          const int32_t zeros = xOff < 0 ? -xOff : xOff;      // columns per output row
          const int32_t firstCol = xOff < 0 ? 0 : outW - xOff;  // first zeroed column
          for (int32_t rs = (p0 + sA) / outW * outW - p0; rs < sB; rs += outW) {
            const int32_t z0 = Max(sA, rs + firstCol), z1 = Min(sB, rs + firstCol + zeros);
            for (int32_t q = z0; q < z1; q += 8)  // exact: the neighbours are already written
              _mm256_maskstore_ps(row + q, LaneMask(0, z1 - q), _mm256_setzero_ps());
          }
        }
      }
      if (++kx == g.kW) {
        kx = 0;
        if (++ky == g.kH) {
          ky = 0;
          ++ci;
          prefetchChannel(ci + ahead - 1);
        }
      }
    }
    return;
  }

  // Rows are taken in runs over the kernel columns of one (channel, kernel
  // row): they read the same input rows, so one walk over the segments serves
  // the whole run.
  for (int32_t r = 0; r < kTile;) {
    const int32_t run = Min(g.kW - kx, kTile - r);
    float* const first = column + static_cast<intptr_t>(r) * nPad;
    if (nTile & 7) {
      // Each row's last group of eight starts as zeros (the padding columns).
      for (int32_t q = 0; q < run; ++q) {
        float* const row = first + static_cast<intptr_t>(q) * nPad;
        if (!row) RaiseDestination();
        _mm256_storeu_ps(row + nPad - 8, _mm256_setzero_ps());
      }
    }

    const float* const plane = g.input + static_cast<intptr_t>(ci) * g.inputSpatialSize;
    const int32_t xOff = kx * g.dW - g.pW;  // of the run's first row; the next ones add dW each
    const int32_t yOff = ky * g.dH - g.pH;
    const int32_t zOff = kThreeD ? kz * g.dD - g.pD : 0;

    int32_t pos = 0, ox = ox0, oy = oy0, oz = oz0;
    while (pos < nTile) {
      const int32_t len = Min(outW - ox, nTile - pos);
      const int32_t iy = oy * sH + yOff;
      const int32_t iz = kThreeD ? oz * sD + zOff : 0;
      if (iy >= 0 && iy < g.inH && (!kThreeD || (iz >= 0 && iz < g.inD))) {
        const float* const in = plane + (static_cast<intptr_t>(iz) * g.inH + iy) * inW;
        for (int32_t q = 0; q < run; ++q) {
          float* const d = first + static_cast<intptr_t>(q) * nPad + pos;
          const float* const rowEnd = first + static_cast<intptr_t>(q + 1) * nPad;
          const int32_t ix0 = ox * sW + xOff + q * g.dW;
          if (kStrideW == 1 || (kStrideW == 0 && sW == 1))
            FillSegment<1>(d, len, in, ix0, inW, rowEnd);
          else if (kStrideW == 2 || (kStrideW == 0 && sW == 2))
            FillSegment<2>(d, len, in, ix0, inW, rowEnd);
          else
            FillSegmentStrided(d, len, in, ix0, sW, inW);
        }
      } else {
        for (int32_t q = 0; q < run; ++q) {
          float* const d = first + static_cast<intptr_t>(q) * nPad + pos;
          ZeroSegment(d, len, first + static_cast<intptr_t>(q + 1) * nPad);
        }
      }
      pos += len;
      ox = 0;
      ++oy;
      if (kThreeD && oy == g.outH) {
        oy = 0;
        ++oz;
      }
    }

    r += run;
    kx += run;
    if (kx == g.kW) {
      kx = 0;
      if (++ky == g.kH) {
        ky = 0;
        if (!kThreeD || ++kz == g.kD) {
          kz = 0;
          ++ci;
          prefetchChannel(ci + ahead - 1);
        }
      }
    }
  }
}

using GatherFn = void (*)(const GatherShape&, float*, int32_t, int32_t, int32_t, int32_t, int32_t);

// The six gathers, chosen by rank and strides.
GatherFn SelectGather(const JkConvRecord& r) {
  const int32_t* s = r.strides;
  if (r.spatialRank < 3) {
    if (s[0] == s[1] && s[0] == 2) return &Gather<false, 2, 2>;
    if (s[0] == s[1] && s[0] == 1) return &Gather<false, 1, 1>;
    return &Gather<false, 0, 0>;
  }
  if (s[2] == 1 && s[1] == 1 && s[0] == 1) return &Gather<true, 1, 1>;
  if (s[2] == 2) return &Gather<true, 2, 0>;
  return &Gather<true, 0, 0>;
}

GatherShape ShapeOf(const JkConvRecord& r) {
  GatherShape g;
  g.input = r.input;
  g.inChannels = r.inChannelsPerGroup;
  g.inputSpatialSize = r.inputSpatialSize;
  g.kernelSpatialSize = r.kernelSpatialSize;
  // Entries (depth, height, width) in three dimensions, (height, width) below.
  const int h = r.spatialRank >= 3 ? 1 : 0;
  const int w = h + 1;
  g.inD = h ? r.inputShape[0] : 1;
  g.kD = h ? r.kernelShape[0] : 1;
  g.sD = h ? r.strides[0] : 1;
  g.pD = h ? r.padsBegin[0] : 0;
  g.dD = h ? r.dilations[0] : 1;
  g.inH = r.inputShape[h];
  g.inW = r.inputShape[w];
  g.outH = r.outputShape[h];
  g.outW = r.outputShape[w];
  g.kH = r.kernelShape[h];
  g.kW = r.kernelShape[w];
  g.sH = r.strides[h];
  g.sW = r.strides[w];
  g.pH = r.padsBegin[h];
  g.pW = r.padsBegin[w];
  g.dH = r.dilations[h];
  g.dW = r.dilations[w];
  return g;
}

// ---- write-out ----------------------------------------------------------------

// out[j] = clamp(tile[j] (+ beta)) for j < n: 32, then 4, then 1 values per step.
template <bool kBias>
inline void WriteRow(float* out, const float* tile, int32_t n, float beta, float outputMin) {
  const __m256 b8 = _mm256_set1_ps(beta);
  const __m256 m8 = _mm256_set1_ps(outputMin);
  int32_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256 v0 = _mm256_loadu_ps(tile + j);
    __m256 v1 = _mm256_loadu_ps(tile + j + 8);
    __m256 v2 = _mm256_loadu_ps(tile + j + 16);
    __m256 v3 = _mm256_loadu_ps(tile + j + 24);
    if (kBias) {
      v0 = _mm256_add_ps(v0, b8);
      v1 = _mm256_add_ps(v1, b8);
      v2 = _mm256_add_ps(v2, b8);
      v3 = _mm256_add_ps(v3, b8);
    }
    // max(v, m) is v when v > m and m otherwise, NaN included.
    _mm256_storeu_ps(out + j, _mm256_max_ps(v0, m8));
    _mm256_storeu_ps(out + j + 8, _mm256_max_ps(v1, m8));
    _mm256_storeu_ps(out + j + 16, _mm256_max_ps(v2, m8));
    _mm256_storeu_ps(out + j + 24, _mm256_max_ps(v3, m8));
  }
  const __m128 b4 = _mm_set1_ps(beta);
  const __m128 m4 = _mm_set1_ps(outputMin);
  for (; j + 4 <= n; j += 4) {
    __m128 v = _mm_loadu_ps(tile + j);
    if (kBias) v = _mm_add_ps(v, b4);
    _mm_storeu_ps(out + j, _mm_max_ps(v, m4));
  }
  for (; j < n; ++j) {
    float v = tile[j];
    if (kBias) v += beta;
    out[j] = v > outputMin ? v : outputMin;
  }
}

// ---- general mode -------------------------------------------------------------

// Requests the depth slice [k0, k0 + 64) of `rows` weight rows (row stride K)
// into the second-level cache.
inline void PrefetchWeightBlock(const float* a, int32_t K, int32_t rows, int32_t k0) {
  const int32_t bytes = Min(K - k0, kTileDepth) * 4;
  for (int32_t m = 0; m < rows; ++m) {
    const char* row = reinterpret_cast<const char*>(a + static_cast<intptr_t>(m) * K + k0);
    for (int32_t b = 0; b < bytes; b += 64) _mm_prefetch(row + b, _MM_HINT_T1);
  }
}

void GeneralPlaneTile(JkConvRecord* r, int32_t plane, int32_t tile, GatherFn gather, const GatherShape& shape0) {
  if (!r->columnBuffer) {
    void* scratch = rt::g_hostFunctions.Malloc(kScratchBytes, kScratchAlignment, kScratchLabel, 0);
    if (!scratch) rt::RaiseError("System.OutOfMemoryException", "");
    r->columnBuffer = static_cast<float*>(scratch);
    r->outputTile = r->columnBuffer + kScratchBytes / 2 / sizeof(float);
  }
  float* const column = r->columnBuffer;
  float* const tileC = r->outputTile;

  const int32_t group = plane % r->groups;
  const int32_t M = r->outChannelsPerGroup;
  const int32_t N = r->outputSpatialSize;
  const int32_t K = r->inChannelsPerGroup * r->kernelSpatialSize;
  GatherShape shape = shape0;
  shape.input = r->input + static_cast<intptr_t>(plane) * r->inChannelsPerGroup * r->inputSpatialSize;
  float* const outPlane = r->output + static_cast<intptr_t>(plane) * M * N;
  const float* const weights = r->weights + static_cast<intptr_t>(group) * M * K;
  const float* const bias = r->hasBias ? r->bias + static_cast<intptr_t>(group) * M : nullptr;

  int32_t cBegin, cEnd, cStep, pBegin, pEnd, pStep;
  if (M < N) {
    cBegin = 0, cEnd = M, cStep = kTileChannels;
    pBegin = tile * kTilePositions, pEnd = Min(N, pBegin + kTilePositions), pStep = kTilePositions;
  } else {
    cBegin = tile * kTileChannels, cEnd = Min(M, cBegin + kTileChannels), cStep = kTileChannels;
    pBegin = 0, pEnd = N, pStep = kTilePositions;
  }
  for (int32_t c0 = cBegin; c0 < cEnd; c0 += cStep) {
    const int32_t mTile = Min(M - c0, kTileChannels);
    for (int32_t p0 = pBegin; p0 < pEnd; p0 += pStep) {
      const int32_t nTile = Min(N - p0, kTilePositions);
      const int32_t nPad = (nTile + 7) & ~7;
      if (K > 0) {
        const float* const a = weights + static_cast<intptr_t>(c0) * K;
        PrefetchWeightBlock(a, K, mTile, 0);
        for (int32_t k0 = 0; k0 < K; k0 += kTileDepth) {
          const int32_t kTile = Min(K - k0, kTileDepth);
          // The weight rows lie K floats apart; the next block's slices are
          // fetched while this block is gathered and multiplied.
          if (k0 + kTileDepth < K) PrefetchWeightBlock(a, K, mTile, k0 + kTileDepth);
          gather(shape, column, nPad, k0, kTile, p0, nTile);
          gemm::GemmMicroKernel(a + k0, K, column, nPad, tileC, nPad, mTile, nPad, kTile, k0 > 0);
        }
      } else {
        // No products: every output is the bias (or 0), clamped.
        ZeroSegment(tileC, mTile * nPad, tileC + mTile * nPad);
      }
      for (int32_t m = 0; m < mTile; ++m) {
        float* out = outPlane + static_cast<intptr_t>(c0 + m) * N + p0;
        const float* t = tileC + static_cast<intptr_t>(m) * nPad;
        if (r->hasBias)
          WriteRow<true>(out, t, nTile, bias[c0 + m], r->outputMin);
        else
          WriteRow<false>(out, t, nTile, 0.0f, r->outputMin);
      }
    }
  }
}

// ---- direct mode -----------------------------------------------------------------

struct DirectPlane {
  const float* x;   // input plane, inH x inW
  const float* wt;  // kH x kW taps
  float* out;       // output plane, outH x outW
  float beta;
  float outputMin;
  int32_t inH, inW, outH, outW, kH, kW, sH, sW, pH, pW;
};

// kCount consecutive chunks of 8 input columns from ix, every load inside the
// input row: ix >= 0 and ix + 8 * kCount + kW - 1 <= inW. kKW hard-wires the
// kernel width (0: from the record).
template <int kCount, int kKW>
inline void DirectChunksInside(const DirectPlane& p, int32_t iy0, int32_t kyLo, int32_t kyHi, int32_t ix,
                               __m256* acc) {
  const int32_t kW = kKW ? kKW : p.kW;
  for (int c = 0; c < kCount; ++c) acc[c] = _mm256_set1_ps(p.beta);
  for (int32_t ky = kyLo; ky < kyHi; ++ky) {
    const float* row = p.x + static_cast<intptr_t>(iy0 + ky) * p.inW + ix;
    const float* w = p.wt + ky * kW;
#pragma GCC unroll 8
    for (int32_t kx = 0; kx < kW; ++kx) {
      const __m256 wv = _mm256_broadcast_ss(w + kx);
#pragma GCC unroll 8
      for (int c = 0; c < kCount; ++c) acc[c] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(row + kx + 8 * c), acc[c]);
    }
  }
}

// kCount chunks inside the input row for a 3 x 3 kernel whose three rows all
// lie inside the input, with the nine taps already broadcast.
template <int kCount>
inline void DirectChunks3x3(const DirectPlane& p, int32_t iy0, int32_t ix, const __m256* w, __m256* acc) {
  for (int c = 0; c < kCount; ++c) acc[c] = _mm256_set1_ps(p.beta);
  const float* row = p.x + static_cast<intptr_t>(iy0) * p.inW + ix;
#pragma GCC unroll 3
  for (int ky = 0; ky < 3; ++ky, row += p.inW)
#pragma GCC unroll 3
    for (int kx = 0; kx < 3; ++kx)
#pragma GCC unroll 8
      for (int c = 0; c < kCount; ++c)
        acc[c] = _mm256_fmadd_ps(w[ky * 3 + kx], _mm256_loadu_ps(row + kx + 8 * c), acc[c]);
}

// Column masks of one edge chunk: lanes whose column ix + kx + lane lies in
// the input row, for each kernel column kx < 8.
struct EdgeMasks {
  __m256i column[8];
};

inline void FormEdgeMasks(const DirectPlane& p, int32_t ix, EdgeMasks* m) {
  for (int32_t kx = 0; kx < p.kW; ++kx) m->column[kx] = LaneMask(-(ix + kx), p.inW - (ix + kx));
}

// One chunk of 8 input columns from ix with masked loads at the row edges,
// with its masks formed beforehand (kernels at most 8 wide) or on the way.
template <int kKW>
inline __m256 DirectChunkEdge(const DirectPlane& p, int32_t iy0, int32_t kyLo, int32_t kyHi, int32_t ix,
                              const EdgeMasks* masks) {
  __m256 acc = _mm256_set1_ps(p.beta);
  if (masks) {
    const int32_t kW = kKW ? kKW : p.kW;
    for (int32_t ky = kyLo; ky < kyHi; ++ky) {
      const float* row = p.x + static_cast<intptr_t>(iy0 + ky) * p.inW + ix;
      const float* w = p.wt + ky * kW;
#pragma GCC unroll 8
      for (int32_t kx = 0; kx < kW; ++kx)
        acc = _mm256_fmadd_ps(_mm256_broadcast_ss(w + kx), _mm256_maskload_ps(row + kx, masks->column[kx]), acc);
    }
    return acc;
  }
  for (int32_t ky = kyLo; ky < kyHi; ++ky) {
    const float* row = p.x + static_cast<intptr_t>(iy0 + ky) * p.inW;
    const float* w = p.wt + ky * p.kW;
    for (int32_t kx = 0; kx < p.kW; ++kx) {
      const int32_t at = ix + kx;
      const __m256 xv = _mm256_maskload_ps(row + at, LaneMask(-at, p.inW - at));
      acc = _mm256_fmadd_ps(_mm256_broadcast_ss(w + kx), xv, acc);
    }
  }
  return acc;
}

// Stores the outputs of one chunk: lanes 0-7 (width stride 1) or lanes
// 0, 2, 4, 6 (width stride 2), at most `count` of them.
template <int kStrideW>
inline void DirectStore(float* out, __m256 v, int32_t count) {
  if (kStrideW == 2) {
    const __m128 even = _mm256_castps256_ps128(
        _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    if (count >= 4)
      _mm_storeu_ps(out, even);
    else
      _mm_maskstore_ps(out, _mm256_castsi256_si128(LaneMask(0, count)), even);
  } else {
    if (count >= 8)
      _mm256_storeu_ps(out, v);
    else
      _mm256_maskstore_ps(out, LaneMask(0, count), v);
  }
}

// One plane: rows of chunks, four at a time while their loads stay inside
// the input row, one at a time (masked at the edges) otherwise. Every row
// walks the same columns, so the masks of its first edge chunks are formed
// once for the plane.
template <int kStrideW, int kKW>
void DirectPlaneRows(const DirectPlane& p) {
  constexpr int32_t kPerChunk = 8 / kStrideW;
  constexpr int kGroup = 4;
  constexpr int kCachedEdges = 4;
  const int32_t kW = kKW ? kKW : p.kW;
  const __m256 m8 = _mm256_set1_ps(p.outputMin);
  auto groupFits = [&](int32_t ix, int32_t written) {
    return ix >= 0 && ix + 8 * kGroup + kW - 1 <= p.inW && written + kGroup * kPerChunk <= p.outW;
  };
  auto insideOne = [&](int32_t ix) { return ix >= 0 && ix + 8 + kW - 1 <= p.inW; };

  EdgeMasks edges[kCachedEdges];
  int cached = 0;
  if (kW <= 8) {
    for (int32_t written = 0, ix = -p.pW; written < p.outW && cached < kCachedEdges;) {
      if (groupFits(ix, written)) {
        written += kGroup * kPerChunk;
        ix += 8 * kGroup;
        continue;
      }
      if (!insideOne(ix)) FormEdgeMasks(p, ix, &edges[cached++]);
      written += Min(kPerChunk, p.outW - written);
      ix += 8;
    }
  }

  // 3 x 3 kernels keep their nine taps in registers for the rows whose
  // window lies wholly inside the input.
  const bool taps3x3 = kKW == 3 && p.kH == 3;
  __m256 w9[9];
  for (int t = 0; t < 9; ++t) w9[t] = taps3x3 ? _mm256_broadcast_ss(p.wt + t) : _mm256_setzero_ps();

  for (int32_t oy = 0; oy < p.outH; ++oy) {
    const int32_t iy0 = oy * p.sH - p.pH;
    const int32_t kyLo = Max(0, -iy0);
    const int32_t kyHi = Min(p.kH, p.inH - iy0);
    const bool fullWindow = taps3x3 && kyLo == 0 && kyHi == 3;
    float* out = p.out + static_cast<intptr_t>(oy) * p.outW;
    int32_t written = 0;
    int32_t ix = -p.pW;
    int edge = 0;
    while (written < p.outW) {
      if (groupFits(ix, written)) {
        __m256 acc[kGroup];
        if (fullWindow)
          DirectChunks3x3<kGroup>(p, iy0, ix, w9, acc);
        else
          DirectChunksInside<kGroup, kKW>(p, iy0, kyLo, kyHi, ix, acc);
        for (int c = 0; c < kGroup; ++c)
          DirectStore<kStrideW>(out + written + c * kPerChunk, _mm256_max_ps(acc[c], m8), kPerChunk);
        written += kGroup * kPerChunk;
        ix += 8 * kGroup;
        continue;
      }
      __m256 acc;
      if (insideOne(ix)) {
        DirectChunksInside<1, kKW>(p, iy0, kyLo, kyHi, ix, &acc);
      } else {
        acc = DirectChunkEdge<kKW>(p, iy0, kyLo, kyHi, ix, edge < cached ? &edges[edge] : nullptr);
        ++edge;
      }
      const int32_t count = Min(kPerChunk, p.outW - written);
      DirectStore<kStrideW>(out + written, _mm256_max_ps(acc, m8), count);
      written += count;
      ix += 8;
    }
  }
}

void DirectDepthwise(const JkConvRecord& r, int32_t plane) {
  DirectPlane p;
  const int32_t group = plane % r.groups;
  p.x = r.input + static_cast<intptr_t>(plane) * r.inputSpatialSize;
  p.wt = r.weights + static_cast<intptr_t>(group) * r.kernelSpatialSize;
  p.out = r.output + static_cast<intptr_t>(plane) * r.outputSpatialSize;
  p.beta = r.hasBias ? r.bias[group] : 0.0f;
  p.outputMin = r.outputMin;
  p.inH = r.inputShape[0];
  p.inW = r.inputShape[1];
  p.outH = r.outputShape[0];
  p.outW = r.outputShape[1];
  p.kH = r.kernelShape[0];
  p.kW = r.kernelShape[1];
  p.sH = r.strides[0];
  p.sW = r.strides[1] == 2 ? 2 : 1;
  p.pH = r.padsBegin[0];
  p.pW = r.padsBegin[1];
  // Three-wide kernels, the common case, get their taps unrolled.
  if (p.sW == 2)
    p.kW == 3 ? DirectPlaneRows<2, 3>(p) : DirectPlaneRows<2, 0>(p);
  else
    p.kW == 3 ? DirectPlaneRows<1, 3>(p) : DirectPlaneRows<1, 0>(p);
}

// ---- batch function -------------------------------------------------------------

void ConvBatch(void* jobRecord, int32_t begin, int32_t end) {
  auto* r = static_cast<JkConvRecord*>(jobRecord);
  const int32_t tiles = r->tilesPerGroup;
  if (r->directDepthwise) {
    for (int32_t i = begin; i < end; ++i) DirectDepthwise(*r, i / tiles);
    return;
  }
  const GatherFn gather = SelectGather(*r);
  const GatherShape shape = ShapeOf(*r);
  for (int32_t i = begin; i < end; ++i) GeneralPlaneTile(r, i / tiles, i % tiles, gather, shape);
}

}  // namespace
}  // namespace jk::conv

JK_EXPORT_PARALLEL_JOB(ConvJob, ::jk::conv::ConvBatch)
