// The direct mode of the convolution job: depthwise two-dimensional planes
// computed from the input without gathering, 8 input columns per chunk (16
// for the 8 outputs of a 3 x 3 chunk at width stride 2 inside the row).
#include <immintrin.h>
#include <stdint.h>

#include "kernels/conv/conv.h"

namespace jk::conv {
namespace {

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
// 0, 2, 4, 6 (width stride 2), at most `count` of them, nothing past them.
template <int kStrideW>
inline void DirectStore(float* out, __m256 v, int32_t count) {
  if (kStrideW == 2) {
    const __m128 even = _mm256_castps256_ps128(
        _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    if (count >= 4)
      _mm_storeu_ps(out, even);
    else
      StoreLanes3(out, even, count);
  } else {
    StoreFirst(out, v, count);
  }
}

// The input rows that kRows output rows of a 3 x 3 kernel read at height
// stride kSH.
template <int kRows, int kSH>
constexpr int kBlockInputRows = (kRows - 1) * kSH + 3;

// kRows output rows of a 3 x 3 kernel at height stride kSH (1 or 2), one
// chunk of 8 input columns from ix: the input rows of the block are each
// loaded once per kernel column and serve every output row that reads them.
// Input rows are taken in ascending order and kernel columns ascending
// within each, so every lane sum still takes its nine taps in (ky, kx)
// order. kMasked reads the row edges through the column masks (0 outside
// the input row). Without kClip every input row of the block lies inside
// the input height; with it only the rows i in [iLo, iHi) are read, those
// inside: the kernel rows of the others are skipped, as the one-row walk
// skips them.
template <int kRows, int kSH, bool kMasked, bool kClip>
__attribute__((always_inline)) inline void DirectRows3x3(const DirectPlane& p, const float* x, const __m256* w,
                                                         const __m256i* masks, __m256* acc, int iLo, int iHi) {
  const intptr_t inW = p.inW;
  const __m256 beta = _mm256_set1_ps(p.beta);
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) acc[r] = beta;
#pragma GCC unroll 16
  for (int i = 0; i < kBlockInputRows<kRows, kSH>; ++i, x += inW) {
    if (kClip && (i < iLo || i >= iHi)) continue;
#pragma GCC unroll 3
    for (int kx = 0; kx < 3; ++kx) {
      const __m256 v = kMasked ? _mm256_maskload_ps(x + kx, masks[kx]) : _mm256_loadu_ps(x + kx);
      // Input row i is kernel row i - kSH * r of output row r.
#pragma GCC unroll 8
      for (int r = kRows - 1; r >= 0; --r) {
        const int ky = i - kSH * r;
        if (ky >= 0 && ky < 3) acc[r] = _mm256_fmadd_ps(w[ky * 3 + kx], v, acc[r]);
      }
    }
  }
}

// The column masks of the first edge chunks of a row-block walk (one chunk
// of 8 input columns at a time from -padsBegin[1], 3 x 3 kernels), formed
// once per plane: every block of the plane walks the same columns.
struct RowBlockEdges {
  static constexpr int kCached = 4;
  __m256i masks[kCached][3];
  int count = 0;
};

template <int kStrideW>
void FormRowBlockEdges(const DirectPlane& p, RowBlockEdges* e) {
  constexpr int32_t kPerChunk = 8 / kStrideW;
  for (int32_t written = 0, ix = -p.pW; written < p.outW && e->count < RowBlockEdges::kCached;
       written += kPerChunk, ix += 8) {
    if (ix >= 0 && ix + 8 + 2 <= p.inW) continue;
    for (int32_t kx = 0; kx < 3; ++kx) e->masks[e->count][kx] = LaneMask(-(ix + kx), p.inW - (ix + kx));
    ++e->count;
  }
}

// Output rows oy .. oy + kRows - 1 of a 3 x 3 kernel at height stride kSH:
// the row's chunks walk the input columns from -padsBegin[1] as in the
// one-row walk below, the edge chunks with the plane's masks. Without kClip
// every row has its whole window inside the input height; with it, the
// input rows outside the height are left out.
template <int kStrideW, int kSH, int kRows, bool kClip>
void DirectRowBlock3x3(const DirectPlane& p, int32_t oy, const __m256* w, const RowBlockEdges& edges) {
  const int32_t iy0 = oy * kSH - p.pH;
  const int iLo = kClip ? Max(0, -iy0) : 0;
  const int iHi = kClip ? Min(kBlockInputRows<kRows, kSH>, p.inH - iy0) : kBlockInputRows<kRows, kSH>;
  constexpr int32_t kPerChunk = 8 / kStrideW;
  const __m256 m8 = _mm256_set1_ps(p.outputMin);
  // Locals: the stores below would otherwise make the compiler read the
  // record's sizes again after each of them.
  const int32_t inW = p.inW, outW = p.outW;
  const intptr_t outStride = outW;
  const float* const x = p.x + static_cast<intptr_t>(iy0) * inW;
  float* const out = p.out + static_cast<intptr_t>(oy) * outStride;
  int edge = 0;
  for (int32_t written = 0, ix = -p.pW; written < outW; ix += 8) {
    __m256 acc[kRows];
    if (ix >= 0 && ix + 8 + 2 <= inW) {
      DirectRows3x3<kRows, kSH, false, kClip>(p, x + ix, w, nullptr, acc, iLo, iHi);
    } else if (edge < edges.count) {
      DirectRows3x3<kRows, kSH, true, kClip>(p, x + ix, w, edges.masks[edge++], acc, iLo, iHi);
    } else {
      __m256i masks[3];
      for (int32_t kx = 0; kx < 3; ++kx) masks[kx] = LaneMask(-(ix + kx), inW - (ix + kx));
      DirectRows3x3<kRows, kSH, true, kClip>(p, x + ix, w, masks, acc, iLo, iHi);
    }
    float* const o = out + written;
    if (written + kPerChunk <= outW) {
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) DirectStore<kStrideW>(o + r * outStride, _mm256_max_ps(acc[r], m8), kPerChunk);
      written += kPerChunk;
    } else {
      const int32_t count = outW - written;
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) DirectStore<kStrideW>(o + r * outStride, _mm256_max_ps(acc[r], m8), count);
      written = outW;
    }
  }
}

