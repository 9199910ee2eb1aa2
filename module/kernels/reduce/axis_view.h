// Pieces shared by the axis reductions: the walk of a batch over the
// [outer, length, innerLength] view, and 8- and 4-lane helpers that let one
// routine serve F32 and I32.
#pragma once

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "math/float_limits.h"
#include "math/transpose8.h"

namespace jk::reduce {

// Most negative and most positive finite singles (0xFF7FFFFF, 0x7F7FFFFF):
// the initial values of the F32 maxima and minima.
using ::jk::kMostNegativeF32;
inline constexpr float kMostPositiveF32 = 0x1.fffffep127f;

// True when a record cannot describe any column: such batches do nothing.
inline bool EmptyView(int32_t length, int32_t innerLength) { return length < 1 || innerLength < 1; }

// Walks the work indices [begin, end) in runs that stay inside one outer
// block. The first run starts at inner position begin % innerLength, later
// ones at inner position 0 of the next block. run(columnOffset, o, m) gets the
// input offset of the run's first column ((q * length) * innerLength + r), its
// first work index o and its column count m.
template <typename Run>
inline void ForEachRun(int32_t length, int32_t innerLength, int32_t begin, int32_t end, Run&& run) {
  int32_t q = begin / innerLength;
  int32_t r = begin % innerLength;
  int32_t o = begin;
  while (o < end) {
    const int32_t m = end - o < innerLength - r ? end - o : innerLength - r;
    run(static_cast<ptrdiff_t>(q) * length * innerLength + r, o, m);
    o += m;
    ++q;
    r = 0;
  }
}

// ---- lanes ------------------------------------------------------------------

template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m256;  // 8 lanes
  using H = __m128;  // 4 lanes
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static H Load4(const float* p) { return _mm_loadu_ps(p); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Splat(float x) { return _mm256_set1_ps(x); }
  // (first, rest, rest, rest)
  static H Seed4(float first, float rest) { return _mm_setr_ps(first, rest, rest, rest); }
  static void Spill(float* out, V v) { _mm256_storeu_ps(out, v); }
  static void Spill4(float* out, H v) { _mm_storeu_ps(out, v); }
  static V FromFloatBits(__m256 v) { return v; }
  static __m256 ToFloatBits(V v) { return v; }
};

template <>
struct Lanes<int32_t> {
  using V = __m256i;
  using H = __m128i;
  static V Load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static H Load4(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V Splat(int32_t x) { return _mm256_set1_epi32(x); }
  static H Seed4(int32_t first, int32_t rest) { return _mm_setr_epi32(first, rest, rest, rest); }
  static void Spill(int32_t* out, V v) { Store(out, v); }
  static void Spill4(int32_t* out, H v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
  static V FromFloatBits(__m256 v) { return _mm256_castps_si256(v); }
  static __m256 ToFloatBits(V v) { return _mm256_castsi256_ps(v); }
};

// ---- rows as lanes -----------------------------------------------------------
// With innerLength = 1 every column of the view is a contiguous row. Eight
// rows can still be walked in lanes (lane j = row j, each with its own
// running state and the same per-element rule): load 8 elements of each of
// the 8 rows, transpose (Transpose8, math/transpose8.h), and visit the 8
// resulting vectors in order.

// Positions k .. k + 7 of 8 rows `stride` elements apart, one vector per
// position (lane j from row j); and back.
template <typename T>
inline void LoadRows8(const T* rows, ptrdiff_t stride, int32_t k, typename Lanes<T>::V v[8]) {
  __m256 f[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) f[j] = _mm256_loadu_ps(reinterpret_cast<const float*>(rows + j * stride + k));
  Transpose8(f);
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) v[j] = Lanes<T>::FromFloatBits(f[j]);
}

template <typename T>
inline void StoreRows8(T* rows, ptrdiff_t stride, int32_t k, const typename Lanes<T>::V v[8]) {
  __m256 f[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) f[j] = Lanes<T>::ToFloatBits(v[j]);
  Transpose8(f);
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) _mm256_storeu_ps(reinterpret_cast<float*>(rows + j * stride + k), f[j]);
}

// Wrapping 32-bit integer arithmetic without signed overflow.
inline int32_t WrapAdd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t WrapMul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
// |x| with |-2147483648| = -2147483648, as the vector abs gives it.
inline int32_t WrapAbs(int32_t x) { return x < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(x)) : x; }

}  // namespace jk::reduce
