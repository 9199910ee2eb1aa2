// The arithmetic core shared by the matrix-product and convolution jobs: the
// register-blocked micro-kernel, the two packing routines that bring stored
// blocks into its panel layouts, and the byte-block copy and clear helpers
// (with the null checks every kernel applies around them).
//
// Panels are row-major F32; strides count elements, not bytes, and no
// pointer or stride needs any alignment (every vector access is unaligned).
//   A panel  rows x depth     A(i, k) = a[i * strideA + k]
//   B panel  depth x columns  B(k, j) = b[k * strideB + j]
//   C block  rows x columns   C(i, j) = c[i * strideC + j]
// A B panel or C block whose logical width is not a multiple of 8 lives in a
// buffer whose row stride is the width rounded up to a multiple of 8; the
// packing routines zero the extra B columns, so the extra products are
// harmless and never copied out.
//
// All routines are reentrant, allocate nothing and touch only the memory
// passed to them.
#pragma once

#include <immintrin.h>
#include <stdint.h>

namespace jk::gemm {

// C = (accumulate ? C : +0) then, for k = 0, 1, ..., depth - 1 in strictly
// increasing order, C(i, j) = fma(A(i, k), B(k, j), C(i, j)), one rounding
// per step, for every i < rows and every j in a whole group of 8 columns
// below `columns`. Columns past the last whole group of 8 are neither read
// nor written. With accumulate clear the old C is not read.
//
// Every element is one fma chain in increasing k, so its value does not
// depend on the block that computed it, and splitting the depth into
// consecutive calls (the later ones accumulating) gives the same bits as one
// call. Register block 4 x 24: 12 accumulators, three B vectors and one
// broadcast A value. Tests nothing: callers pass valid panels.
void GemmMicroKernel(const float* a, int32_t strideA, const float* b, int32_t strideB, float* c, int32_t strideC,
                     int32_t rows, int32_t columns, int32_t depth, bool accumulate);

// Copies a rows x columns block row by row, each row with the guarded
// CopyBlock. With padToEight each destination row first gets eight zeros at
// columns [floor8(columns), floor8(columns) + 8), so the columns from
// `columns` up to the next multiple of 8 end up zero (callers pass it only
// when columns is not a multiple of 8 and the destination stride is the
// rounded-up width). Raises "System.ArgumentNullException" with
// "destination" or "source" for a null row with something to write.
void PackRows(int32_t rows, int32_t columns, const float* source, int32_t sourceStride, float* destination,
              int32_t destinationStride, bool padToEight);

// destination[r * destinationStride + c] = source[c * sourceStride + r] for
// r < rows, c < columns: the transpose of a columns x rows source block, four
// destination rows at a time through 4 x 4 transposes. padToEight as in
// PackRows; with it a null destination row raises "destination" before
// anything is written to it. Without it nothing is tested.
void PackTransposed(int32_t rows, int32_t columns, const float* source, int32_t sourceStride, float* destination,
                    int32_t destinationStride, bool padToEight);

// Copies byteCount bytes forward, 32 at a time, then byte by byte. The
// regions must not overlap. No checks.
void CopyBlock(void* destination, const void* source, uint64_t byteCount);
// Sets byteCount bytes to zero, 32 at a time, then byte by byte. No checks.
void ClearBlock(void* destination, uint64_t byteCount);

// The forms every kernel calls. With byteCount > 0 a null destination raises
// "System.ArgumentNullException" with "destination"; otherwise (copy only) a
// null source raises it with "source". Nothing is written before the check.
//
// They are inline so that a kernel moving a small block of known size (a
// 32-float chunk, a row of a tile) gets the checks and the 32-byte steps in
// its own loop instead of a call per block: the compiler can then keep a
// block it has just computed in registers. They move the same bytes in the
// same forward order as CopyBlock and ClearBlock; the 0-31 bytes after the
// last 32-byte step go in pieces of 16, 8, 4, 2 and 1 bytes (a loop there
// could be turned into a call to the module's own memcpy).
[[noreturn]] void RaiseNullArgument(const char* parameter);

namespace detail {

inline void CopyTail(unsigned char* d, const unsigned char* s, uint64_t byteCount) {
  if (byteCount & 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    d += 16, s += 16;
  }
  if (byteCount & 8) {
    uint64_t v;
    __builtin_memcpy(&v, s, 8);
    __builtin_memcpy(d, &v, 8);
    d += 8, s += 8;
  }
  if (byteCount & 4) {
    uint32_t v;
    __builtin_memcpy(&v, s, 4);
    __builtin_memcpy(d, &v, 4);
    d += 4, s += 4;
  }
  if (byteCount & 2) {
    uint16_t v;
    __builtin_memcpy(&v, s, 2);
    __builtin_memcpy(d, &v, 2);
    d += 2, s += 2;
  }
  if (byteCount & 1) *d = *s;
}

inline void ClearTail(unsigned char* d, uint64_t byteCount) {
  if (byteCount & 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_setzero_si128());
    d += 16;
  }
  if (byteCount & 8) {
    const uint64_t v = 0;
    __builtin_memcpy(d, &v, 8);
    d += 8;
  }
  if (byteCount & 4) {
    const uint32_t v = 0;
    __builtin_memcpy(d, &v, 4);
    d += 4;
  }
  if (byteCount & 2) {
    const uint16_t v = 0;
    __builtin_memcpy(d, &v, 2);
    d += 2;
  }
  if (byteCount & 1) *d = 0;
}

}  // namespace detail

inline void CopyBlockGuarded(void* destination, const void* source, uint64_t byteCount) {
  if (byteCount == 0) return;
  if (!destination) RaiseNullArgument("destination");
  if (!source) RaiseNullArgument("source");
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  if (__builtin_constant_p(byteCount)) {
    // A size known here: the steps unroll, and a block the caller has just
    // computed into a local buffer goes from its registers to destination.
#pragma GCC unroll 8
    for (; byteCount >= 32; byteCount -= 32, d += 32, s += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  } else {
    // LDDQU loads the same 32 bytes; as an opaque step it keeps the loop a
    // loop of 32-byte moves.
    for (; byteCount >= 32; byteCount -= 32, d += 32, s += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_lddqu_si256(reinterpret_cast<const __m256i*>(s)));
  }
  detail::CopyTail(d, s, byteCount);
}

inline void ClearBlockGuarded(void* destination, uint64_t byteCount) {
  if (byteCount == 0) return;
  if (!destination) RaiseNullArgument("destination");
  auto* d = static_cast<unsigned char*>(destination);
  const __m256i zero = _mm256_setzero_si256();
  for (; byteCount >= 32; byteCount -= 32, d += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), zero);
  detail::ClearTail(d, byteCount);
}

}  // namespace jk::gemm
