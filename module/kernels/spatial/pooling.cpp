// Max and average pooling over 2-D and 3-D windows: MaxPool2DJob,
// AveragePool2DJob, MaxPool3DJob, AveragePool3DJob.
//
// One work index is one flat output index. Planes (batch x channels) are
// implied by the index range. A window is placed by its stride and leading
// pad and clipped to the input; the average divides by the number of input
// elements inside the window (padding never counts).
//
// Per output the window is visited slice by slice, row by row, left to right:
//   max:     m = -0x1.fffffep+127 (-3.4028235e38), then m = (m > x) ? m : x
//   average: s = +0.0, then s = s + x; result s * (1.0f / count)
// Empty windows: no valid slice or row gives NaN 0xFFC00000 (average) or
// -3.4028235e38 (max); valid rows but no valid column gives +0.0 (average) or
// -3.4028235e38 (max).
//
// Paths. Whole output rows of 3 x 3 windows with stride 2 (2-D geometry,
// eight or more inner outputs per row) go together: each input row's
// windows are formed once, row first ((x0 . x1) . x2 per output, 8 outputs
// at a time), and kept for the second output row that reads that input row,
// in blocks of up to 64 output rows walked row by row (each strip's kept
// row in a small buffer, not a register). The average adds those row
// results in order, exactly as the grouped path below; the maximum combines
// them in order, which keeps every bit of the element-by-element fold
// unless a window's first or second column holds a NaN: such runs are
// computed again by the row paths. The outputs of those rows outside the
// inner ones are computed as the row paths compute them (the left-padded
// group below as one more strip of 8 of this path, the others one by one).
// With strideWidth 1 or 2, the outputs of a run whose windows lie
// wholly inside the row are found once per run; when there are at least four
// of them they are computed in groups, one output per lane: 16 or 8 at a time
// (windows of 2 or 3 columns with each group's accumulator in a register),
// the last group of 8 moved back to end at the last of those outputs, or,
// with fewer than 8, as two overlapping groups of 4. When the first windows
// of such a run reach one or two columns left of the row (a left pad below
// the window width 2 or 3), its first 8 outputs form one group in which
// those columns enter each window row first as -inf (max) or +0.0 (average),
// which changes no result, and each average divides by its own count. Each
// lane visits its window in the order above (the average adds each window
// row first), so the maximum is exact and a group average does not depend on
// the group. The
// other outputs are computed one at a time: the average sums each row segment
// with 8-lane vectors (four accumulators from 32 elements on, one from 8),
// carrying the running sum from row to row, so its last bits may depend on
// where a batch ends; the maximum is exact on every path.
//
// The 2-D jobs run as 3-D jobs with one slice: one routine, driven by the
// combine step (MaxStep / AverageStep) and the record type.
#include <immintrin.h>

#include "jobkernels/records/spatial.h"
#include "math/float_limits.h"
#include "runtime/entry.h"

namespace jk::spatial {
namespace {

constexpr float kDefaultNaN = __builtin_bit_cast(float, 0xFFC00000u);  // the x86 default NaN

// Sizes of one pooling job; a 2-D record becomes a single-slice geometry.
struct PoolGeometry {
  const float* input;
  float* output;
  int32_t inputDepth, inputHeight, inputWidth;
  int32_t outputDepth, outputHeight, outputWidth;
  int32_t kernelDepth, kernelHeight, kernelWidth;
  int32_t strideDepth, strideHeight, strideWidth;
  int32_t padFront, padTop, padLeft;
};

inline PoolGeometry Geometry(const JkPool2DRecord& r) {
  return {r.input,       r.output,      1, r.inputHeight, r.inputWidth, 1, r.outputHeight, r.outputWidth,
          1,             r.kernelHeight, r.kernelWidth, 1, r.strideHeight, r.strideWidth, 0, r.padTop,
          r.padLeft};
}

inline PoolGeometry Geometry(const JkPool3DRecord& r) {
  return {r.input,        r.output,       r.inputDepth,   r.inputHeight, r.inputWidth,  r.outputDepth,
          r.outputHeight, r.outputWidth,  r.kernelDepth,  r.kernelHeight, r.kernelWidth, r.strideDepth,
          r.strideHeight, r.strideWidth,  r.padFront,     r.padTop,      r.padLeft};
}

// ---- lanes: one output per lane --------------------------------------------

// 8 outputs. A stride-2 load leaves the outputs in lane order
// {0, 1, 4, 5, 2, 3, 6, 7}; every step is lane-wise, so Store puts them back.
struct Lanes8 {
  using V = __m256;
  static constexpr int kCount = 8;
  static V Set(float x) { return _mm256_set1_ps(x); }
  static V Load1(const float* p) { return _mm256_loadu_ps(p); }
  // p[0], p[2], ..., p[14]. The second load starts at p + 7 so that nothing
  // past p[14] is read.
  static V Load2(const float* p) {
    return _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 7), _MM_SHUFFLE(3, 1, 2, 0));
  }
  // Columns 0 and 1 of a stride-2 window pair: p[0], p[2], ..., p[14] and
  // p[1], p[3], ..., p[15] from the same two loads, in Load2's lane order.
  static void Load2Pair(const float* p, V& even, V& odd) {
    const V a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static V Max(V m, V x) { return _mm256_max_ps(m, x); }  // (m > x) ? m : x per lane
  static V Add(V s, V x) { return _mm256_add_ps(s, x); }
  static V Mul(V s, V r) { return _mm256_mul_ps(s, r); }
  static void Store1(float* out, V v) { _mm256_storeu_ps(out, v); }
  static void Store2(float* out, V v) {
    _mm256_storeu_ps(out, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0))));
  }
};

