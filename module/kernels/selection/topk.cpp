// TopKF32Job and TopKI32Job: the k best elements of one axis of an
// [outer, axisLength, innerLength] view, with their positions, best first.
//
// One work index d is one (outer, inner) column: inner = d % innerLength,
// base = d - inner. Element a of the column is
// input[base * N + a * innerLength + inner]; result slot j is
// values[base * k + j * innerLength + inner] and the same offset of indices.
//
// Order: x ranks before y when x is larger (direction >= 0: largest first)
// or smaller (direction < 0: smallest first), or when they are equal and x
// has the lower position. For TopKF32Job a NaN counts as larger than every
// number in both directions, so it comes first for the largest and last for
// the smallest; NaNs tie with each other and keep their positions' order.
// +0.0 and -0.0 are equal.
//
// The selection is an insertion into a ranked list of at most k entries held
// in the column's own result slots: an element enters when the list is short
// or when it ranks before the last entry (an equal one does not), and moves
// toward slot 0 past every entry it ranks before. Among equal values the
// earliest positions are therefore selected and come first. When the list is
// full most elements fail the one comparison with its last entry; along a
// contiguous column (innerLength 1) that test runs on 8 elements at a time.
//
// Both members are one routine driven by the element type (the member table
// is JK_TOPK_MEMBERS).
#include <immintrin.h>

#include "jobkernels/records/selection.h"
#include "kernels/selection/selection.h"
#include "runtime/entry.h"

namespace jk::selection {
namespace {

template <class T, bool kLargest>
struct Rank;

template <bool kLargest>
struct Rank<float, kLargest> {
  // A NaN counts as larger than every number.
  static bool Before(float x, float y) {
    if constexpr (kLargest) {
      return x > y || (x != x && y == y);
    } else {
      return x < y || (x == x && y != y);
    }
  }
  // Nonzero when any of p[0..8) ranks before `last`.
  static int AnyBefore8(const float* p, float last) {
    const __m256 x = _mm256_loadu_ps(p);
    __m256 m;
    if constexpr (kLargest) {
      // Above a number: larger or NaN. Above a NaN: nothing.
      m = last == last ? _mm256_or_ps(_mm256_cmp_ps(x, _mm256_set1_ps(last), _CMP_GT_OQ),
                                      _mm256_cmp_ps(x, x, _CMP_UNORD_Q))
                       : _mm256_setzero_ps();
    } else {
      // Below a number: smaller. Below a NaN: every number.
      m = last == last ? _mm256_cmp_ps(x, _mm256_set1_ps(last), _CMP_LT_OQ) : _mm256_cmp_ps(x, x, _CMP_ORD_Q);
    }
    return _mm256_movemask_ps(m);
  }
};

template <bool kLargest>
struct Rank<int32_t, kLargest> {
  static bool Before(int32_t x, int32_t y) { return kLargest ? x > y : x < y; }
  static int AnyBefore8(const int32_t* p, int32_t last) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i l = _mm256_set1_epi32(last);
    const __m256i m = kLargest ? _mm256_cmpgt_epi32(x, l) : _mm256_cmpgt_epi32(l, x);
    return _mm256_movemask_epi8(m);
  }
};

// Moves the 32-bit words p[0..count) to p[1..count + 1), 8 at a time from
// the top down (each group is loaded before the store that overlaps it).
// The word loop stays a loop: as a call to the module's byte-wise memmove it
// would only get slower.
#pragma GCC push_options
#pragma GCC optimize("no-tree-loop-distribute-patterns")
inline void ShiftUpOne(void* words, int32_t count) {
  auto* p = static_cast<int32_t*>(words);
  int32_t i = count;
  for (; i >= 8; i -= 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i - 7),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 8)));
  for (; i > 0; --i) p[i] = p[i - 1];
}
#pragma GCC pop_options