// Width stride 2, 8 outputs per vector: a chunk of 16 input columns from ix
// gives outputs 0-3 in lanes 0, 2, 4, 6, which read columns ix + kx + lane,
// and outputs 4-7 in lanes 1, 3, 5, 7, which read columns ix + 7 + kx + lane,
// each kernel column's vector blended from those two loads, all of them
// inside the input row. Otherwise as DirectRows3x3: input rows ascending,
// kernel columns ascending within each, so every lane sum takes its nine
// taps in (ky, kx) order; kClip reads only the rows in [iLo, iHi).
template <int kRows, int kSH, bool kClip>
__attribute__((always_inline)) inline void DirectRows3x3Pairs(const DirectPlane& p, const float* x, const __m256* w,
                                                              __m256* acc, int iLo, int iHi) {
  const intptr_t inW = p.inW;
  const __m256 beta = _mm256_set1_ps(p.beta);
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) acc[r] = beta;
#pragma GCC unroll 16
  for (int i = 0; i < kBlockInputRows<kRows, kSH>; ++i, x += inW) {
    if (kClip && (i < iLo || i >= iHi)) continue;
#pragma GCC unroll 3
    for (int kx = 0; kx < 3; ++kx) {
      const __m256 v = _mm256_blend_ps(_mm256_loadu_ps(x + kx), _mm256_loadu_ps(x + 7 + kx), 0xAA);
#pragma GCC unroll 8
      for (int r = kRows - 1; r >= 0; --r) {
        const int ky = i - kSH * r;
        if (ky >= 0 && ky < 3) acc[r] = _mm256_fmadd_ps(w[ky * 3 + kx], v, acc[r]);
      }
    }
  }
}

// A chunk of DirectRows3x3Pairs reads input columns ix to ix + 16.
inline bool PairChunkInside(int32_t ix, int32_t inW) { return ix >= 0 && ix + 17 <= inW; }

// The walk of one output row at width stride 2: from -padsBegin[1], a chunk
// of 16 input columns (8 outputs) wherever its loads lie inside the row,
// else one of 8 columns (4 outputs, masked at the row edges when its loads
// leave the row). Calls pair(ix, written, count) or single(ix, written,
// count) for each chunk in turn.
template <typename Pair, typename Single>
inline void WalkPairRow(int32_t pW, int32_t inW, int32_t outW, Pair&& pair, Single&& single) {
  for (int32_t written = 0, ix = -pW; written < outW;) {
    if (PairChunkInside(ix, inW)) {
      const int32_t count = Min(8, outW - written);
      pair(ix, written, count);
      written += count;
      ix += 16;
    } else {
      const int32_t count = Min(4, outW - written);
      single(ix, written, count);
      written += count;
      ix += 8;
    }
  }
}