// 4 outputs: one 4-lane load (stride 1) or every second lane of two loads
// (stride 2).
struct Lanes4 {
  using V = __m128;
  static constexpr int kCount = 4;
  static V Set(float x) { return _mm_set1_ps(x); }
  static V Load1(const float* p) { return _mm_loadu_ps(p); }
  // p[0], p[2], p[4], p[6]; the second load starts at p + 3.
  static V Load2(const float* p) {
    return _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 3), _MM_SHUFFLE(3, 1, 2, 0));
  }
  static void Load2Pair(const float* p, V& even, V& odd) {
    const V a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static V Max(V m, V x) { return _mm_max_ps(m, x); }
  static V Add(V s, V x) { return _mm_add_ps(s, x); }
  static V Mul(V s, V r) { return _mm_mul_ps(s, r); }
  static void Store1(float* out, V v) { _mm_storeu_ps(out, v); }
  static void Store2(float* out, V v) { _mm_storeu_ps(out, v); }
};

inline float HorizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline float HorizontalMax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}

// ---- combine steps (the member table of the family) -------------------------

struct MaxStep {
  static constexpr float kInitial = kMostNegativeF32;
  // Combining a window row's maximum instead of its elements one by one
  // keeps every result unless the window holds a NaN (which resets the
  // running value wherever it lies).
  static constexpr bool kChecksNaN = true;
  // Stands for a column left of the row at the start of a window row:
  // (m > -inf) ? m : -inf keeps every m but NaN, which the next (real)
  // element drops anyway, so the result is unchanged.
  static constexpr float kLeftPad = -__builtin_inff();
  static constexpr float kEmptyOuter = kMostNegativeF32;
  static constexpr float kEmptyColumns = kMostNegativeF32;
  static float Combine(float m, float x) { return m > x ? m : x; }
  template <class L>
  static typename L::V Combine(typename L::V m, typename L::V x) { return L::Max(m, x); }
  static float Finish(float m, int32_t) { return m; }
  template <class L>
  static typename L::V Finish(typename L::V m, float) { return m; }
  // One window row of a group of outputs, x[0..width) per lane, in order.
  template <class L, int kMax>
  static typename L::V GroupRow(typename L::V m, const typename L::V* x, int32_t width) {
    for (int32_t kx = 0; kx < width && kx < kMax; ++kx) m = L::Max(m, x[kx]);
    return m;
  }

  // Folds p[0..n) into m in order. Long segments run 8 lanes, one strided
  // subsequence per lane. That regrouping is exact unless the segment holds a
  // NaN (which resets the running value) or its maximum is zero (where +0.0
  // and -0.0 tie and the later one wins); those segments are folded again one
  // element at a time.
  static float Row(float m, const float* p, int32_t n) {
    int32_t i = 0;
    if (n >= 16) {
      __m256 lanes = _mm256_loadu_ps(p);
      __m256 unordered = _mm256_cmp_ps(lanes, lanes, _CMP_UNORD_Q);
      for (i = 8; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(p + i);
        lanes = _mm256_max_ps(lanes, x);
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
      }
      float top = HorizontalMax(lanes);
      bool nan = _mm256_movemask_ps(unordered) != 0;
      for (int32_t j = i; j < n; ++j) {
        nan |= p[j] != p[j];
        top = top > p[j] ? top : p[j];
      }
      if (!nan && top != 0.0f) return m > top ? m : top;
      i = 0;
    }
    for (; i < n; ++i) m = m > p[i] ? m : p[i];
    return m;
  }
};

struct AverageStep {
  static constexpr float kInitial = 0.0f;
  static constexpr bool kChecksNaN = false;
  // Adds nothing: a sum from +0.0 is never -0.0, so s + 0.0 = s.
  static constexpr float kLeftPad = 0.0f;
  static constexpr float kEmptyOuter = kDefaultNaN;
  static constexpr float kEmptyColumns = 0.0f;
  static float Combine(float s, float x) { return s + x; }
  template <class L>
  static typename L::V Combine(typename L::V s, typename L::V x) { return L::Add(s, x); }
  static float Finish(float s, int32_t count) { return s * (1.0f / static_cast<float>(count)); }
  template <class L>
  static typename L::V Finish(typename L::V s, float reciprocal) { return L::Mul(s, L::Set(reciprocal)); }
  // One window row of a group: the row is summed first and then added, so
  // that the running sum is not one long chain of dependent additions.
  template <class L, int kMax>
  static typename L::V GroupRow(typename L::V s, const typename L::V* x, int32_t width) {
    typename L::V row = x[0];
    for (int32_t kx = 1; kx < width && kx < kMax; ++kx) row = L::Add(row, x[kx]);
    return L::Add(s, row);
  }

  // Adds p[0..n) to s: four 8-lane accumulators while 32 or more elements
  // remain, then one while 8 or more remain, then single elements.
  static float Row(float s, const float* p, int32_t n) {
    int32_t i = 0;
    if (n >= 8) {
      __m256 acc = _mm256_setzero_ps();
      if (n >= 32) {
        __m256 a1 = acc, a2 = acc, a3 = acc;
        for (; i + 32 <= n; i += 32) {
          acc = _mm256_add_ps(acc, _mm256_loadu_ps(p + i));
          a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
          a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
          a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
        }
        acc = _mm256_add_ps(_mm256_add_ps(acc, a1), _mm256_add_ps(a2, a3));
      }
      for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(p + i));
      s += HorizontalSum(acc);
    }
    for (; i < n; ++i) s += p[i];
    return s;
  }
};

