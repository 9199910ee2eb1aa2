// General two-dimensional tiles with the vector lanes along output channels:
// per depth block the tile's weight rows are transposed into [k][channel]
// in the column-buffer half of the scratch, each input value is broadcast
// straight from its channel plane (no gather), and the partial sums stay in
// the output-tile half as [position][channel] until the tile is written
// out. Every output is the same chain as in the gathered path: +0.0, one
// fma per depth index in increasing order, the bias, the clamp.
#include <immintrin.h>
#include <stdint.h>

#include "kernels/conv/conv.h"

namespace jk::conv {
namespace {

constexpr int32_t kRow = kTileChannels;  // floats per row of the packed weights and of the tile

// Accumulators of P positions by V groups of 8 channels over one depth
// block. x[p]: input address of position p at tap offset 0; off[k]: offset
// of depth k from there; w: packed weights at the first channel of the
// block; t[p]: the position's row of partial sums.
template <int P, int V>
__attribute__((always_inline)) inline void InteriorBlock(const float* w, const float* const* x, const intptr_t* off,
                                                         float* const* t, int32_t depth, bool accumulate) {
  __m256 acc[P][V];
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[p][v] = accumulate ? _mm256_loadu_ps(t[p] + 8 * v) : _mm256_setzero_ps();
  const float* q[P];
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) q[p] = x[p];
  for (int32_t k = 0; k < depth; ++k, w += kRow) {
    const intptr_t o = off[k];
    __m256 wk[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) wk[v] = _mm256_loadu_ps(w + 8 * v);
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const __m256 xk = _mm256_broadcast_ss(q[p] + o);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[p][v] = _mm256_fmadd_ps(xk, wk[v], acc[p][v]);
    }
  }
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(t[p] + 8 * v, acc[p][v]);
}

// Positions x[0 .. n - 1] (partial sums at t[...]) over the packed
// weights, 3 positions by 32 channels at a time.
void Blocks(const float* wT, const float* const* x, float* const* tp, int32_t n, const intptr_t* off, int32_t kTile,
            bool accumulate, int32_t width) {
  for (int32_t c = 0; c < width; c += 32) {
    int32_t i = 0;
    for (; i + 3 <= n; i += 3) {
      float* t[3] = {tp[i] + c, tp[i + 1] + c, tp[i + 2] + c};
      InteriorBlock<3, 4>(wT + c, x + i, off, t, kTile, accumulate);
    }
    if (n - i == 2) {
      float* t[2] = {tp[i] + c, tp[i + 1] + c};
      InteriorBlock<2, 4>(wT + c, x + i, off, t, kTile, accumulate);
    } else if (n - i == 1) {
      float* t[1] = {tp[i] + c};
      InteriorBlock<1, 4>(wT + c, x + i, off, t, kTile, accumulate);
    }
  }
}

// Offsets 0, 1, 2, ... for staged positions.
constexpr struct Sequence {
  intptr_t v[kTileDepth];
  constexpr Sequence() : v() {
    for (int32_t k = 0; k < kTileDepth; ++k) v[k] = k;
  }
} kSequenceTable;
constexpr const intptr_t* kSequence = kSequenceTable.v;

// Border positions staged per chunk, after the 64 x 64 packed weights in
// the column-buffer half.
constexpr int32_t kStagedPositions = (kTileChannels * kTilePositions - kTileDepth * kRow) / kTileDepth;