// The column masks of the first masked chunks of a plane's walk, formed once.
struct PairEdges {
  static constexpr int kCached = 4;
  __m256i masks[kCached][3];
  int count = 0;
};

inline bool SingleChunkInside(int32_t ix, int32_t inW) { return ix >= 0 && ix + 8 + 2 <= inW; }

inline void FormPairEdges(const DirectPlane& p, PairEdges* e) {
  WalkPairRow(
      p.pW, p.inW, p.outW, [](int32_t, int32_t, int32_t) {},
      [&](int32_t ix, int32_t, int32_t) {
        if (SingleChunkInside(ix, p.inW) || e->count >= PairEdges::kCached) return;
        for (int32_t kx = 0; kx < 3; ++kx) e->masks[e->count][kx] = LaneMask(-(ix + kx), p.inW - (ix + kx));
        ++e->count;
      });
}

// Output rows oy .. oy + kRows - 1 of a 3 x 3 kernel at width stride 2 and
// height stride kSH along WalkPairRow; a pair chunk's lanes go back to
// output order before the clamp.
template <int kSH, int kRows, bool kClip>
void DirectRowBlock3x3Pairs(const DirectPlane& p, int32_t oy, const __m256* w, const PairEdges& edges) {
  const int32_t iy0 = oy * kSH - p.pH;
  const int iLo = kClip ? Max(0, -iy0) : 0;
  const int iHi = kClip ? Min(kBlockInputRows<kRows, kSH>, p.inH - iy0) : kBlockInputRows<kRows, kSH>;
  const __m256 m8 = _mm256_set1_ps(p.outputMin);
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const int32_t inW = p.inW, outW = p.outW;
  const intptr_t outStride = outW;
  const float* const x = p.x + static_cast<intptr_t>(iy0) * inW;
  float* const out = p.out + static_cast<intptr_t>(oy) * outStride;
  int edge = 0;
  WalkPairRow(
      p.pW, inW, outW,
      [&](int32_t ix, int32_t written, int32_t count) {
        __m256 acc[kRows];
        DirectRows3x3Pairs<kRows, kSH, kClip>(p, x + ix, w, acc, iLo, iHi);
        float* const o = out + written;
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r)
          StoreFirst(o + r * outStride, _mm256_max_ps(_mm256_permutevar8x32_ps(acc[r], order), m8), count);
      },
      [&](int32_t ix, int32_t written, int32_t count) {
        __m256 acc[kRows];
        if (SingleChunkInside(ix, inW)) {
          DirectRows3x3<kRows, kSH, false, kClip>(p, x + ix, w, nullptr, acc, iLo, iHi);
        } else if (edge < edges.count) {
          DirectRows3x3<kRows, kSH, true, kClip>(p, x + ix, w, edges.masks[edge++], acc, iLo, iHi);
        } else {
          __m256i masks[3];
          for (int32_t kx = 0; kx < 3; ++kx) masks[kx] = LaneMask(-(ix + kx), inW - (ix + kx));
          DirectRows3x3<kRows, kSH, true, kClip>(p, x + ix, w, masks, acc, iLo, iHi);
        }
        float* const o = out + written;
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r) DirectStore<2>(o + r * outStride, _mm256_max_ps(acc[r], m8), count);
      });
}

// A whole plane of a 3 x 3 kernel at width stride 2 and height stride kSH
// in blocks of four output rows, then the last one to three.
template <int kSH>
void DirectPlanePairs3x3(const DirectPlane& p, const __m256* w9) {
  PairEdges edges;
  FormPairEdges(p, &edges);
  constexpr int kRows = 4;
  int32_t oy = 0;
  for (; oy + kRows <= p.outH; oy += kRows) {
    const int32_t iy0 = oy * kSH - p.pH;
    if (iy0 >= 0 && iy0 + (kRows - 1) * kSH + 3 <= p.inH)
      DirectRowBlock3x3Pairs<kSH, kRows, false>(p, oy, w9, edges);
    else
      DirectRowBlock3x3Pairs<kSH, kRows, true>(p, oy, w9, edges);
  }
  switch (p.outH - oy) {
    case 3: DirectRowBlock3x3Pairs<kSH, 3, true>(p, oy, w9, edges); break;
    case 2: DirectRowBlock3x3Pairs<kSH, 2, true>(p, oy, w9, edges); break;
    case 1: DirectRowBlock3x3Pairs<kSH, 1, true>(p, oy, w9, edges); break;
    default: break;
  }
}