// ---- one run of outputs inside one output row -------------------------------

// The valid slices x rows of the window of one output row.
struct OuterWindow {
  const float* first;  // first valid row, at column 0
  int32_t slices;
  int32_t rows;
  int64_t sliceStep;   // elements between slices
  int32_t rowStep;     // elements between rows (inputWidth)
};

// kGroups x L::kCount adjacent outputs whose windows lie wholly inside the
// row, starting at column wStart; stride is 1 or 2. kWidth > 0 fixes the
// kernel width at compile time (the common small windows); 0 takes it from
// kernelWidth. Two groups side by side share the loop over the window rows
// and give the processor two independent chains.
template <class Step, class L, int kStride, int kWidth, int kGroups>
inline void PoolGroup(const OuterWindow& w, int32_t wStart, int32_t kernelWidth, float reciprocal, float* out) {
  using V = typename L::V;
  constexpr int kChunk = kWidth > 0 ? kWidth : 4;
  constexpr int kSpan = L::kCount * kStride;  // input columns between groups
  V acc[kGroups];
  for (int g = 0; g < kGroups; ++g) acc[g] = L::Set(Step::kInitial);
  const float* slice = w.first + wStart;
  for (int32_t d = 0; d < w.slices; ++d, slice += w.sliceStep) {
    const float* row = slice;
    for (int32_t h = 0; h < w.rows; ++h, row += w.rowStep) {
      const int32_t width = kWidth > 0 ? kWidth : kernelWidth;
      for (int32_t kx = 0; kx < width; kx += kChunk) {
        const int32_t m = width - kx < kChunk ? width - kx : kChunk;
        for (int g = 0; g < kGroups; ++g) {
          const float* p = row + kx + g * kSpan;
          V x[kChunk];
          for (int32_t j = 0; j < m && j < kChunk;) {
            if (kStride == 2 && j + 1 < m && j + 1 < kChunk) {
              L::Load2Pair(p + j, x[j], x[j + 1]);
              j += 2;
            } else {
              x[j] = kStride == 1 ? L::Load1(p + j) : L::Load2(p + j);
              ++j;
            }
          }
          acc[g] = Step::template GroupRow<L, kChunk>(acc[g], x, m);
        }
      }
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    const V v = Step::template Finish<L>(acc[g], reciprocal);
    if (kStride == 1) {
      L::Store1(out + g * L::kCount, v);
    } else {
      L::Store2(out + g * L::kCount, v);
    }
  }
}

// The fixed-width windows (2 or 3 columns) of 8 * kGroups adjacent outputs,
// each group's accumulator held in its own register: per window row the
// columns are loaded (every second lane of two loads for stride 2) and
// combined in order.
template <class Step, int kStride, int kWidth>
inline __m256 WindowRow8(__m256 acc, const float* p) {
  __m256 x[3];
  if (kStride == 1) {
    x[0] = Lanes8::Load1(p);
    x[1] = Lanes8::Load1(p + 1);
    if (kWidth == 3) x[2] = Lanes8::Load1(p + 2);
  } else if (kWidth == 3) {
    // Columns 1 and 2 from the same two loads, one column to the right.
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    const __m256 c = _mm256_loadu_ps(p + 1), d = _mm256_loadu_ps(p + 9);
    x[0] = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    x[1] = _mm256_shuffle_ps(c, d, _MM_SHUFFLE(2, 0, 2, 0));
    x[2] = _mm256_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 3, 1));
  } else {
    Lanes8::Load2Pair(p, x[0], x[1]);
  }
  return Step::template GroupRow<Lanes8, kWidth>(acc, x, kWidth);
}

template <class Step, int kStride, int kWidth, int kGroups>
inline void PoolGroupFixed(const OuterWindow& w, const float* first, float reciprocal, float* out) {
  constexpr int kSpan = 8 * kStride;
  __m256 a0 = Lanes8::Set(Step::kInitial), a1 = a0;
  const float* slice = first;
  for (int32_t d = 0; d < w.slices; ++d, slice += w.sliceStep) {
    const float* row = slice;
    for (int32_t h = 0; h < w.rows; ++h, row += w.rowStep) {
      a0 = WindowRow8<Step, kStride, kWidth>(a0, row);
      if (kGroups == 2) a1 = WindowRow8<Step, kStride, kWidth>(a1, row + kSpan);
    }
  }
  auto store = [](float* o, __m256 v) {
    if (kStride == 1) {
      Lanes8::Store1(o, v);
    } else {
      Lanes8::Store2(o, v);
    }
  };
  store(out, Step::template Finish<Lanes8>(a0, reciprocal));
  if (kGroups == 2) store(out + 8, Step::template Finish<Lanes8>(a1, reciprocal));
}

// row[c .. c + 8) where the columns below 0 lie left of the row: those lanes
// are not read and take `pad`.
inline __m256 LoadLeft(const float* row, int32_t c, __m256 pad) {
  const __m256i column = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(c));
  const __m256i inside = _mm256_cmpgt_epi32(column, _mm256_set1_epi32(-1));
  const float* at = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(row) + static_cast<intptr_t>(c) * 4);
  return _mm256_blendv_ps(pad, _mm256_maskload_ps(at, inside), _mm256_castsi256_ps(inside));
}