// One column: n >= 2 elements at stride `inner` from `in`, k slots at stride
// `inner` from `values` and `indices`. In a contiguous column the slot of a
// new entry is found by binary search (the list is in rank order, so "the
// new element ranks before this entry" holds exactly from that slot on) and
// the entries after it move up by one in blocks; the result is that of the
// step-by-step insertion.
template <class T, bool kLargest>
void SelectColumn(const T* in, int32_t n, int64_t inner, int32_t k, T* values, int32_t* indices) {
  using R = Rank<T, kLargest>;
  values[0] = in[0];
  indices[0] = 0;
  int32_t held = 1;
  for (int32_t a = 1; a < n; ++a) {
    const T x = in[a * inner];
    if (held == k) {
      const T last = values[(k - 1) * inner];
      if (inner == 1) {
        // Skip whole groups of 8 that hold no element entering the list.
        while (a + 8 <= n && R::AnyBefore8(in + a, last) == 0) a += 8;
        if (a >= n) break;
        if (!R::Before(in[a], last)) continue;
      } else if (!R::Before(x, last)) {
        continue;
      }
    } else {
      ++held;
    }
    if (inner == 1) {
      const T v = in[a];
      // The first of slots [0, held - 1) whose entry v ranks before (held - 1
      // when none): a binary search without branches on the comparisons.
      int32_t lo = 0;
      if (held > 1) {
        int32_t count = held - 1;
        while (count > 1) {
          const int32_t half = count / 2;
          lo += R::Before(v, values[lo + half]) ? 0 : half;
          count -= half;
        }
        lo += R::Before(v, values[lo]) ? 0 : 1;
      }
      ShiftUpOne(values + lo, held - 1 - lo);
      ShiftUpOne(indices + lo, held - 1 - lo);
      values[lo] = v;
      indices[lo] = a;
      continue;
    }
    const T v = x;
    int32_t slot = held - 1;
    while (slot > 0 && R::Before(v, values[(slot - 1) * inner])) {
      values[slot * inner] = values[(slot - 1) * inner];
      indices[slot * inner] = indices[(slot - 1) * inner];
      --slot;
    }
    values[slot * inner] = v;
    indices[slot * inner] = a;
  }
}

template <class T>
void TopKBatch(const JkTopKRecord& r, int32_t begin, int32_t end) {
  const T* input = static_cast<const T*>(r.input);
  T* values = static_cast<T*>(r.values);
  int32_t* indices = r.indices;
  const int32_t n = r.axisLength;
  if (n == 1) {
    // Every column is its one element at position 0; with k = 1 the slots of
    // index d are at d. Eight indices at a time.
    int32_t d = begin;
    const __m256i zero = _mm256_setzero_si256();
    for (; d + 8 <= end; d += 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + d),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + d)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(indices + d), zero);
    }
    for (; d < end; ++d) {
      values[d] = input[d];
      indices[d] = 0;
    }
    return;
  }
  const int64_t inner = r.innerLength;
  const int32_t k = r.k;
  for (int32_t d = begin; d < end; ++d) {
    const int64_t i = d % inner;
    const int64_t base = d - i;
    const T* column = input + base * n + i;
    const int64_t slots = base * k + i;
    if (r.direction >= 0) {
      SelectColumn<T, true>(column, n, inner, k, values + slots, indices + slots);
    } else {
      SelectColumn<T, false>(column, n, inner, k, values + slots, indices + slots);
    }
  }
}

}  // namespace

#define JK_TOPK_BATCH(job, type, tensorType)                  \
  void job##Batch(void* jobRecord, int32_t begin, int32_t end) { \
    TopKBatch<type>(*static_cast<const JkTopKRecord*>(jobRecord), begin, end); \
  }
JK_TOPK_MEMBERS(JK_TOPK_BATCH)
#undef JK_TOPK_BATCH

}  // namespace jk::selection

#define JK_TOPK_EXPORT(job, type, tensorType) JK_EXPORT_PARALLEL_JOB(job, ::jk::selection::job##Batch)
JK_TOPK_MEMBERS(JK_TOPK_EXPORT)
#undef JK_TOPK_EXPORT
