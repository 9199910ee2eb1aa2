// Micro-kernel, panel packing and the block copy and clear helpers.
#include "kernels/gemm/gemm_core.h"

#include <immintrin.h>
#include <stddef.h>

#include "runtime/entry.h"

namespace jk::gemm {

namespace {

// The register block loops run over compile-time counts and must unroll fully
// so that the accumulators live in registers.
#define JK_UNROLL _Pragma("GCC unroll 4")

// Row `row` of a strided F32 block. Computed on integers so that a null base
// gives an address the null checks can see rather than undefined arithmetic.
inline uintptr_t RowAddress(const float* base, int64_t row, int32_t stride) {
  return reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(row * stride * static_cast<int64_t>(sizeof(float)));
}

[[noreturn]] void RaiseNull(const char* parameter) { rt::RaiseError("System.ArgumentNullException", parameter); }

// One register block: R rows (1..4) by G groups of 8 columns (1..3). Each
// accumulator is one fma chain over k in increasing order.
template <int R, int G>
inline void MicroBlock(const float* a, ptrdiff_t strideA, const float* b, ptrdiff_t strideB, float* c,
                       ptrdiff_t strideC, int32_t depth, bool accumulate) {
  __m256 acc[R][G];
  if (accumulate) {
    JK_UNROLL for (int i = 0; i < R; ++i)
      JK_UNROLL for (int g = 0; g < G; ++g) acc[i][g] = _mm256_loadu_ps(c + i * strideC + 8 * g);
  } else {
    JK_UNROLL for (int i = 0; i < R; ++i)
      JK_UNROLL for (int g = 0; g < G; ++g) acc[i][g] = _mm256_setzero_ps();
  }
  for (int32_t k = 0; k < depth; ++k) {
    __m256 bk[G];
    JK_UNROLL for (int g = 0; g < G; ++g) bk[g] = _mm256_loadu_ps(b + 8 * g);
    JK_UNROLL for (int i = 0; i < R; ++i) {
      const __m256 aik = _mm256_broadcast_ss(a + i * strideA + k);
      JK_UNROLL for (int g = 0; g < G; ++g) acc[i][g] = _mm256_fmadd_ps(aik, bk[g], acc[i][g]);
    }
    b += strideB;
  }
  JK_UNROLL for (int i = 0; i < R; ++i)
    JK_UNROLL for (int g = 0; g < G; ++g) _mm256_storeu_ps(c + i * strideC + 8 * g, acc[i][g]);
}

// One row block across the columns: blocks of 24 while 24 remain, then one
// block of 16 or of 8; fewer than 8 leftover columns are not computed.
template <int R>
inline void RowBlock(const float* a, ptrdiff_t strideA, const float* b, ptrdiff_t strideB, float* c,
                     ptrdiff_t strideC, int32_t columns, int32_t depth, bool accumulate) {
  int32_t j = 0;
  for (; j + 24 <= columns; j += 24) MicroBlock<R, 3>(a, strideA, b + j, strideB, c + j, strideC, depth, accumulate);
  const int32_t left = columns - j;
  if (left >= 16)
    MicroBlock<R, 2>(a, strideA, b + j, strideB, c + j, strideC, depth, accumulate);
  else if (left >= 8)
    MicroBlock<R, 1>(a, strideA, b + j, strideB, c + j, strideC, depth, accumulate);
}

// Eight zeros at the last group of eight columns of a destination row, which
// the copy that follows partly overwrites.
inline void ZeroLastGroup(float* row, int32_t columns) { _mm256_storeu_ps(row + (columns & ~7), _mm256_setzero_ps()); }

}  // namespace

void GemmMicroKernel(const float* a, int32_t strideA, const float* b, int32_t strideB, float* c, int32_t strideC,
                     int32_t rows, int32_t columns, int32_t depth, bool accumulate) {
  const ptrdiff_t sa = strideA, sb = strideB, sc = strideC;
  int32_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    RowBlock<4>(a, sa, b, sb, c, sc, columns, depth, accumulate);
    a += 4 * sa;
    c += 4 * sc;
  }
  switch (rows - i) {
    case 3: RowBlock<3>(a, sa, b, sb, c, sc, columns, depth, accumulate); break;
    case 2: RowBlock<2>(a, sa, b, sb, c, sc, columns, depth, accumulate); break;
    case 1: RowBlock<1>(a, sa, b, sb, c, sc, columns, depth, accumulate); break;
    default: break;
  }
}

