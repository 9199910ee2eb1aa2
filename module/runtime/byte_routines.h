// The byte copies and fills behind the module's memcpy, memmove and memset
// (runtime/memory.cpp), which the compiler emits for struct copies, array
// clears and zeroing loops inside the kernels (padding runs of the gathers,
// stack arrays cleared before use). They move 32 bytes per store: the ends
// of a range are covered by one unaligned store each, overlapping the middle
// ones, so that no range is walked byte by byte.
//
// Kept out of the compiler's loop-idiom recognition, which would otherwise
// turn these loops back into calls to memcpy / memset, that is, to
// themselves.
#pragma once

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

namespace jk::bytes {

#define JK_BYTES_ROUTINE [[gnu::always_inline, gnu::optimize("no-tree-loop-distribute-patterns")]] inline

// Unaligned 8- and 4-byte words that may alias anything.
typedef uint64_t Word8 [[gnu::aligned(1), gnu::may_alias]];
typedef uint32_t Word4 [[gnu::aligned(1), gnu::may_alias]];

// Sizes below 32: two overlapping stores of the widest size that fits.
JK_BYTES_ROUTINE void CopyShort(unsigned char* d, const unsigned char* s, size_t n) {
  if (n >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), b);
  } else if (n >= 8) {
    const uint64_t a = *reinterpret_cast<const Word8*>(s), b = *reinterpret_cast<const Word8*>(s + n - 8);
    *reinterpret_cast<Word8*>(d) = a;
    *reinterpret_cast<Word8*>(d + n - 8) = b;
  } else if (n >= 4) {
    const uint32_t a = *reinterpret_cast<const Word4*>(s), b = *reinterpret_cast<const Word4*>(s + n - 4);
    *reinterpret_cast<Word4*>(d) = a;
    *reinterpret_cast<Word4*>(d + n - 4) = b;
  } else if (n > 0) {
    // 1-3 bytes: first, middle and last (some of them the same byte).
    const unsigned char a = s[0], b = s[n / 2], c = s[n - 1];
    d[0] = a;
    d[n / 2] = b;
    d[n - 1] = c;
  }
}

// Copies n bytes from s to d. Every load of the range happens before the
// store that could overwrite it when d is below s or the ranges are apart:
// the forward walk loads each 32-byte block before storing it, and the last
// block is loaded first of all.
JK_BYTES_ROUTINE void CopyForward(unsigned char* d, const unsigned char* s, size_t n) {
  if (n < 32) return CopyShort(d, s, n);
  const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + n - 32));
  size_t i = 0;
  for (; i + 32 < n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32), last);
}

// The same from the top down, for d above s with the ranges overlapping: the
// first block is loaded first of all.
JK_BYTES_ROUTINE void CopyBackward(unsigned char* d, const unsigned char* s, size_t n) {
  if (n < 32) return CopyShort(d, s, n);
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  size_t i = n;
  for (; i > 32; i -= 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i - 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i - 32)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), first);
}

JK_BYTES_ROUTINE void Move(void* destination, const void* source, size_t n) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  // Forward is safe unless d lies inside (s, s + n).
  if (static_cast<size_t>(reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) >= n)
    CopyForward(d, s, n);
  else
    CopyBackward(d, s, n);
}

JK_BYTES_ROUTINE void Fill(void* destination, unsigned char value, size_t n) {
  auto* d = static_cast<unsigned char*>(destination);
  if (n >= 32) {
    const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
    size_t i = 0;
    for (; i + 32 < n; i += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32), v);
  } else if (n >= 16) {
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
  } else if (n >= 8) {
    const uint64_t v = 0x0101010101010101ull * value;
    *reinterpret_cast<Word8*>(d) = v;
    *reinterpret_cast<Word8*>(d + n - 8) = v;
  } else if (n >= 4) {
    const uint32_t v = 0x01010101u * value;
    *reinterpret_cast<Word4*>(d) = v;
    *reinterpret_cast<Word4*>(d + n - 4) = v;
  } else if (n > 0) {
    d[0] = value;
    d[n / 2] = value;
    d[n - 1] = value;
  }
}

#undef JK_BYTES_ROUTINE

}  // namespace jk::bytes
