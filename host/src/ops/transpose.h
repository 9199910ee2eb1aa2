// The 4 x 4 block transpose the host's weight layouts are built from.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace jkhost {

// Writes the transpose of the 4 x 4 block at `source` (rows `sourceStride`
// floats apart) to `destination` (rows `destinationStride` floats apart).
inline void Transpose4x4(const float* source, int64_t sourceStride, float* destination, int64_t destinationStride) {
  __m128 t0 = _mm_loadu_ps(source);
  __m128 t1 = _mm_loadu_ps(source + sourceStride);
  __m128 t2 = _mm_loadu_ps(source + 2 * sourceStride);
  __m128 t3 = _mm_loadu_ps(source + 3 * sourceStride);
  _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
  _mm_storeu_ps(destination, t0);
  _mm_storeu_ps(destination + destinationStride, t1);
  _mm_storeu_ps(destination + 2 * destinationStride, t2);
  _mm_storeu_ps(destination + 3 * destinationStride, t3);
}

}  // namespace jkhost
