// Direct depthwise 3 x 3 planes with the vector lanes along 8 channels.
//
// On a small plane most lanes of a chunk of 8 input columns fall on row
// ends; here each lane is one channel instead. The input rows of a band of
// output rows of 8 planes are staged interleaved ([row][column][channel]),
// with zero columns for the width padding, so that every output position
// of the 8 planes is one vector: its sum starts at the lanes' biases and
// takes the taps in (ky, kx) order, rows outside the input skipped and
// columns outside it read as 0 from the staged zeros, then the clamp. The
// band's outputs are transposed back into the 8 output planes. Each output
// therefore gets the bits of the one-plane walk in direct.cpp.
//
// The staging and the band buffer live on the stack (15 KiB): the direct
// mode allocates nothing.
#include <immintrin.h>
#include <stdint.h>

#include "kernels/conv/conv.h"
#include "kernels/gemm/gemm_core.h"
#include "math/transpose8.h"

namespace jk::conv {
namespace {

constexpr int kLanes = 8;
// Staged input rows of a band, and its outputs, in floats: 15 KiB of stack
// with the staging offsets, as much as 8 planes of 14 x 14 at stride 1
// take in one band (taller or wider planes go in several).
constexpr int32_t kStagedFloats = 2048;
constexpr int32_t kBandFloats = 1568;
// Widest output row taken: from 28 outputs on (measured on one core on
// MobileNetV2's 28 x 28 layer and its 56 x 56 layer at stride 2) the
// one-plane walk fills its lanes well enough to beat the transposes.
constexpr int32_t kMaxOutW = 16;
// Output positions computed together at width stride 1: their 6 sums, the
// 9 taps and the input vector fill the 16 vector registers. At width
// stride 2, 4 (measured: 6 spill there).
template <int kSW>
constexpr int kBlock = kSW == 1 ? 6 : 4;

// The window of the 8 planes of one group and where their data lies.
struct LaneGroup {
  const float* x[kLanes];  // input planes; lanes >= n read none
  float* out[kLanes];      // output planes; lanes >= n write none
  int n;
  int32_t inH, inW, outH, outW, sH, pH, pW, span;
  __m256 beta;
  __m256 m8;
  __m256 w[9];
};

// Loads `count` (1 to 8) consecutive floats at s, zeros after them.
inline __m256 LoadFirst(const float* s, int32_t count) {
  return count >= 8 ? _mm256_loadu_ps(s) : _mm256_maskload_ps(s, LaneMask(0, count));
}

// Stores the first `count` (1 to 8) lanes of v at d with plain stores of 4,
// 2 and 1 lanes (a masked store costs far more on some processors).
inline void StoreFirst(float* d, __m256 v, int32_t count) {
  if (count >= 8) {
    _mm256_storeu_ps(d, v);
    return;
  }
  __m128 part = _mm256_castps256_ps128(v);
  if (count >= 4) {
    _mm_storeu_ps(d, part);
    part = _mm256_extractf128_ps(v, 1);
    d += 4;
    count -= 4;
  }
  if (count >= 2) {
    _mm_storel_pi(reinterpret_cast<__m64*>(d), part);
    part = _mm_movehl_ps(part, part);
    d += 2;
    count -= 2;
  }
  if (count) _mm_store_ss(d, part);
}

// Transposes 8 consecutive floats at offset `at` of every lane's plane
// (count < 8: only the first count, zeros after them) into channel vectors
// v[0 .. 7], v[j] holding position j.
inline void StageChunk(const LaneGroup& g, intptr_t at, int32_t count, __m256* v) {
  if (count == kLanes && g.n == kLanes) {
    // Lanes 4-7 of each vector come from the planes 4 apart through the
    // loads: only the 4 x 4 transposes inside the 128-bit halves remain.
    __m256 r[kLanes];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      r[c] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(g.x[c] + at)), _mm_loadu_ps(g.x[c + 4] + at), 1);
      r[c + 4] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(g.x[c] + at + 4)),
                                      _mm_loadu_ps(g.x[c + 4] + at + 4), 1);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
      const __m256 t0 = _mm256_unpacklo_ps(r[h], r[h + 1]), t1 = _mm256_unpackhi_ps(r[h], r[h + 1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[h + 2], r[h + 3]), t3 = _mm256_unpackhi_ps(r[h + 2], r[h + 3]);
      v[h] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      v[h + 1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      v[h + 2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      v[h + 3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }
    return;
  }
#pragma GCC unroll 8
  for (int c = 0; c < kLanes; ++c) v[c] = c < g.n ? LoadFirst(g.x[c] + at, count) : _mm256_setzero_ps();
  Transpose8(v);
}

// Stages input rows [iyLo, iyHi) into staged (row stride span * 8 floats):
// input column ix goes to staged column pW + ix for the columns inside the
// span. The columns outside the input were zeroed once. off[q]: where
// position q of a run over whole input rows goes (contiguous: true).
void StageRows(const LaneGroup& g, int32_t iyLo, int32_t iyHi, float* staged, const int32_t* off, bool contiguous) {
  const int32_t copyW = Min(g.inW, g.span - g.pW);
  if (copyW <= 0 || iyHi <= iyLo) return;
  const intptr_t rowFloats = static_cast<intptr_t>(g.span) * kLanes;
  __m256 v[kLanes];
  if (contiguous) {
    // The band's rows are contiguous in every plane: one run over them.
    const int32_t total = (iyHi - iyLo) * g.inW;
    const intptr_t first = static_cast<intptr_t>(iyLo) * g.inW;
    int32_t q = 0;
    for (; q + kLanes <= total; q += kLanes) {
      StageChunk(g, first + q, kLanes, v);
#pragma GCC unroll 8
      for (int j = 0; j < kLanes; ++j) _mm256_store_ps(staged + off[q + j], v[j]);
    }
    if (q < total) {
      StageChunk(g, first + q, total - q, v);
      for (int32_t j = 0; j < total - q; ++j) _mm256_store_ps(staged + off[q + j], v[j]);
    }
    return;
  }
  for (int32_t iy = iyLo; iy < iyHi; ++iy) {
    float* const d = staged + (iy - iyLo) * rowFloats + static_cast<intptr_t>(g.pW) * kLanes;
    const intptr_t first = static_cast<intptr_t>(iy) * g.inW;
    int32_t q = 0;
    for (; q + kLanes <= copyW; q += kLanes) {
      StageChunk(g, first + q, kLanes, v);
#pragma GCC unroll 8
      for (int j = 0; j < kLanes; ++j) _mm256_store_ps(d + (q + j) * kLanes, v[j]);
    }
    if (q < copyW) {
      StageChunk(g, first + q, copyW - q, v);
      for (int32_t j = 0; j < copyW - q; ++j) _mm256_store_ps(d + (q + j) * kLanes, v[j]);
    }
  }
}

// P consecutive output positions of one row, width stride kSW, into dst
// ([P][8]). Kernel row ky reads the staged row at offset at + ky * rowStep
// (only for ky in [kyLo, kyHi); kFull: all three), from the positions'
// first column on. Each input vector is loaded once and serves every
// position that reads it: for each position the taps still come in
// (ky, kx) order.
template <int P, int kSW, bool kFull>
__attribute__((always_inline)) inline void Positions(const __m256* w, __m256 beta, __m256 m8, const float* staged,
                                                     intptr_t at, intptr_t rowStep, int kyLo, int kyHi, float* dst) {
  __m256 acc[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) acc[p] = beta;
#pragma GCC unroll 3
  for (int ky = 0; ky < 3; ++ky) {
    if (!kFull && (ky < kyLo || ky >= kyHi)) continue;
    const float* const r = staged + (at + ky * rowStep);
#pragma GCC unroll 16
    for (int j = 0; j < (P - 1) * kSW + 3; ++j) {
      const __m256 v = _mm256_load_ps(r + j * kLanes);
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) {
        const int kx = j - p * kSW;
        if (kx >= 0 && kx < 3) acc[p] = _mm256_fmadd_ps(w[ky * 3 + kx], v, acc[p]);
      }
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) _mm256_store_ps(dst + p * kLanes, _mm256_max_ps(acc[p], m8));
}

// The last `left` (0 to P - 1) positions of a row, as Positions.
template <int P, int kSW, bool kFull>
__attribute__((always_inline)) inline void Tail(int32_t left, const __m256* w, __m256 beta, __m256 m8,
                                                const float* staged, intptr_t at, intptr_t rowStep, int kyLo, int kyHi,
                                                float* dst) {
  if constexpr (P > 1) {
    if (left == P - 1)
      Positions<P - 1, kSW, kFull>(w, beta, m8, staged, at, rowStep, kyLo, kyHi, dst);
    else
      Tail<P - 1, kSW, kFull>(left, w, beta, m8, staged, at, rowStep, kyLo, kyHi, dst);
  }
}

// One output row into dst ([outW][8]); its kernel row 0 at staged offset
// `at`. The taps are copied into locals, which the stores cannot alias, so
// that they stay in registers.
template <int kSW, bool kFull>
void OutputRow(const LaneGroup& g, const float* staged, intptr_t at, int kyLo, int kyHi, float* dst) {
  __m256 w[9];
#pragma GCC unroll 9
  for (int t = 0; t < 9; ++t) w[t] = g.w[t];
  const __m256 beta = g.beta, m8 = g.m8;
  const intptr_t rowStep = static_cast<intptr_t>(g.span) * kLanes;
  const int32_t outW = g.outW;
  int32_t ox = 0;
  for (; ox + kBlock<kSW> <= outW; ox += kBlock<kSW>)
    Positions<kBlock<kSW>, kSW, kFull>(w, beta, m8, staged, at + static_cast<intptr_t>(ox) * kSW * kLanes, rowStep,
                                       kyLo, kyHi, dst + ox * kLanes);
  const intptr_t col = at + static_cast<intptr_t>(ox) * kSW * kLanes;
  float* const d = dst + ox * kLanes;
  Tail<kBlock<kSW>, kSW, kFull>(outW - ox, w, beta, m8, staged, col, rowStep, kyLo, kyHi, d);
}

// Output rows [oyA, oyB) of the group: stage their input rows, compute
// them into band, transpose them out.
template <int kSW>
void Band(const LaneGroup& g, int32_t oyA, int32_t oyB, float* staged, float* band, const int32_t* off,
          bool contiguous) {
  const int32_t iyLo = Max(0, oyA * g.sH - g.pH);
  const int32_t iyHi = Min(g.inH, (oyB - 1) * g.sH - g.pH + 3);
  StageRows(g, iyLo, iyHi, staged, off, contiguous);
  const intptr_t rowFloats = static_cast<intptr_t>(g.span) * kLanes;
  for (int32_t oy = oyA; oy < oyB; ++oy) {
    const int32_t iy0 = oy * g.sH - g.pH;
    const int kyLo = Max(0, -iy0), kyHi = Min(3, g.inH - iy0);
    const intptr_t at = static_cast<intptr_t>(iy0 - iyLo) * rowFloats;  // kernel row 0, maybe outside
    float* const dst = band + static_cast<intptr_t>(oy - oyA) * g.outW * kLanes;
    if (kyLo == 0 && kyHi == 3)
      OutputRow<kSW, true>(g, staged, at, 0, 3, dst);
    else
      OutputRow<kSW, false>(g, staged, at, kyLo, kyHi, dst);
  }
  // [position][channel] back to the planes, 8 positions at a time.
  const int32_t total = (oyB - oyA) * g.outW;
  const intptr_t first = static_cast<intptr_t>(oyA) * g.outW;
  for (int32_t q = 0; q < total; q += kLanes) {
    const int32_t count = Min(kLanes, total - q);
    __m256 v[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) v[j] = j < count ? _mm256_load_ps(band + (q + j) * kLanes) : _mm256_setzero_ps();
    Transpose8(v);
    if (count == kLanes && g.n == kLanes) {
#pragma GCC unroll 8
      for (int c = 0; c < kLanes; ++c) _mm256_storeu_ps(g.out[c] + first + q, v[c]);
      continue;
    }
#pragma GCC unroll 8
    for (int c = 0; c < kLanes; ++c)
      if (c < g.n) StoreFirst(g.out[c] + first + q, v[c], count);
  }
}

// Greatest common divisor of positive a and b.
int32_t Gcd(int32_t a, int32_t b) {
  while (b) {
    const int32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

template <int kSW>
void Group(const LaneGroup& g, int32_t bandRows, float* staged, float* band, const int32_t* off, bool contiguous) {
  for (int32_t oy = 0; oy < g.outH; oy += bandRows)
    Band<kSW>(g, oy, Min(g.outH, oy + bandRows), staged, band, off, contiguous);
}

}  // namespace

int32_t DirectLanes(const JkConvRecord& r, int32_t begin, int32_t end) {
  if (end - begin < kDirectLanesMinPlanes || r.tilesPerGroup != 1) return begin;
  const Window w = DecodeWindow(r, false);
  const int32_t sW = w.sW == 2 ? 2 : 1;  // as the one-plane walk reads it
  if (w.kH != 3 || w.kW != 3 || w.sH < 1 || w.pH < 0 || w.pW < 0 || w.outW < 1 || w.outH < 1 || w.outW > kMaxOutW)
    return begin;
  LaneGroup g;
  g.inH = w.inH;
  g.inW = w.inW;
  g.outH = w.outH;
  g.outW = w.outW;
  g.sH = w.sH;
  g.pH = w.pH;
  g.pW = w.pW;
  g.span = (w.outW - 1) * sW + 3;
  // Output rows per band: as many as the staging and the band buffer hold,
  // a whole number of 8-position chunks when that leaves at least one row.
  const int32_t rowFloats = g.span * kLanes;
  const int32_t stagedRows = kStagedFloats / rowFloats;
  if (stagedRows < 3) return begin;
  int32_t bandRows = Min(Min(g.outH, (stagedRows - 3) / g.sH + 1), kBandFloats / (g.outW * kLanes));
  if (bandRows < 1) return begin;
  const int32_t unit = kLanes / Gcd(g.outW, kLanes);
  if (bandRows < g.outH && bandRows >= unit) bandRows -= bandRows % unit;

  alignas(32) float staged[kStagedFloats];
  alignas(32) float band[kBandFloats];
  // The padding columns of the rows a band stages stay zero: the staging
  // writes only the columns inside the input.
  const int32_t copyW = Max(0, Min(g.inW, g.span - g.pW));
  const int32_t usedRows = Min(Min(stagedRows, g.inH), (bandRows - 1) * g.sH + 3);
  gemm::ClearBlock(staged, static_cast<uint64_t>(usedRows) * rowFloats * sizeof(float));
  // Where each position of a run over whole input rows goes.
  const bool contiguous = copyW == g.inW;
  int32_t off[kStagedFloats / kLanes];
  if (contiguous)
    for (int32_t y = 0, q = 0; y < usedRows; ++y)
      for (int32_t x = 0; x < g.inW; ++x, ++q) off[q] = (y * g.span + g.pW + x) * kLanes;

  g.m8 = _mm256_set1_ps(r.outputMin);
  int32_t i = begin;
  int32_t group0 = i % r.groups;
  for (; end - i >= kDirectLanesMinPlanes; i += kLanes) {
    g.n = Min(kLanes, end - i);
    int32_t groupOf[kLanes];
    const int32_t group0Was = group0;
    for (int c = 0, group = group0; c < kLanes; ++c) {
      groupOf[c] = c < g.n ? group : group0;
      const int32_t plane = i + (c < g.n ? c : 0);
      g.x[c] = r.input + static_cast<intptr_t>(plane) * r.inputSpatialSize;
      g.out[c] = r.output + static_cast<intptr_t>(plane) * r.outputSpatialSize;
      if (++group == r.groups) group = 0;
      if (c == kLanes - 1) group0 = group;
    }
    if (g.n == kLanes && group0Was + kLanes <= r.groups && r.kernelSpatialSize == 9) {
      // Eight consecutive groups: their taps are 72 consecutive floats,
      // turned into lanes by two transposes (taps 0-7, then 1-8 for tap 8).
      const float* const t = r.weights + static_cast<intptr_t>(group0Was) * 9;
      __m256 a[kLanes], b[kLanes];
#pragma GCC unroll 8
      for (int c = 0; c < kLanes; ++c) a[c] = _mm256_loadu_ps(t + 9 * c), b[c] = _mm256_loadu_ps(t + 9 * c + 1);
      Transpose8(a);
      Transpose8(b);
#pragma GCC unroll 8
      for (int k = 0; k < kLanes; ++k) g.w[k] = a[k];
      g.w[8] = b[7];
      g.beta = r.hasBias ? _mm256_loadu_ps(r.bias + group0Was) : _mm256_setzero_ps();
    } else {
      alignas(32) float taps[9][kLanes];
      alignas(32) float beta[kLanes];
      for (int c = 0; c < kLanes; ++c) {
        const float* const wt = r.weights + static_cast<intptr_t>(groupOf[c]) * r.kernelSpatialSize;
        for (int k = 0; k < 9; ++k) taps[k][c] = c < g.n ? wt[k] : 0.0f;
        beta[c] = c < g.n && r.hasBias ? r.bias[groupOf[c]] : 0.0f;
      }
      for (int k = 0; k < 9; ++k) g.w[k] = _mm256_load_ps(taps[k]);
      g.beta = _mm256_load_ps(beta);
    }
    sW == 2 ? Group<2>(g, bandRows, staged, band, off, contiguous) : Group<1>(g, bandRows, staged, band, off, contiguous);
    if (g.n < kLanes) return end;
  }
  return i;
}

}  // namespace jk::conv