// Outputs 0..7 of a run whose first windows start left of the row, at column
// `firstStart` (-kWidth < firstStart < 0), and whose eighth window ends
// inside it: the columns left of the row enter each window row as the step's
// pad value before its first real column, which leaves the maximum exact and
// the sum unchanged; each average divides by its own count.
template <class Step, int kStride, int kWidth>
void PoolGroupLeft(const OuterWindow& w, int32_t firstStart, int32_t outer, float* out) {
  const __m256 pad = _mm256_set1_ps(Step::kLeftPad);
  __m256 acc = Lanes8::Set(Step::kInitial);
  const float* slice = w.first;
  for (int32_t d = 0; d < w.slices; ++d, slice += w.sliceStep) {
    const float* row = slice;
    for (int32_t h = 0; h < w.rows; ++h, row += w.rowStep) {
      __m256 x[3];
      if (kStride == 1) {
        x[0] = LoadLeft(row, firstStart, pad);
        x[1] = LoadLeft(row, firstStart + 1, pad);
        if (kWidth == 3) x[2] = LoadLeft(row, firstStart + 2, pad);
      } else {
        // firstStart >= -2: the second half and the third column are inside.
        const __m256 a = LoadLeft(row, firstStart, pad), b = _mm256_loadu_ps(row + firstStart + 8);
        x[0] = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        x[1] = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        if (kWidth == 3) x[2] = Lanes8::Load2(row + firstStart + 2);
      }
      acc = Step::template GroupRow<Lanes8, kWidth>(acc, x, kWidth);
    }
  }
  if (kStride == 2) acc = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(acc), _MM_SHUFFLE(3, 1, 2, 0)));
  if (Step::kLeftPad == 0.0f) {
    alignas(32) float reciprocal[8];
    for (int32_t i = 0; i < 8; ++i) {
      const int32_t left = firstStart + i * kStride;
      const int32_t cols = left < 0 ? kWidth + left : kWidth;
      reciprocal[i] = 1.0f / static_cast<float>(cols * outer);
    }
    acc = _mm256_mul_ps(acc, _mm256_load_ps(reciprocal));
  }
  _mm256_storeu_ps(out, acc);
}

// One block of kBlock (16, 8 or 4) adjacent outputs whose windows lie wholly
// inside the row, the first window starting at column `start`: the
// fixed-width groups (kWidth 2 or 3) or the general ones, 16 as two groups
// of 8 side by side, 4 in 4-lane vectors.
template <class Step, int kStride, int kWidth, int kBlock>
inline void PoolBlock(const OuterWindow& w, int32_t start, int32_t kernelWidth, float reciprocal, float* out) {
  if constexpr (kBlock == 4) {
    PoolGroup<Step, Lanes4, kStride, kWidth, 1>(w, start, kernelWidth, reciprocal, out);
  } else if constexpr (kWidth > 0) {
    PoolGroupFixed<Step, kStride, kWidth, kBlock / 8>(w, w.first + start, reciprocal, out);
  } else {
    PoolGroup<Step, Lanes8, kStride, kWidth, kBlock / 8>(w, start, kernelWidth, reciprocal, out);
  }
}

// `count` >= 4 adjacent outputs whose windows lie wholly inside the row, the
// first window starting at column `start`: blocks of 16 while 16 remain,
// then blocks of 8, the last one moved back to end at the last output (the
// outputs it computes again get the same values); fewer than 8 outputs as
// blocks of 4 the same way.
template <class Step, int kStride, int kWidth>
void PoolInterior(const OuterWindow& w, int32_t start, int32_t count, int32_t kernelWidth, float reciprocal,
                  float* out) {
  const int32_t block = count >= 8 ? 8 : 4;
  int32_t j = 0;
  if (block == 8)
    for (; j + 16 <= count; j += 16)
      PoolBlock<Step, kStride, kWidth, 16>(w, start + j * kStride, kernelWidth, reciprocal, out + j);
  for (; j < count; j += block) {
    const int32_t at = j + block <= count ? j : count - block;
    if (block == 8) {
      PoolBlock<Step, kStride, kWidth, 8>(w, start + at * kStride, kernelWidth, reciprocal, out + at);
    } else {
      PoolBlock<Step, kStride, kWidth, 4>(w, start + at * kStride, kernelWidth, reciprocal, out + at);
    }
  }
}

template <class Step, int kStride>
void PoolInteriorAnyWidth(const OuterWindow& w, int32_t start, int32_t count, int32_t kernelWidth,
                          float reciprocal, float* out) {
  switch (kernelWidth) {
    case 2: return PoolInterior<Step, kStride, 2>(w, start, count, kernelWidth, reciprocal, out);
    case 3: return PoolInterior<Step, kStride, 3>(w, start, count, kernelWidth, reciprocal, out);
    default: return PoolInterior<Step, kStride, 0>(w, start, count, kernelWidth, reciprocal, out);
  }
}

// The outputs [lo, hi) of a run of n outputs, the first window starting at
// column firstStart, whose windows lie wholly inside the row and which are
// computed in groups: at least four of them, stride 1 or 2. lo = hi = n
// when there are none.
struct InnerRange {
  int32_t lo, hi;
};

inline InnerRange Inner(int32_t firstStart, int32_t n, int32_t stride, int32_t kernelWidth, int64_t inputWidth) {
  if ((stride == 1 || stride == 2) && n >= 4) {
    const int shift = stride - 1;  // division by the stride, 1 or 2
    const int64_t first = firstStart >= 0 ? 0 : (-static_cast<int64_t>(firstStart) + shift) >> shift;
    const int64_t room = inputWidth - kernelWidth - firstStart;
    int64_t last = room < 0 ? 0 : (room >> shift) + 1;
    if (last > n) last = n;
    if (last - first >= 4) return {static_cast<int32_t>(first), static_cast<int32_t>(last)};
  }
  return {n, n};
}

