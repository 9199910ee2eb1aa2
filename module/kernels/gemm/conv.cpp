// ConvJob: grouped two- and three-dimensional convolution.
//
// General mode. One work index is one band of output tiles of one
// (batch, group) plane: tile = index mod tilesPerGroup, plane = index /
// tilesPerGroup. The band runs along the longer of the two output extents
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

// Lanes [0, n) set; n <= 0 gives no lane, n >= 8 all eight.
inline __m256i PrefixMask(int32_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
// Lanes [lo, hi) set.
inline __m256i LaneRangeMask(int32_t lo, int32_t hi) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(lo), lane),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), lane));
}

// ---- column buffer runs ----------------------------------------------------
//
// A gather fills one column-buffer row run by run in increasing position
// order. A short run may store up to eight values from its start as long as
// the store stays inside the row: the lanes past the run are zeros, and any
// position they cover is either rewritten by a later run of the row or is
// row padding that must be zero anyway. Runs never read input outside the
// values they copy (masked loads cover the tails).

// Zeros at d[0, n). Raises "destination" for a null address with n > 0.
inline void ZeroRun(float* d, int32_t n, const float* rowEnd) {
  if (n <= 0) return;
  if (!d) RaiseDestination();
  const __m256 zero = _mm256_setzero_ps();
  if (n >= 8) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, zero);
    if (i < n) _mm256_storeu_ps(d + n - 8, zero);
  } else if (d + 8 <= rowEnd) {
    _mm256_storeu_ps(d, zero);
  } else {
    for (int32_t i = 0; i < n; ++i) d[i] = 0.0f;
  }
}

// d[j] = s[j] for j < n, n >= 1.
inline void CopyRunStride1(float* d, const float* s, int32_t n, const float* rowEnd) {
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 v0 = _mm256_loadu_ps(s + i);
    const __m256 v1 = _mm256_loadu_ps(s + i + 8);
    _mm256_storeu_ps(d + i, v0);
    _mm256_storeu_ps(d + i + 8, v1);
  }
  if (i + 8 <= n) {
    _mm256_storeu_ps(d + i, _mm256_loadu_ps(s + i));
    i += 8;
  }
  const int32_t rest = n - i;
  if (rest == 0) return;
  if (d + i + 8 <= rowEnd) {
    _mm256_storeu_ps(d + i, _mm256_maskload_ps(s + i, PrefixMask(rest)));
  } else if (n >= 8) {
    _mm256_storeu_ps(d + n - 8, _mm256_loadu_ps(s + n - 8));
  } else {
    for (; i < n; ++i) d[i] = s[i];
  }
}

// Every second value of s[0..15]: s0 s2 ... s14.
inline __m256 PickEven(__m256 lo, __m256 hi) {
  const __m256 t = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));  // s0 s2 s8 s10 | s4 s6 s12 s14
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(t), _MM_SHUFFLE(3, 1, 2, 0)));
}

// d[j] = s[2j] for j < n, n >= 1; reads nothing past s[2n - 2].
inline void CopyRunStride2(float* d, const float* s, int32_t n, const float* rowEnd) {
  int32_t i = 0;
  for (; i + 9 <= n; i += 8) _mm256_storeu_ps(d + i, PickEven(_mm256_loadu_ps(s + 2 * i), _mm256_loadu_ps(s + 2 * i + 8)));
  const int32_t rest = n - i;  // 1..8
  const int32_t span = 2 * rest - 1;
  const __m256 v = PickEven(_mm256_maskload_ps(s + 2 * i, PrefixMask(span)),
                            _mm256_maskload_ps(s + 2 * i + 8, PrefixMask(span - 8)));
  if (d + i + 8 <= rowEnd) {
    _mm256_storeu_ps(d + i, v);
  } else {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    for (int32_t j = 0; j < rest; ++j) d[i + j] = lanes[j];
  }
}

// d[j] = s[j * stride] for j < n.
inline void CopyRunStrided(float* d, const float* s, int32_t n, int32_t stride) {
  for (int32_t j = 0; j < n; ++j) d[j] = s[static_cast<intptr_t>(j) * stride];
}

