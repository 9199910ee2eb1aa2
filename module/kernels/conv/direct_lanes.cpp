// Direct depthwise 3 x 3 planes with the vector lanes along 8 channels.
//
// On a small plane most lanes of a chunk of 8 input columns fall on row
// ends; here each lane is one channel instead. The input rows of 8 planes
// are staged interleaved ([row][column][channel]), with zero columns for
// the width padding, so that every output position of the 8 planes is one
// vector: its sum starts at the lanes' biases and takes the taps in
// (ky, kx) order, rows outside the input skipped and columns outside it
// read as 0 from the staged zeros, then the clamp. The outputs go back into
// the 8 output planes through a short queue, 8 positions at a time. Each
// output therefore gets the bits of the one-plane walk in direct.cpp.
//
// The plane goes in bands of output rows: the input rows a band reads are
// staged into a ring of row slots (each input row once: the rows a band
// shares with the one before stay in place), its rows computed into the
// queue, and its whole chunks of 8 positions sent to the planes. Ring and
// queue share one 3.8 KiB block on the stack, the whole frame stays under
// 5 KiB (jobs run on small fiber stacks; the build fails on a larger
// frame): the direct mode allocates nothing.
#include <immintrin.h>
#include <stdint.h>

#include "kernels/conv/conv.h"
#include "kernels/gemm/gemm_core.h"
#include "math/transpose8.h"

namespace jk::conv {
namespace {

constexpr int kLanes = 8;
// Widest output row taken: from 28 outputs on (measured on one core on
// MobileNetV2's 28 x 28 layer and its 56 x 56 layer at stride 2) the
// one-plane walk fills its lanes well enough to beat the transposes.
constexpr int32_t kMaxOutW = 16;
// The ring of staged input rows and the queue of outputs share one block:
// 3 rows of the widest span (33 columns at width stride 2) and one output
// row with 7 positions left over, 8 lanes each. Narrower planes take bands
// of several output rows in it.
constexpr int32_t kScratchFloats = (3 * ((kMaxOutW - 1) * 2 + 3) + 7 + kMaxOutW) * 8;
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
  int32_t copyW;       // input columns inside the span
  intptr_t planeSize;  // inH * inW
  __m256 m8;
  alignas(32) float w[9][kLanes];
  alignas(32) float beta[kLanes];
};

// Loads `count` (1 to 8) consecutive floats at s, zeros after them.
inline __m256 LoadFirst(const float* s, int32_t count) {
  return count >= 8 ? _mm256_loadu_ps(s) : _mm256_maskload_ps(s, LaneMask(0, count));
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

// Stages input row iy into the ring slot at d: input column ix goes to
// column pW + ix for the columns inside the span (the others stay zero).
// A last partial chunk of a row of 8 or more columns is the row's last 8
// columns again; of a shorter row, 8 columns that run on into the next
// rows of the plane (only the row's own are kept), unless the plane ends
// first.
void StageRow(const LaneGroup& g, int32_t iy, float* d) {
  const int32_t copyW = g.copyW;
  const intptr_t first = static_cast<intptr_t>(iy) * g.inW;
  d += static_cast<intptr_t>(g.pW) * kLanes;
  __m256 v[kLanes];
  int32_t q = 0;
  for (; q + kLanes <= copyW; q += kLanes) {
    StageChunk(g, first + q, kLanes, v);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) _mm256_store_ps(d + (q + j) * kLanes, v[j]);
  }
  if (q == copyW) return;
  if (copyW >= kLanes) {
    q = copyW - kLanes;
    StageChunk(g, first + q, kLanes, v);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) _mm256_store_ps(d + (q + j) * kLanes, v[j]);
    return;
  }
  const int32_t left = copyW - q;
  StageChunk(g, first + q, first + q + kLanes <= g.planeSize ? kLanes : left, v);
  // Unrolled with a test per lane: as a loop the stores become a copy
  // through memory.
#pragma GCC unroll 8
  for (int j = 0; j < kLanes; ++j)
    if (j < left) _mm256_store_ps(d + (q + j) * kLanes, v[j]);
}

