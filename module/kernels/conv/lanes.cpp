// General two-dimensional tiles with the vector lanes along output channels:
// per depth block the tile's weight rows are transposed into [k][channel]
// in the column-buffer half of the scratch next to the tile's input rows
// (zero-padded, one copy per channel instead of one column per tap), each
// input value is broadcast from there, and the partial sums stay in the
// output-tile half as [position][channel] until the tile is written out.
// Every output is the same chain as in the gathered path: +0.0, one fma per
// depth index in increasing order, the bias, the clamp.
#include <immintrin.h>
#include <stdint.h>

#include "kernels/conv/conv.h"
#include "math/transpose8.h"

namespace jk::conv {
namespace {

constexpr int32_t kRow = kTileChannels;  // floats per row of the packed weights and of the tile

// Depths up to this take the gathered tiles (LanesTileApplies).
constexpr int32_t kLanesMinDepth = 32;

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

// Positions x[0 .. n - 1] (partial sums at tp[...]) over the packed
// weights, 3 positions by 32 channels at a time (one weight vector is read
// from memory by its fma: 12 accumulators, 3 of 4 weight vectors and the
// broadcast value fill the 16 vector registers).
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

// 8 x 8 transpose of floats: rows s, s + ss, ... into rows d, d + ds, ...
inline void Transpose8(const float* s, intptr_t ss, float* d, intptr_t ds) {
  __m256 r[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(s + i * ss);
  jk::Transpose8(r);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) _mm256_storeu_ps(d + i * ds, r[i]);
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
  // Measured on one core against the gathered tiles: the arrangement pays
  // at strides 2 x 2, whose gathers are the costly ones (about 1.19x on a
  // 3 x 3 128-channel layer); at stride 1 it only breaks even, the weight
  // transposes taking what the gather saved, and 1 x 1 windows lose. A
  // shallow depth (3 x 3 over 3 channels: K = 27) leaves too few fma steps
  // to pay for the staging and the transposed write-out of every tile: the
  // gathered tile is 1.2x faster there.
  return r.spatialRank < 3 && !r.directDepthwise && r.kernelSpatialSize > 1 && r.outChannelsPerGroup >= 32 &&
         K > kLanesMinDepth && r.strides[0] == 2 && r.strides[1] == 2;
}

bool LanesTile(const JkConvRecord& r, const GatherShape& g, const float* weights, const float* bias, float* outPlane,
               int32_t c0, int32_t p0, int32_t mTile, int32_t nTile) {
  const intptr_t K = static_cast<intptr_t>(g.inChannels) * g.kernelSpatialSize;
  const int32_t N = r.outputSpatialSize;
  const int32_t ks = g.kernelSpatialSize;

  // The input window of the tile, zero-padded: rows yA .. yA + rows - 1 and
  // columns xA .. xA + span - 1 of every channel plane, so that each
  // position reads all its taps from the staged rows without a test.
  const int32_t oyFirst = p0 / g.outW, oyLast = (p0 + nTile - 1) / g.outW;
  const int32_t yA = oyFirst * g.sH - g.pH, xA = -g.pW;
  const int32_t rows = (oyLast - oyFirst) * g.sH + (g.kH - 1) * g.dH + 1;
  const int32_t span = (g.outW - 1) * g.sW + (g.kW - 1) * g.dW + 1;
  // Whole channels per depth block: their packed weights and staged rows
  // share the column-buffer half. (The chain does not depend on where the
  // depth is cut: later blocks start from the partial sums.)
  constexpr int32_t kBudget = kTileChannels * kTilePositions;  // floats
  const int64_t perChannel = static_cast<int64_t>(ks) * kRow + static_cast<int64_t>(rows) * span;
  if (perChannel > kBudget) return false;
  const int32_t channelsPerBlock = Min(g.inChannels, static_cast<int32_t>(kBudget / perChannel));
  const int32_t planeStaged = rows * span;

  const int32_t width = (mTile + 31) & ~31;  // 32 or 64 channels computed
  float* const wT = r.columnBuffer;
  float* const tile = r.outputTile;
  const float* const a = weights + c0 * K;

  // Each position's first tap in the staged rows, and its partial sums.
  intptr_t xo[kTilePositions];
  float* tp[kTilePositions];
  // (Output row and column walked along, not divided out per position.)
  for (int32_t j = 0, oy = oyFirst, ox = p0 - oyFirst * g.outW; j < nTile; ++j) {
    xo[j] = static_cast<intptr_t>(oy - oyFirst) * g.sH * span + static_cast<intptr_t>(ox) * g.sW;
    tp[j] = tile + j * kRow;
    if (++ox == g.outW) ox = 0, ++oy;
  }
  // Offsets of a block's depth indices from there.
  intptr_t off[kBudget / kRow];
  for (int32_t c = 0, k = 0; c < channelsPerBlock; ++c)
    for (int32_t ky = 0; ky < g.kH; ++ky)
      for (int32_t kx = 0; kx < g.kW; ++kx, ++k)
        off[k] = static_cast<intptr_t>(c) * planeStaged + static_cast<intptr_t>(ky) * g.dH * span + kx * g.dW;

  const float* xs[kTilePositions];
  for (int32_t ci0 = 0; ci0 < g.inChannels; ci0 += channelsPerBlock) {
    const int32_t nc = Min(g.inChannels - ci0, channelsPerBlock);
    const int32_t k0 = ci0 * ks, kTile = nc * ks;
    const bool accumulate = ci0 > 0;
    PackWeights(a + k0, K, mTile, kTile, width, wT);
    float* const staged = wT + kTile * kRow;
    for (int32_t c = 0; c < nc; ++c) {
      const float* const plane = g.input + static_cast<intptr_t>(ci0 + c) * g.inputSpatialSize;
      for (int32_t y = 0; y < rows; ++y) {
        float* const d = staged + c * planeStaged + y * span;
        const int32_t iy = yA + y;
        const int32_t lo = iy >= 0 && iy < g.inH ? Min(span, Max(0, -xA)) : span;
        const int32_t hi = iy >= 0 && iy < g.inH ? Max(lo, Min(span, g.inW - xA)) : span;
        int32_t q = 0;
        for (; q < lo; ++q) d[q] = 0.0f;
        if (hi > lo) {
          const float* const src = plane + static_cast<intptr_t>(iy) * g.inW + xA;  // src[lo] is column 0
          for (; q + 8 <= hi; q += 8) _mm256_storeu_ps(d + q, _mm256_loadu_ps(src + q));
          for (; q < hi; ++q) d[q] = src[q];
        }
        for (; q < span; ++q) d[q] = 0.0f;
      }
    }
    for (int32_t j = 0; j < nTile; ++j) xs[j] = staged + xo[j];
    Blocks(wT, xs, tp, nTile, off, kTile, accumulate, width);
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
      // Eight positions by eight channels, transposed in registers.
      __m256 v[8];
#pragma GCC unroll 8
      for (int32_t q = 0; q < 8; ++q) {
        v[q] = _mm256_loadu_ps(tile + (j + q) * kRow + c);
        if (bias) v[q] = _mm256_add_ps(v[q], b8);
        // max(v, m) is v when v > m and m otherwise, NaN included.
        v[q] = _mm256_max_ps(v[q], m8);
      }
      jk::Transpose8(v);
#pragma GCC unroll 8
      for (int32_t q = 0; q < 8; ++q) _mm256_storeu_ps(out + static_cast<intptr_t>(c + q) * N + j, v[q]);
    }
  }
  for (int32_t c = 0; c < mTile; ++c)
    for (int32_t j = c < mFull ? nFull : 0; j < nTile; ++j) {
      float v = tile[j * kRow + c];
      if (bias) v += bias[c0 + c];
      out[static_cast<intptr_t>(c) * N + j] = v > outputMin ? v : outputMin;
    }
  return true;
}

}  // namespace jk::conv