// A whole plane of a 3 x 3 kernel at height stride kSH in blocks of four
// output rows, then the last one to three.
template <int kStrideW, int kSH>
void DirectPlaneBlocks3x3(const DirectPlane& p, const __m256* w9, const RowBlockEdges& edges) {
  constexpr int kRows = 4;
  auto inside = [&](int32_t oy, int rows) {
    const int32_t iy0 = oy * kSH - p.pH;
    return iy0 >= 0 && iy0 + (rows - 1) * kSH + 3 <= p.inH;
  };
  int32_t oy = 0;
  for (; oy + kRows <= p.outH; oy += kRows) {
    if (inside(oy, kRows))
      DirectRowBlock3x3<kStrideW, kSH, kRows, false>(p, oy, w9, edges);
    else
      DirectRowBlock3x3<kStrideW, kSH, kRows, true>(p, oy, w9, edges);
  }
  switch (p.outH - oy) {
    case 3: DirectRowBlock3x3<kStrideW, kSH, 3, true>(p, oy, w9, edges); break;
    case 2: DirectRowBlock3x3<kStrideW, kSH, 2, true>(p, oy, w9, edges); break;
    case 1: DirectRowBlock3x3<kStrideW, kSH, 1, true>(p, oy, w9, edges); break;
    default: break;
  }
}

// One plane: 3 x 3 kernels at height strides 1 and 2 in blocks of rows;
// any other kernel row by row, chunks four at a time while their loads stay
// inside the input row, one at a time (masked at the edges) otherwise. Every
// row walks the same columns, so the masks of its first edge chunks are
// formed once for the plane.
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

  // 3 x 3 kernels keep their nine taps in registers for the rows whose
  // window lies wholly inside the input.
  const bool taps3x3 = kKW == 3 && p.kH == 3;
  __m256 w9[9];
  for (int t = 0; t < 9; ++t) w9[t] = taps3x3 ? _mm256_broadcast_ss(p.wt + t) : _mm256_setzero_ps();

  // At height strides 1 and 2 a 3 x 3 plane goes wholly in blocks of four
  // rows, sharing their input rows: the blocks whose input rows lie inside
  // the input height read every one, those at the borders (and the last one
  // to three rows) leave out the rows outside it. The masks of the edge
  // chunks are formed once for the plane. At width stride 2 the chunks
  // inside the row take 16 input columns for 8 outputs (DirectPlanePairs3x3).
  if (taps3x3 && kStrideW == 2 && (p.sH == 1 || p.sH == 2)) {
    p.sH == 1 ? DirectPlanePairs3x3<1>(p, w9) : DirectPlanePairs3x3<2>(p, w9);
    return;
  }
  if (taps3x3 && (p.sH == 1 || p.sH == 2)) {
    RowBlockEdges blockEdges;
    FormRowBlockEdges<kStrideW>(p, &blockEdges);
    p.sH == 1 ? DirectPlaneBlocks3x3<kStrideW, 1>(p, w9, blockEdges)
              : DirectPlaneBlocks3x3<kStrideW, 2>(p, w9, blockEdges);
    return;
  }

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

}  // namespace

void DirectDepthwise(const JkConvRecord& r, int32_t plane) {
  DirectPlane p;
  const int32_t group = plane % r.groups;
  p.x = r.input + static_cast<intptr_t>(plane) * r.inputSpatialSize;
  p.wt = r.weights + static_cast<intptr_t>(group) * r.kernelSpatialSize;
  p.out = r.output + static_cast<intptr_t>(plane) * r.outputSpatialSize;
  p.beta = r.hasBias ? r.bias[group] : 0.0f;
  p.outputMin = r.outputMin;
  // Direct records are two-dimensional (see JkConvDirectLimitsHold).
  const Window w = DecodeWindow(r, false);
  p.inH = w.inH;
  p.inW = w.inW;
  p.outH = w.outH;
  p.outW = w.outW;
  p.kH = w.kH;
  p.kW = w.kW;
  p.sH = w.sH;
  // A width stride other than 1 or 2 breaks the record's stated limits; the
  // host never builds one, and the job computes it as width stride 1.
  p.sW = w.sW == 2 ? 2 : 1;
  p.pH = w.pH;
  p.pW = w.pW;
  // Three-wide kernels, the common case, get their taps unrolled.
  if (p.sW == 2)
    p.kW == 3 ? DirectPlaneRows<2, 3>(p) : DirectPlaneRows<2, 0>(p);
  else
    p.kW == 3 ? DirectPlaneRows<1, 3>(p) : DirectPlaneRows<1, 0>(p);
}

}  // namespace jk::conv