// Outputs [ow, ow + n) of output row (plane, od, oh); `plane` is the input
// plane. With `innerDone` the caller has computed the inner outputs
// (Inner()) and the run writes only the others.
template <class Step>
void PoolRun(const PoolGeometry& g, const float* plane, int32_t od, int32_t oh, int32_t ow, int32_t n,
             float* out, bool innerDone = false) {
  const int32_t dStart = od * g.strideDepth - g.padFront;
  const int32_t d0 = dStart > 0 ? dStart : 0;
  const int32_t d1 = dStart + g.kernelDepth < g.inputDepth ? dStart + g.kernelDepth : g.inputDepth;
  const int32_t hStart = oh * g.strideHeight - g.padTop;
  const int32_t h0 = hStart > 0 ? hStart : 0;
  const int32_t h1 = hStart + g.kernelHeight < g.inputHeight ? hStart + g.kernelHeight : g.inputHeight;
  if (d1 - d0 <= 0 || h1 - h0 <= 0) {
    for (int32_t i = 0; i < n; ++i) out[i] = Step::kEmptyOuter;
    return;
  }
  const int64_t sliceStep = static_cast<int64_t>(g.inputHeight) * g.inputWidth;
  const OuterWindow w{plane + d0 * sliceStep + static_cast<int64_t>(h0) * g.inputWidth, d1 - d0, h1 - h0,
                      sliceStep, g.inputWidth};
  const int32_t outer = w.slices * w.rows;
  const int32_t kernelWidth = g.kernelWidth;
  const int32_t stride = g.strideWidth;
  const int64_t inputWidth = g.inputWidth;
  const int32_t firstStart = ow * stride - g.padLeft;

  // The outputs [lo, hi) of the run whose windows lie wholly inside the row
  // are computed in groups when there are at least four of them (stride 1
  // or 2); every other output one at a time.
  const InnerRange inner = Inner(firstStart, n, stride, kernelWidth, inputWidth);
  int32_t lo = inner.lo, hi = inner.hi;

  // One output: clip its columns to the row.
  auto single = [&](int32_t i) __attribute__((always_inline)) {
    const int32_t wStart = firstStart + i * stride;
    const int32_t c0 = wStart > 0 ? wStart : 0;
    const int64_t wEnd = static_cast<int64_t>(wStart) + kernelWidth;
    const int32_t c1 = static_cast<int32_t>(wEnd < inputWidth ? wEnd : inputWidth);
    const int32_t cols = c1 - c0;
    if (cols <= 0) {
      out[i] = Step::kEmptyColumns;
      return;
    }
    float acc = Step::kInitial;
    const float* slice = w.first + c0;
    for (int32_t d = 0; d < w.slices; ++d, slice += w.sliceStep) {
      const float* row = slice;
      for (int32_t h = 0; h < w.rows; ++h, row += w.rowStep) acc = Step::Row(acc, row, cols);
    }
    out[i] = Step::Finish(acc, cols * outer);
  };
  int32_t singlesEnd = lo;
  // Outputs whose windows start left of the row, with at least eight
  // windows from the first one to the last inner one: one group with the
  // left columns padded, then the inner outputs from the ninth on (or the
  // last eight inner ones).
  if (lo < hi && hi - lo >= 8 && firstStart < 0 && firstStart > -kernelWidth && kernelWidth <= 3 &&
      kernelWidth >= 2) {
    const int32_t from = hi - 8 >= 8 ? 8 : hi - 8;  // >= lo
    if (stride == 1) {
      if (kernelWidth == 2) {
        PoolGroupLeft<Step, 1, 2>(w, firstStart, outer, out);
      } else {
        PoolGroupLeft<Step, 1, 3>(w, firstStart, outer, out);
      }
    } else {
      if (kernelWidth == 2) {
        PoolGroupLeft<Step, 2, 2>(w, firstStart, outer, out);
      } else {
        PoolGroupLeft<Step, 2, 3>(w, firstStart, outer, out);
      }
    }
    singlesEnd = 0;
    lo = from;
  }
  for (int32_t i = 0; i < singlesEnd; ++i) single(i);
  if (lo < hi && !innerDone) {
    // Every window of a group holds outer x kernelWidth elements.
    const float reciprocal = 1.0f / static_cast<float>(static_cast<int64_t>(outer) * kernelWidth);
    const int32_t start = firstStart + lo * stride;
    if (stride == 1) {
      PoolInteriorAnyWidth<Step, 1>(w, start, hi - lo, kernelWidth, reciprocal, out + lo);
    } else {
      PoolInteriorAnyWidth<Step, 2>(w, start, hi - lo, kernelWidth, reciprocal, out + lo);
    }
  }
  for (int32_t i = hi; i < n; ++i) single(i);
}

// ---- 3 x 3 windows with stride 2, whole output rows -------------------------