// 8 x 8 transpose of floats: rows s, s + ss, ... into rows d, d + ds, ...
inline void Transpose8(const float* s, intptr_t ss, float* d, intptr_t ds) {
  __m256 r[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(s + i * ss);
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(d + 0 * ds, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(d + 1 * ds, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(d + 2 * ds, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(d + 3 * ds, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(d + 4 * ds, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(d + 5 * ds, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(d + 6 * ds, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(d + 7 * ds, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// wT[k][c] = a[c][k] (row stride K) for k < kTile, c < mTile; channels
// mTile .. width - 1 get zeros.
void PackWeights(const float* a, intptr_t K, int32_t mTile, int32_t kTile, int32_t width, float* wT) {
  const int32_t m8 = mTile & ~7, k8 = kTile & ~7;
  for (int32_t c = 0; c < m8; c += 8)
    for (int32_t k = 0; k < k8; k += 8) Transpose8(a + c * K + k, K, wT + k * kRow + c, kRow);
  for (int32_t k = 0; k < kTile; ++k) {
    float* const d = wT + k * kRow;
    for (int32_t c = k < k8 ? m8 : 0; c < width; ++c) d[c] = c < mTile ? a[c * K + k] : 0.0f;
  }
}

}  // namespace

bool LanesTileApplies(const JkConvRecord& r) {
  const int32_t K = r.inChannelsPerGroup * r.kernelSpatialSize;
  // Measured against the gathered path on one core, the arrangement pays at
  // stride 2 (whose gathers are the costly ones) and not at stride 1.
  return r.spatialRank < 3 && !r.directDepthwise && r.kernelSpatialSize > 1 && r.outChannelsPerGroup >= 32 && K > 0 &&
         r.strides[0] == 2 && r.strides[1] == 2;
}

void LanesTile(const JkConvRecord& r, const GatherShape& g, const float* weights, const float* bias, float* outPlane,
               int32_t c0, int32_t p0, int32_t mTile, int32_t nTile) {
  const intptr_t K = static_cast<intptr_t>(r.inChannelsPerGroup) * r.kernelSpatialSize;
  const int32_t N = r.outputSpatialSize;
  const int32_t width = (mTile + 31) & ~31;  // 32 or 64 channels computed
  float* const wT = r.columnBuffer;
  float* const tile = r.outputTile;
  const float* const a = weights + c0 * K;

  // Sort the tile's positions: interior ones (every tap inside the input)
  // and border ones.
  const float* xp[kTilePositions];
  float* tp[kTilePositions];
  int32_t border[kTilePositions];
  int32_t nInterior = 0, nBorder = 0;
  const int32_t reachH = (g.kH - 1) * g.dH, reachW = (g.kW - 1) * g.dW;
  for (int32_t j = 0; j < nTile; ++j) {
    const int32_t s = p0 + j, oy = s / g.outW, ox = s % g.outW;
    const int32_t iy = oy * g.sH - g.pH, ix = ox * g.sW - g.pW;
    if (iy >= 0 && iy + reachH < g.inH && ix >= 0 && ix + reachW < g.inW) {
      xp[nInterior] = g.input + static_cast<intptr_t>(iy) * g.inW + ix;
      tp[nInterior++] = tile + j * kRow;
    } else {
      border[nBorder++] = j;
    }
  }

  const int32_t ks = g.kernelSpatialSize;
  for (int32_t k0 = 0; k0 < K; k0 += kTileDepth) {
    const int32_t kTile = static_cast<int32_t>(K - k0 < kTileDepth ? K - k0 : kTileDepth);
    const bool accumulate = k0 > 0;
    PackWeights(a + k0, K, mTile, kTile, width, wT);
    // Offsets of the block's depth indices from a position's first tap.
    intptr_t off[kTileDepth];
    int32_t tapY[kTileDepth], tapX[kTileDepth];
    intptr_t plane[kTileDepth];
    for (int32_t k = 0; k < kTile; ++k) {
      const int32_t kk = static_cast<int32_t>(k0) + k, ci = kk / ks, tap = kk % ks;
      tapY[k] = tap / g.kW * g.dH;
      tapX[k] = tap % g.kW * g.dW;
      plane[k] = static_cast<intptr_t>(ci) * g.inputSpatialSize;
      off[k] = plane[k] + static_cast<intptr_t>(tapY[k]) * g.inW + tapX[k];
    }
    Blocks(wT, xp, tp, nInterior, off, kTile, accumulate, width);
    // Border positions: their depth values (+0.0 outside the input) are
    // staged after the packed weights, a chunk of positions at a time, and
    // taken by the same blocks through offsets 0, 1, 2, ...
    float* const staged = wT + kTileDepth * kRow;
    for (int32_t b0 = 0; b0 < nBorder; b0 += kStagedPositions) {
      const int32_t nb = Min(nBorder - b0, kStagedPositions);
      const float* sp[kStagedPositions];
      float* st[kStagedPositions];
      for (int32_t b = 0; b < nb; ++b) {
        const int32_t j = border[b0 + b], s = p0 + j, oy = s / g.outW, ox = s % g.outW;
        const int32_t iy0 = oy * g.sH - g.pH, ix0 = ox * g.sW - g.pW;
        float* const d = staged + b * kTileDepth;
        for (int32_t k = 0; k < kTile; ++k) {
          const int32_t iy = iy0 + tapY[k], ix = ix0 + tapX[k];
          d[k] = iy >= 0 && iy < g.inH && ix >= 0 && ix < g.inW ? g.input[plane[k] + static_cast<intptr_t>(iy) * g.inW + ix]
                                                                 : 0.0f;
        }
        sp[b] = d;
        st[b] = tile + j * kRow;
      }
      Blocks(wT, sp, st, nb, kSequence, kTile, accumulate, width);
    }
  }

  // Write-out: [position][channel] to the channel planes, with the bias and
  // the clamp.
  const float outputMin = r.outputMin;
  const __m256 m8 = _mm256_set1_ps(outputMin);
  const int32_t mFull = mTile & ~7, nFull = nTile & ~7;
  float* const out = outPlane + static_cast<intptr_t>(c0) * N + p0;
  for (int32_t c = 0; c < mFull; c += 8) {
    const __m256 b8 = bias ? _mm256_loadu_ps(bias + c0 + c) : _mm256_setzero_ps();
    for (int32_t j = 0; j < nFull; j += 8) {
      float block[64];
#pragma GCC unroll 8
      for (int32_t q = 0; q < 8; ++q) {
        float* const row = tile + (j + q) * kRow + c;
        __m256 v = _mm256_loadu_ps(row);
        if (bias) v = _mm256_add_ps(v, b8);
        // max(v, m) is v when v > m and m otherwise, NaN included.
        _mm256_storeu_ps(block + 8 * q, _mm256_max_ps(v, m8));
      }
      Transpose8(block, 8, out + static_cast<intptr_t>(c) * N + j, N);
    }
  }
  for (int32_t c = 0; c < mTile; ++c)
    for (int32_t j = c < mFull ? nFull : 0; j < nTile; ++j) {
      float v = tile[j * kRow + c];
      if (bias) v += bias[c0 + c];
      out[static_cast<intptr_t>(c) * N + j] = v > outputMin ? v : outputMin;
    }
}

}  // namespace jk::conv
