// Lane helpers shared by the resize kernels.
#pragma once

#include <immintrin.h>
#include <stdint.h>

namespace jk::resize {

// Eight last-axis offsets that lie within 8 elements of the first (as in an
// enlargement, where neighbouring outputs read neighbouring inputs) are read
// with one 8-element load and a lane permute instead of a gather; the values
// are the same. `room` is the largest first offset for which the 8-element
// load stays inside every row's block. Sets `base` and the lane offsets
// relative to it.
inline bool Compact(__m256i a, __m256i b, int32_t room, int32_t& base, __m256i& da, __m256i& db) {
  base = _mm256_cvtsi256_si32(a);
  if (base < 0 || base > room) return false;
  const __m256i first = _mm256_set1_epi32(base), seven = _mm256_set1_epi32(7);
  da = _mm256_sub_epi32(a, first);
  db = _mm256_sub_epi32(b, first);
  // Every lane in [0, 7], as unsigned values.
  const __m256i top = _mm256_max_epu32(da, db);
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(top, seven), seven)) == -1;
}

}  // namespace jk::resize
