// The convolution's epilogue over a run of outputs: a residual added, then
// Clip's clamp, 8 lanes at a time (this file alone is built for AVX2).
#include <immintrin.h>

#include "jkhost/ops/conv.h"

namespace jkhost {

// max_ps(lo, v) is lo > v ? lo : v, which is Clip's v < lo ? lo : v to the
// bit (a NaN v and a zero of either sign v equal to lo keep v); min_ps(hi,
// t) is hi < t ? hi : t, Clip's t > hi ? hi : t.
void ApplyConvEpilogue(const ConvEpilogue& epilogue, const float* from, float* to, int64_t offset, int64_t count) {
  const float lo = epilogue.lo, hi = epilogue.hi;
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  int64_t i = 0;
  if (epilogue.residual) {
    const float* r = epilogue.residual->data<float>() + offset;
    for (; i + 8 <= count; i += 8) {
      const __m256 v = _mm256_add_ps(_mm256_loadu_ps(from + i), _mm256_loadu_ps(r + i));
      _mm256_storeu_ps(to + i, _mm256_min_ps(vhi, _mm256_max_ps(vlo, v)));
    }
    for (; i < count; ++i) {
      const float v = from[i] + r[i];
      const float t = v < lo ? lo : v;
      to[i] = t > hi ? hi : t;
    }
    return;
  }
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(to + i, _mm256_min_ps(vhi, _mm256_max_ps(vlo, _mm256_loadu_ps(from + i))));
  for (; i < count; ++i) {
    const float t = from[i] < lo ? lo : from[i];
    to[i] = t > hi ? hi : t;
  }
}

}  // namespace jkhost