// The windows of 8 adjacent outputs in one input row, p[0 .. 17): per output
// j the row's columns p[2j], p[2j + 1], p[2j + 2] combined in order,
// (x0 . x1) . x2, in Load2's lane order. The pairs x0 . x1 come from the row
// combined with itself one column over (p[k] . p[k + 1], the even k kept);
// x2 from the odd lanes of the shifted loads. When the step checks for NaNs,
// `unordered` takes up every NaN in p[0 .. 16), the columns x0 and x1.
template <class Step>
inline __m256 WindowRow3S2(const float* p, __m256& unordered) {
  __m256 a = _mm256_loadu_ps(p), a1 = _mm256_loadu_ps(p + 1);
  __m256 b = _mm256_loadu_ps(p + 8), b1 = _mm256_loadu_ps(p + 9);
  // Each load feeds two instructions: held in registers, so that the
  // compiler does not fold it into both and load it twice.
  asm("" : "+x"(a), "+x"(a1), "+x"(b), "+x"(b1));
  const __m256 pairs = _mm256_shuffle_ps(Step::template Combine<Lanes8>(a, a1), Step::template Combine<Lanes8>(b, b1),
                                         _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 third = _mm256_shuffle_ps(a1, b1, _MM_SHUFFLE(3, 1, 3, 1));
  if (Step::kChecksNaN) unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
  return Step::template Combine<Lanes8>(pairs, third);
}

// WindowRow3S2 for the first 8 outputs of a row whose first window starts
// at column firstStart (-3 < firstStart < 0); p points at that column. The
// columns left of the row are not read and enter as the step's pad value
// (-inf or +0.0), as in PoolGroupLeft.
template <class Step>
inline __m256 WindowRow3S2Left(const float* p, int32_t firstStart, __m256& unordered) {
  const float* row = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(p) - static_cast<intptr_t>(firstStart) * 4);
  const __m256 pad = _mm256_set1_ps(Step::kLeftPad);
  const __m256 a = LoadLeft(row, firstStart, pad), a1 = LoadLeft(row, firstStart + 1, pad);
  const __m256 b = _mm256_loadu_ps(row + firstStart + 8), b1 = _mm256_loadu_ps(row + firstStart + 9);
  const __m256 pairs = _mm256_shuffle_ps(Step::template Combine<Lanes8>(a, a1), Step::template Combine<Lanes8>(b, b1),
                                         _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 third = _mm256_shuffle_ps(a1, b1, _MM_SHUFFLE(3, 1, 3, 1));
  if (Step::kChecksNaN) unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
  return Step::template Combine<Lanes8>(pairs, third);
}

// The inner outputs of `strips` strips of 8 outputs, strip k starting at
// output strip[k], over the output rows [0, rows) of a block of
// PoolRows3S2 (input row hFirst + 2 r starts the window of output row r).
// Strip k reads input row h from base + h * inputWidth + 2 * strip[k]; `out`
// is output row 0. Each strip's last window row is kept in kept[k] for the
// next output row, which reads it as its first: the strips of an output row
// are one loop whose accumulators live only for one strip, so nothing is
// spilled however many strips there are. With kLeft, strip 0 holds the
// first 8 outputs of the row, its first windows reaching left of the row
// (WindowRow3S2Left); an average divides them by leftReciprocal[valid rows],
// each lane by its own count.
template <class Step, bool kLeft>
void PoolTile3S2(const float* base, int64_t inputWidth, int32_t inputHeight, int32_t hFirst, int32_t rows,
                 const int32_t* strip, int32_t strips, __m256* kept, const float* reciprocal, float* out,
                 int32_t outputWidth, int32_t firstStart, const __m256* leftReciprocal, __m256& unordered) {
  const __m256 initial = _mm256_set1_ps(Step::kInitial);
  __m256 nan = unordered;
  int32_t keptRow = -1;
  float* o = out;
  for (int32_t r = 0, hStart = hFirst; r < rows; ++r, hStart += 2, o += outputWidth) {
    const int32_t h0 = hStart > 0 ? hStart : 0;
    const int32_t h1 = hStart + 3 < inputHeight ? hStart + 3 : inputHeight;
    if (h1 <= h0) continue;
    const float rcp = reciprocal[h1 - h0];
    if (h0 == keptRow && h1 - h0 == 3) {
      // Rows h0 (kept), h0 + 1, h0 + 2.
      const float* r1 = base + (h0 + 1) * inputWidth;
      const float* r2 = r1 + inputWidth;
      int32_t k = 0;
      if (kLeft) {
        const __m256 x1 = WindowRow3S2Left<Step>(r1, firstStart, nan);
        const __m256 x2 = WindowRow3S2Left<Step>(r2, firstStart, nan);
        __m256 acc = Step::template Combine<Lanes8>(initial, kept[0]);
        acc = Step::template Combine<Lanes8>(acc, x1);
        acc = Step::template Combine<Lanes8>(acc, x2);
        kept[0] = x2;
        Lanes8::Store2(o + strip[0], Step::kLeftPad == 0.0f ? _mm256_mul_ps(acc, leftReciprocal[3])
                                                            : Step::template Finish<Lanes8>(acc, rcp));
        k = 1;
      }
      auto strip8 = [&](const float* p1, const float* p2, __m256* keep, float* to) __attribute__((always_inline)) {
        const __m256 x1 = WindowRow3S2<Step>(p1, nan);
        const __m256 x2 = WindowRow3S2<Step>(p2, nan);
        __m256 acc = Step::template Combine<Lanes8>(initial, *keep);
        acc = Step::template Combine<Lanes8>(acc, x1);
        acc = Step::template Combine<Lanes8>(acc, x2);
        *keep = x2;
        Lanes8::Store2(to, Step::template Finish<Lanes8>(acc, rcp));
      };
      if (k < strips) {
        // Strips k .. strips - 2 lie 8 outputs apart; the last one may have
        // been moved back.
        const int32_t at = strip[k];
        const float* p1 = r1 + 2 * at;
        const float* p2 = r2 + 2 * at;
        float* to = o + at;
        for (__m256 *keep = kept + k, *last = kept + strips - 1; keep < last; ++keep, p1 += 16, p2 += 16, to += 8)
          strip8(p1, p2, keep, to);
        const int32_t end = strip[strips - 1];
        strip8(r1 + 2 * end, r2 + 2 * end, kept + strips - 1, o + end);
      }
    } else {
      for (int32_t k = 0; k < strips; ++k) {
        const bool left = kLeft && k == 0;
        __m256 acc = initial, x = initial;
        for (int32_t h = h0; h < h1; ++h) {
          x = h == keptRow ? kept[k]
              : left       ? WindowRow3S2Left<Step>(base + h * inputWidth, firstStart, nan)
                           : WindowRow3S2<Step>(base + h * inputWidth + 2 * strip[k], nan);
          acc = Step::template Combine<Lanes8>(acc, x);
        }
        kept[k] = x;
        Lanes8::Store2(o + strip[k], left && Step::kLeftPad == 0.0f ? _mm256_mul_ps(acc, leftReciprocal[h1 - h0])
                                                                    : Step::template Finish<Lanes8>(acc, rcp));
      }
    }
    keptRow = h1 - 1;
  }
  unordered = nan;
}

// Whole output rows [oh0, oh0 + rows) of one plane for 3 x 3 windows with
// stride 2 on both axes; `out` is output row oh0. An input row serves two
// output rows: its windows are formed once, in strips of 8 outputs, and kept
// for the next output row. Every output combines its window rows in order,
// each row's columns first, so that an average keeps the grouped order of
// PoolRun (its outputs outside [lo, hi) are computed here the way PoolRun
// computes them: the left-padded group as one more strip, the others one
// by one); a maximum is regrouped from m . x0 . x1 . x2 to
// m . (x0 . x1 . x2), which keeps every bit unless the window holds a NaN
// (a NaN resets the running value wherever it lies). When a NaN is met the
// function returns false and the caller computes the rows again with
// PoolRun. [lo, hi) are the inner outputs (Inner()), hi - lo >= 8.
template <class Step>
bool PoolRows3S2(const PoolGeometry& g, const float* plane, int32_t oh0, int32_t rows, int32_t lo, int32_t hi,
                 float* out) {
  constexpr int32_t kTile = 64;       // strips per pass over the rows
  constexpr int32_t kBlockRows = 64;  // output rows per block
  const int32_t inputWidth = g.inputWidth, inputHeight = g.inputHeight, n = g.outputWidth;
  const int32_t firstStart = -g.padLeft;
  const int32_t firstColumn = firstStart + 2 * lo;  // >= 0
  // PoolRun computes the outputs left of lo as one group (PoolGroupLeft)
  // when 8 inner windows follow and the first window reaches 1 or 2 columns
  // left of the row. Here they join the first tile as one more strip, the
  // same group (output 0 in lane 0), its averages divided by their own
  // counts; otherwise they are single outputs.
  const bool leftStrip = firstStart < 0 && firstStart > -3;
  __m256 leftReciprocal[4];
  for (int32_t r = 1; r <= 3; ++r) {
    alignas(32) float v[8];
    for (int32_t i = 0; i < 8; ++i) v[i] = 1.0f / static_cast<float>(static_cast<int64_t>(r) * 3);
    v[0] = 1.0f / static_cast<float>((3 + firstStart) * r);
    leftReciprocal[r] = _mm256_load_ps(v);
  }
  leftReciprocal[0] = leftReciprocal[1];
  float reciprocal[4] = {0.0f};
  for (int32_t r = 1; r <= 3; ++r) reciprocal[r] = 1.0f / static_cast<float>(static_cast<int64_t>(r) * 3);
  __m256 unordered = _mm256_setzero_ps();
  const int32_t hTop = oh0 * 2 - g.padTop;

  // The outputs of output row o outside [lo, hi), valid input rows [h0, h1).
  auto edges = [&](float* o, int32_t h0, int32_t h1) __attribute__((always_inline)) {
    const float* first = plane + static_cast<int64_t>(h0) * inputWidth;
    const int32_t outer = h1 - h0;
    const int64_t rowsEnd = static_cast<int64_t>(outer) * inputWidth;
    auto edge = [&](int32_t i) __attribute__((always_inline)) {
      const int32_t wStart = firstStart + 2 * i;
      const int32_t c0 = wStart > 0 ? wStart : 0;
      const int64_t wEnd = static_cast<int64_t>(wStart) + 3;
      const int32_t cols = static_cast<int32_t>(wEnd < inputWidth ? wEnd : inputWidth) - c0;
      if (cols <= 0) {
        o[i] = Step::kEmptyColumns;
        return;
      }
      // PoolRun's single output.
      float acc = Step::kInitial;
      for (const float* row = first + c0; row < first + c0 + rowsEnd; row += inputWidth)
        acc = Step::Row(acc, row, cols);
      o[i] = Step::Finish(acc, cols * outer);
    };
    if (!leftStrip)
      for (int32_t i = 0; i < lo; ++i) edge(i);
    for (int32_t i = hi; i < n; ++i) edge(i);
  };

  // Blocks of output rows: first the inner outputs in tiles of up to kTile
  // strips, the last strip moved back to end at hi, then (from the cache)
  // the outputs outside [lo, hi) and the rows with no valid input row. The
  // first output row of a block forms all its window rows; the others take
  // the first from the row before, so the blocks are long.
  const int32_t strip0 = leftStrip ? 0 : lo;  // the first output of strip 0
  const int32_t strips = (hi - strip0 + 7) / 8;
  const float* base = plane + firstColumn - 2 * lo;
  __m256 kept[kTile];
  for (int32_t b0 = 0; b0 < rows; b0 += kBlockRows) {
    const int32_t block = rows - b0 < kBlockRows ? rows - b0 : kBlockRows;
    const int32_t hFirst = hTop + 2 * b0;
    float* const blockOut = out + static_cast<int64_t>(b0) * n;
    for (int32_t s0 = 0; s0 < strips; s0 += kTile) {
      int32_t at[kTile];
      const int32_t tile = strips - s0 < kTile ? strips - s0 : kTile;
      for (int32_t k = 0; k < tile; ++k) at[k] = strip0 + 8 * (s0 + k) < hi - 8 ? strip0 + 8 * (s0 + k) : hi - 8;
      if (leftStrip && s0 == 0) {
        PoolTile3S2<Step, true>(base, inputWidth, inputHeight, hFirst, block, at, tile, kept, reciprocal, blockOut, n,
                                firstStart, leftReciprocal, unordered);
      } else {
        PoolTile3S2<Step, false>(base, inputWidth, inputHeight, hFirst, block, at, tile, kept, reciprocal, blockOut, n,
                                 firstStart, leftReciprocal, unordered);
      }
    }
    float* o = blockOut;
    for (int32_t r = 0, hStart = hFirst; r < block; ++r, hStart += 2, o += n) {
      const int32_t h0 = hStart > 0 ? hStart : 0;
      const int32_t h1 = hStart + 3 < inputHeight ? hStart + 3 : inputHeight;
      if (h1 > h0) {
        edges(o, h0, h1);
      } else {
        for (int32_t i = 0; i < n; ++i) o[i] = Step::kEmptyOuter;
      }
    }
  }
  return !Step::kChecksNaN || _mm256_movemask_ps(unordered) == 0;
}

// Whole output rows [oh, oh + rows) of one plane (2-D geometry): 3 x 3
// windows with stride 2 and 8 or more inner outputs per row take
// PoolRows3S2 (PoolRun when it meets a NaN); the others run row by row.
template <class Step>
void PoolRows(const PoolGeometry& g, const float* plane, int32_t oh, int32_t rows, float* out) {
  const int32_t n = g.outputWidth;
  const InnerRange inner = Inner(-g.padLeft, n, g.strideWidth, g.kernelWidth, g.inputWidth);
  if (g.kernelWidth == 3 && g.strideWidth == 2 && g.kernelHeight == 3 && g.strideHeight == 2 &&
      inner.hi - inner.lo >= 8 && PoolRows3S2<Step>(g, plane, oh, rows, inner.lo, inner.hi, out))
    return;
  for (int32_t r = 0; r < rows; ++r) PoolRun<Step>(g, plane, 0, oh + r, 0, n, out + static_cast<int64_t>(r) * n);
}

// The batch function: the range [begin, end) of flat output indices, walked
// as runs inside output rows.
template <class Step, class Record>
void PoolBatch(void* jobRecord, int32_t begin, int32_t end) {
  if (begin >= end) return;
  const PoolGeometry g = Geometry(*static_cast<const Record*>(jobRecord));
  int32_t ow = begin % g.outputWidth;
  int32_t rest = begin / g.outputWidth;
  int32_t oh = rest % g.outputHeight;
  rest /= g.outputHeight;
  int32_t od = rest % g.outputDepth;
  int32_t p = rest / g.outputDepth;
  const int64_t planeSize = static_cast<int64_t>(g.inputDepth) * g.inputHeight * g.inputWidth;
  // One slice, one window slice: whole output rows of a plane go together.
  const bool flat = g.inputDepth == 1 && g.outputDepth == 1 && g.kernelDepth == 1 && g.padFront == 0;
  for (int32_t i = begin; i < end;) {
    const int32_t left = end - i;
    if (flat && ow == 0 && left >= g.outputWidth) {
      const int32_t whole = left / g.outputWidth;
      const int32_t rows = whole < g.outputHeight - oh ? whole : g.outputHeight - oh;
      PoolRows<Step>(g, g.input + p * planeSize, oh, rows, g.output + i);
      i += rows * g.outputWidth;
      oh += rows;
      if (oh == g.outputHeight) {
        oh = 0;
        ++p;
      }
      continue;
    }
    const int32_t n = left < g.outputWidth - ow ? left : g.outputWidth - ow;
    PoolRun<Step>(g, g.input + p * planeSize, od, oh, ow, n, g.output + i);
    i += n;
    ow = 0;
    if (++oh == g.outputHeight) {
      oh = 0;
      if (++od == g.outputDepth) {
        od = 0;
        ++p;
      }
    }
  }
}

}  // namespace
}  // namespace jk::spatial

// The family: job, combine step, record.
#define JK_POOL_FAMILY(X)                       \
  X(MaxPool2DJob, MaxStep, JkPool2DRecord)      \
  X(AveragePool2DJob, AverageStep, JkPool2DRecord) \
  X(MaxPool3DJob, MaxStep, JkPool3DRecord)      \
  X(AveragePool3DJob, AverageStep, JkPool3DRecord)

#define JK_POOL_EXPORT(job, step, record)                                                     \
  namespace jk::spatial {                                                                     \
  static void job##Batch(void* jobRecord, int32_t begin, int32_t end) {                       \
    PoolBatch<step, record>(jobRecord, begin, end);                                           \
  }                                                                                           \
  }                                                                                           \
  JK_EXPORT_PARALLEL_JOB(job, ::jk::spatial::job##Batch)

JK_POOL_FAMILY(JK_POOL_EXPORT)