void PackRows(int32_t rows, int32_t columns, const float* source, int32_t sourceStride, float* destination,
              int32_t destinationStride, bool padToEight) {
  for (int32_t r = 0; r < rows; ++r) {
    float* d = reinterpret_cast<float*>(RowAddress(destination, r, destinationStride));
    const float* s = reinterpret_cast<const float*>(RowAddress(source, r, sourceStride));
    if (padToEight) {
      // The row itself is tested, not the address of its last group: for a
      // null row with 8 or more columns that address is not null but is no
      // more writable.
      if (!d) RaiseNull("destination");
      ZeroLastGroup(d, columns);
    }
    CopyBlockGuarded(d, s, static_cast<uint64_t>(columns) * sizeof(float));
  }
}

void PackTransposed(int32_t rows, int32_t columns, const float* source, int32_t sourceStride, float* destination,
                    int32_t destinationStride, bool padToEight) {
  const ptrdiff_t ss = sourceStride, ds = destinationStride;
  const int32_t rows4 = rows & ~3, columns4 = columns & ~3;
  if (padToEight) {
    // Every destination row is tested before anything is written.
    for (int32_t r = 0; r < rows; ++r)
      if (!RowAddress(destination, r, destinationStride)) RaiseNull("destination");
    for (int32_t r = 0; r < rows; ++r) ZeroLastGroup(destination + r * ds, columns);
  }
  // 4 x 4 transposes over the leading rows4 destination rows. The blocks run
  // along the source rows, so each group of four source rows is read
  // sequentially once; the destination is a small panel that stays cached.
  for (int32_t c = 0; c < columns4; c += 4) {
    const float* s = source + c * ss;
    for (int32_t r = 0; r < rows4; r += 4) {
      __m128 t0 = _mm_loadu_ps(s + r);
      __m128 t1 = _mm_loadu_ps(s + ss + r);
      __m128 t2 = _mm_loadu_ps(s + 2 * ss + r);
      __m128 t3 = _mm_loadu_ps(s + 3 * ss + r);
      _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
      float* d = destination + r * ds + c;
      _mm_storeu_ps(d, t0);
      _mm_storeu_ps(d + ds, t1);
      _mm_storeu_ps(d + 2 * ds, t2);
      _mm_storeu_ps(d + 3 * ds, t3);
    }
  }
  // The last 0-3 destination columns of those rows, value by value.
  for (int32_t c = columns4; c < columns; ++c)
    for (int32_t r = 0; r < rows4; ++r) destination[r * ds + c] = source[c * ss + r];
  // The last 1-3 destination rows, one row at a time, value by value.
  for (int32_t r = rows4; r < rows; ++r)
    for (int32_t c = 0; c < columns; ++c) destination[r * ds + c] = source[c * ss + r];
}

// The byte loops stay loops: turned into calls to the module's own memcpy
// or memset they would only get slower.
#pragma GCC push_options
#pragma GCC optimize("no-tree-loop-distribute-patterns")

void CopyBlock(void* destination, const void* source, uint64_t byteCount) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  for (; byteCount >= 32; byteCount -= 32, d += 32, s += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  for (; byteCount > 0; --byteCount) *d++ = *s++;
}

void ClearBlock(void* destination, uint64_t byteCount) {
  auto* d = static_cast<unsigned char*>(destination);
  const __m256i zero = _mm256_setzero_si256();
  for (; byteCount >= 32; byteCount -= 32, d += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), zero);
  for (; byteCount > 0; --byteCount) *d++ = 0;
}

#pragma GCC pop_options

void RaiseNullArgument(const char* parameter) { RaiseNull(parameter); }

}  // namespace jk::gemm