// Contiguous copies of one row are held back and merged while source and
// destination both continue where the last one ended (whole output rows of
// a stride-1 window over an input row of the same width, 1 x 1 kernels).
struct PendingCopy {
  float* d = nullptr;
  const float* s = nullptr;
  int32_t n = 0;

  void Add(float* dst, const float* src, int32_t count, const float* rowEnd) {
    if (n > 0 && dst == d + n && src == s + n) {
      n += count;
      return;
    }
    Flush(rowEnd);
    d = dst;
    s = src;
    n = count;
  }
  void Flush(const float* rowEnd) {
    if (n > 0) CopyRunStride1(d, s, n, rowEnd);
    n = 0;
  }
};

// ---- gathers ----------------------------------------------------------------

// What the gathers read of one record, for the input planes of one group.
struct GatherShape {
  const float* input;  // first input channel of the group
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

  for (int32_t r = 0; r < kTile; ++r) {
    float* row = column + static_cast<intptr_t>(r) * nPad;
    const float* rowEnd = row + nPad;
    if (nTile & 7) ZeroRun(row + nPad - 8, 8, rowEnd);

    const float* plane = g.input + static_cast<intptr_t>(ci) * g.inputSpatialSize;
    const int32_t xOff = kx * g.dW - g.pW;
    const int32_t yOff = ky * g.dH - g.pH;
    const int32_t zOff = kThreeD ? kz * g.dD - g.pD : 0;
    // Output columns whose input column ox * sW + xOff lies in [0, inW).
    const int32_t oxLo = xOff >= 0 ? 0 : (-xOff + sW - 1) / sW;
    const int32_t oxHi = inW - 1 - xOff < 0 ? 0 : (inW - 1 - xOff) / sW + 1;

    PendingCopy pending;
    int32_t pos = 0, ox = ox0, oy = oy0, oz = oz0;
    while (pos < nTile) {
      const int32_t len = Min(outW - ox, nTile - pos);
      float* const d = row + pos;  // destination of output column ox
      const int32_t iy = oy * sH + yOff;
      const int32_t iz = kThreeD ? oz * sD + zOff : 0;
      const bool rowInside = iy >= 0 && iy < g.inH && (!kThreeD || (iz >= 0 && iz < g.inD));
      const int32_t end = ox + len;
      int32_t a = end, b = end;
      if (rowInside) {
        a = Min(Max(oxLo, ox), end);
        b = Max(Min(oxHi, end), a);
      }
      ZeroRun(d, a - ox, rowEnd);
      if (b > a) {
        const float* src = plane + (static_cast<intptr_t>(iz) * g.inH + iy) * inW +
                           (static_cast<intptr_t>(a) * sW + xOff);
        float* const at = d + (a - ox);
        if (kStrideW == 1) {
          pending.Add(at, src, b - a, rowEnd);
        } else if (kStrideW == 2) {
          CopyRunStride2(at, src, b - a, rowEnd);
        } else if (sW == 1) {
          pending.Add(at, src, b - a, rowEnd);
        } else if (sW == 2) {
          CopyRunStride2(at, src, b - a, rowEnd);
        } else {
          CopyRunStrided(at, src, b - a, sW);
        }
      }
      ZeroRun(d + (b - ox), end - b, rowEnd);
      pos += len;
      ox = 0;
      ++oy;
      if (kThreeD && oy == g.outH) {
        oy = 0;
        ++oz;
      }
    }
    pending.Flush(rowEnd);

    if (++kx == g.kW) {
      kx = 0;
      if (++ky == g.kH) {
        ky = 0;
        if (!kThreeD || ++kz == g.kD) {
          kz = 0;
          ++ci;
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
        for (int32_t k0 = 0; k0 < K; k0 += kTileDepth) {
          const int32_t kTile = Min(K - k0, kTileDepth);
          gather(shape, column, nPad, k0, kTile, p0, nTile);
          gemm::GemmMicroKernel(weights + static_cast<intptr_t>(c0) * K + k0, K, column, nPad, tileC, nPad, mTile,
                                nPad, kTile, k0 > 0);
        }
      } else {
        // No products: every output is the bias (or 0), clamped.
        ZeroRun(tileC, mTile * nPad, tileC + mTile * nPad);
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
// input row: ix >= 0 and ix + 8 * kCount + kW - 1 <= inW.
template <int kCount>
inline void DirectChunksInside(const DirectPlane& p, int32_t iy0, int32_t kyLo, int32_t kyHi, int32_t ix,
                               __m256* acc) {
  for (int c = 0; c < kCount; ++c) acc[c] = _mm256_set1_ps(p.beta);
  for (int32_t ky = kyLo; ky < kyHi; ++ky) {
    const float* row = p.x + static_cast<intptr_t>(iy0 + ky) * p.inW + ix;
    const float* w = p.wt + ky * p.kW;
    for (int32_t kx = 0; kx < p.kW; ++kx) {
      const __m256 wv = _mm256_broadcast_ss(w + kx);
      for (int c = 0; c < kCount; ++c) acc[c] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(row + kx + 8 * c), acc[c]);
    }
  }
}

// One chunk of 8 input columns from ix with masked loads at the row edges.
inline __m256 DirectChunkEdge(const DirectPlane& p, int32_t iy0, int32_t kyLo, int32_t kyHi, int32_t ix) {
  __m256 acc = _mm256_set1_ps(p.beta);
  for (int32_t ky = kyLo; ky < kyHi; ++ky) {
    const float* row = p.x + static_cast<intptr_t>(iy0 + ky) * p.inW;
    const float* w = p.wt + ky * p.kW;
    for (int32_t kx = 0; kx < p.kW; ++kx) {
      const int32_t at = ix + kx;
      const __m256 xv = at >= 0 && at + 8 <= p.inW
                            ? _mm256_loadu_ps(row + at)
                            : _mm256_maskload_ps(row + at, LaneRangeMask(-at, p.inW - at));
      acc = _mm256_fmadd_ps(_mm256_broadcast_ss(w + kx), xv, acc);
    }
  }
  return acc;
}

// Stores the outputs of one chunk: lanes 0-7 (width stride 1) or lanes
// 0, 2, 4, 6 (width stride 2), at most `count` of them.
inline void DirectStore(float* out, __m256 v, int32_t sW, int32_t count) {
  if (sW == 2) {
    const __m128 even = _mm256_castps256_ps128(
        _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    if (count >= 4)
      _mm_storeu_ps(out, even);
    else
      _mm_maskstore_ps(out, _mm256_castsi256_si128(PrefixMask(count)), even);
  } else {
    if (count >= 8)
      _mm256_storeu_ps(out, v);
    else
      _mm256_maskstore_ps(out, PrefixMask(count), v);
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
  const int32_t perChunk = 8 / p.sW;
  const __m256 m8 = _mm256_set1_ps(p.outputMin);
  constexpr int kGroup = 4;

  for (int32_t oy = 0; oy < p.outH; ++oy) {
    const int32_t iy0 = oy * p.sH - p.pH;
    const int32_t kyLo = Max(0, -iy0);
    const int32_t kyHi = Min(p.kH, p.inH - iy0);
    float* out = p.out + static_cast<intptr_t>(oy) * p.outW;
    int32_t written = 0;
    int32_t ix = -p.pW;
    while (written < p.outW) {
      if (ix >= 0 && ix + 8 * kGroup + p.kW - 1 <= p.inW && written + kGroup * perChunk <= p.outW) {
        __m256 acc[kGroup];
        DirectChunksInside<kGroup>(p, iy0, kyLo, kyHi, ix, acc);
        for (int c = 0; c < kGroup; ++c)
          DirectStore(out + written + c * perChunk, _mm256_max_ps(acc[c], m8), p.sW, perChunk);
        written += kGroup * perChunk;
        ix += 8 * kGroup;
        continue;
      }
      __m256 acc;
      if (ix >= 0 && ix + 8 + p.kW - 1 <= p.inW)
        DirectChunksInside<1>(p, iy0, kyLo, kyHi, ix, &acc);
      else
        acc = DirectChunkEdge(p, iy0, kyLo, kyHi, ix);
      const int32_t count = Min(perChunk, p.outW - written);
      DirectStore(out + written, _mm256_max_ps(acc, m8), p.sW, count);
      written += count;
      ix += 8;
    }
  }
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