// P consecutive output positions of one row, width stride kSW, into dst
// ([P][8]). Kernel row ky reads the staged row rows[ky] (only for ky in
// [kyLo, kyHi); kFull: all three) from column col on. Each input vector is
// loaded once and serves every position that reads it: for each position
// the taps still come in (ky, kx) order.
template <int P, int kSW, bool kFull>
__attribute__((always_inline)) inline void Positions(const __m256* w, __m256 beta, __m256 m8,
                                                     const float* const* rows, intptr_t col, int kyLo, int kyHi,
                                                     float* dst) {
  __m256 acc[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) acc[p] = beta;
#pragma GCC unroll 3
  for (int ky = 0; ky < 3; ++ky) {
    if (!kFull && (ky < kyLo || ky >= kyHi)) continue;
    const float* const r = rows[ky] + col;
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
                                                const float* const* rows, intptr_t col, int kyLo, int kyHi,
                                                float* dst) {
  if constexpr (P > 1) {
    if (left == P - 1)
      Positions<P - 1, kSW, kFull>(w, beta, m8, rows, col, kyLo, kyHi, dst);
    else
      Tail<P - 1, kSW, kFull>(left, w, beta, m8, rows, col, kyLo, kyHi, dst);
  }
}

// One output row into dst ([outW][8]) from the staged rows of its kernel
// rows. The taps are copied into locals, which the stores cannot alias, so
// that they stay in registers.
template <int kSW, bool kFull>
void OutputRow(const LaneGroup& g, const float* const* rows, int kyLo, int kyHi, float* dst) {
  __m256 w[9];
#pragma GCC unroll 9
  for (int t = 0; t < 9; ++t) w[t] = _mm256_load_ps(g.w[t]);
  const __m256 beta = _mm256_load_ps(g.beta), m8 = g.m8;
  const int32_t outW = g.outW;
  int32_t ox = 0;
  for (; ox + kBlock<kSW> <= outW; ox += kBlock<kSW>)
    Positions<kBlock<kSW>, kSW, kFull>(w, beta, m8, rows, static_cast<intptr_t>(ox) * kSW * kLanes, kyLo, kyHi,
                                       dst + ox * kLanes);
  Tail<kBlock<kSW>, kSW, kFull>(outW - ox, w, beta, m8, rows, static_cast<intptr_t>(ox) * kSW * kLanes, kyLo, kyHi,
                                dst + ox * kLanes);
}

// Positions [0, count) of the queue ([position][8]) back to the 8 planes
// from plane position `at` on, 8 positions at a time (count a multiple of
// 8, or the plane's last positions).
void Flush(const LaneGroup& g, const float* queue, int32_t count, intptr_t at) {
  for (int32_t q = 0; q < count; q += kLanes) {
    const int32_t n = Min(kLanes, count - q);
    __m256 v[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) v[j] = j < n ? _mm256_load_ps(queue + (q + j) * kLanes) : _mm256_setzero_ps();
    Transpose8(v);
    if (n == kLanes && g.n == kLanes) {
#pragma GCC unroll 8
      for (int c = 0; c < kLanes; ++c) _mm256_storeu_ps(g.out[c] + at + q, v[c]);
      continue;
    }
#pragma GCC unroll 8
    for (int c = 0; c < kLanes; ++c)
      if (c < g.n) StoreFirst(g.out[c] + at + q, v[c], n);
  }
}

// The 8 planes of one group, a band of output rows at a time: stage the
// input rows the band needs that are not staged yet (each input row once,
// into slot iy mod slots), compute the band's rows into the queue behind
// the positions left over from the bands before, and send every whole
// chunk of 8 positions to the planes.
template <int kSW>
void Group(const LaneGroup& g, float* ring, float* queue, int32_t bandRows, int32_t slots) {
  const intptr_t rowFloats = static_cast<intptr_t>(g.span) * kLanes;
  int32_t staged = 0;  // rows [0, staged) staged
  int32_t queued = 0;  // positions in the queue
  intptr_t done = 0;   // plane positions written
  int32_t slot0 = (-g.pH) % slots;  // slot of the first kernel row of output row 0
  if (slot0 < 0) slot0 += slots;
  for (int32_t oyA = 0; oyA < g.outH; oyA += bandRows) {
    const int32_t oyB = Min(g.outH, oyA + bandRows);
    const int32_t iyHi = Min(g.inH, (oyB - 1) * g.sH - g.pH + 3);
    int32_t iy = Max(staged, oyA * g.sH - g.pH);
    if (iy < 0) iy = 0;
    for (int32_t slot = iy % slots; iy < iyHi; ++iy) {
      StageRow(g, iy, ring + slot * rowFloats);
      if (++slot == slots) slot = 0;
    }
    staged = Max(staged, iyHi);
    for (int32_t oy = oyA; oy < oyB; ++oy) {
      const int32_t iy0 = oy * g.sH - g.pH;
      const int kyLo = Max(0, -iy0), kyHi = Min(3, g.inH - iy0);
      const float* rows[3];
      for (int ky = 0, slot = slot0; ky < 3; ++ky) {
        rows[ky] = ring + slot * rowFloats;
        if (++slot == slots) slot = 0;
      }
      slot0 += g.sH;
      while (slot0 >= slots) slot0 -= slots;
      float* const dst = queue + static_cast<intptr_t>(queued) * kLanes;
      if (kyLo == 0 && kyHi == 3)
        OutputRow<kSW, true>(g, rows, 0, 3, dst);
      else
        OutputRow<kSW, false>(g, rows, kyLo, kyHi, dst);
      queued += g.outW;
    }
    const int32_t whole = queued & ~(kLanes - 1);
    Flush(g, queue, whole, done);
    done += whole;
    queued -= whole;
#pragma GCC unroll 8
    for (int j = 0; j < kLanes - 1; ++j)
      if (j < queued) _mm256_store_ps(queue + j * kLanes, _mm256_load_ps(queue + (whole + j) * kLanes));
  }
  Flush(g, queue, queued, done);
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
  g.copyW = Max(0, Min(g.inW, g.span - g.pW));
  g.planeSize = static_cast<intptr_t>(g.inH) * g.inW;
  // Output rows per band: as many as the ring of their input rows and the
  // queue of their outputs hold together (one always does).
  const int32_t rowFloats = g.span * kLanes;
  int32_t bandRows = g.outH, slots = 0;
  for (;; --bandRows) {
    if (bandRows < 1) return begin;
    slots = (bandRows - 1) * g.sH + 3;
    if (slots * rowFloats + (kLanes - 1 + bandRows * g.outW) * kLanes <= kScratchFloats) break;
  }

  // The ring of input rows, then the queue.
  alignas(32) float scratch[kScratchFloats];
  float* const ring = scratch;
  float* const queue = scratch + slots * rowFloats;
  // The padding columns of the slots stay zero: the staging writes only the
  // columns inside the input.
  gemm::ClearBlock(ring, static_cast<uint64_t>(slots) * rowFloats * sizeof(float));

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
      __m256 a[kLanes];
#pragma GCC unroll 8
      for (int c = 0; c < kLanes; ++c) a[c] = _mm256_loadu_ps(t + 9 * c);
      Transpose8(a);
#pragma GCC unroll 8
      for (int k = 0; k < kLanes; ++k) _mm256_store_ps(g.w[k], a[k]);
#pragma GCC unroll 8
      for (int c = 0; c < kLanes; ++c) a[c] = _mm256_loadu_ps(t + 9 * c + 1);
      Transpose8(a);
      _mm256_store_ps(g.w[8], a[7]);
      _mm256_store_ps(g.beta, r.hasBias ? _mm256_loadu_ps(r.bias + group0Was) : _mm256_setzero_ps());
    } else {
      for (int c = 0; c < kLanes; ++c) {
        const float* const wt = r.weights + static_cast<intptr_t>(groupOf[c]) * r.kernelSpatialSize;
        for (int k = 0; k < 9; ++k) g.w[k][c] = c < g.n ? wt[k] : 0.0f;
        g.beta[c] = c < g.n && r.hasBias ? r.bias[groupOf[c]] : 0.0f;
      }
    }
    sW == 2 ? Group<2>(g, ring, queue, bandRows, slots) : Group<1>(g, ring, queue, bandRows, slots);
    if (g.n < kLanes) return end;
  }
  return i;
}

}  // namespace jk::conv
