// ResampleNearestTableJob and ResampleLinearTableJob: single-shot builders of
// the per-axis tables that ResizeNearestGatherJob and ResizeLinearGatherJob
// read.
//
// For axis i (last = inputShape[i] - 1, stride_i = product of the input
// lengths after axis i, in wrapping 32-bit arithmetic) and output coordinate
// j:
//   s = fma(coordinateScales[i], (float)j, coordinateOffsets[i]); s = 0 if 0 > s
//   (a negative coordinate becomes 0, NaN stays NaN).
// Nearest: p = floor(s) (roundingMode 2) or ceil(s) (3), truncated to int32
//   (NaN and values outside int32 give INT32_MIN), any other mode 0; then
//   p = min(p, last), p = 0 if negative; entry = p * stride_i.
// Linear: p = s truncated (its floor, s >= 0), clamped to the axis: s at or
//   past `last` (+inf included) gives last, NaN gives 0. Entries
//   lower = p * stride_i, upper = min(p + 1, last) * stride_i,
//   weight = s - floor(s). The clamp keeps every entry inside the axis
//   whatever the scales and offsets, so the gather never reads outside its
//   block; for coordinates inside [0, last) it changes nothing.
//
// Axes with at least 8 coordinates run 8 at a time, the rest one at a time;
// both ways give identical entries. Nothing is allocated, no service called.
#include <immintrin.h>

#include "kernels/spatial/resize.h"
#include "math/math.h"

namespace jk::resize {
namespace {

enum class Table { Nearest, Linear };

inline int32_t MulWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// cvttss2si: truncation toward zero, INT32_MIN for NaN and out-of-range values.
inline int32_t Truncate(float x) { return _mm_cvtt_ss2si(_mm_set_ss(x)); }

template <Table kTable>
void BuildAxis(const JkResampleTableRecord& r, int32_t axis, int32_t stride, int32_t* part) {
  const int32_t n = r.outputShape[axis];
  const int32_t last = r.inputShape[axis] - 1;
  const float scale = r.coordinateScales[axis];
  const float offset = r.coordinateOffsets[axis];
  const float lastF = static_cast<float>(last);
  const int32_t mode = r.roundingMode;
  int32_t* lower = part;
  int32_t* upper = part + n;
  float* weight = reinterpret_cast<float*>(part + 2 * static_cast<int64_t>(n));

  int32_t j = 0;
  if (n >= 8) {
    const __m256 vScale = _mm256_set1_ps(scale), vOffset = _mm256_set1_ps(offset), zero = _mm256_setzero_ps();
    const __m256 vLastF = _mm256_set1_ps(lastF);
    const __m256i vLast = _mm256_set1_epi32(last), vStride = _mm256_set1_epi32(stride);
    const __m256i one = _mm256_set1_epi32(1), izero = _mm256_setzero_si256();
    __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (; j + 8 <= n; j += 8, index = _mm256_add_epi32(index, _mm256_set1_epi32(8))) {
      __m256 s = _mm256_fmadd_ps(vScale, _mm256_cvtepi32_ps(index), vOffset);
      s = _mm256_max_ps(zero, s);  // 0 > s ? 0 : s, so NaN stays NaN
      if constexpr (kTable == Table::Nearest) {
        __m256i p;
        if (mode == 2) {
          p = _mm256_cvttps_epi32(math::FloorF32(s));
        } else if (mode == 3) {
          p = _mm256_cvttps_epi32(math::CeilF32(s));
        } else {
          p = izero;
        }
        p = _mm256_max_epi32(_mm256_min_epi32(p, vLast), izero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lower + j), _mm256_mullo_epi32(p, vStride));
      } else {
        __m256i p = _mm256_cvttps_epi32(s);
        const __m256i beyond = _mm256_castps_si256(_mm256_cmp_ps(s, vLastF, _CMP_GE_OQ));
        p = _mm256_blendv_epi8(p, vLast, beyond);
        p = _mm256_max_epi32(_mm256_min_epi32(p, vLast), izero);
        const __m256i q = _mm256_min_epi32(_mm256_add_epi32(p, one), vLast);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lower + j), _mm256_mullo_epi32(p, vStride));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(upper + j), _mm256_mullo_epi32(q, vStride));
        _mm256_storeu_ps(weight + j, _mm256_sub_ps(s, math::FloorF32(s)));
      }
    }
  }
  for (; j < n; ++j) {
    float s = __builtin_fmaf(scale, static_cast<float>(j), offset);
    s = 0.0f > s ? 0.0f : s;
    if constexpr (kTable == Table::Nearest) {
      int32_t p = mode == 2 ? Truncate(math::FloorF32(s)) : mode == 3 ? Truncate(math::CeilF32(s)) : 0;
      p = p < last ? p : last;
      p = p < 0 ? 0 : p;
      lower[j] = MulWrap(p, stride);
    } else {
      int32_t p = s >= lastF ? last : Truncate(s);
      p = p < last ? p : last;
      p = p < 0 ? 0 : p;
      const int32_t q = p + 1 < last ? p + 1 : last;
      lower[j] = MulWrap(p, stride);
      upper[j] = MulWrap(q, stride);
      weight[j] = s - math::FloorF32(s);
    }
  }
}

template <Table kTable>
void BuildTable(void* jobRecord) {
  const JkResampleTableRecord& r = *static_cast<const JkResampleTableRecord*>(jobRecord);
  int32_t* part = static_cast<int32_t*>(r.table);
  for (int32_t axis = 0; axis < r.rank; ++axis) {
    int32_t stride = 1;
    for (int32_t k = axis + 1; k < r.rank; ++k) stride = MulWrap(stride, r.inputShape[k]);
    const int32_t n = r.outputShape[axis];
    if (n <= 0) continue;
    BuildAxis<kTable>(r, axis, stride, part);
    part += (kTable == Table::Nearest ? 1 : 3) * static_cast<int64_t>(n);
  }
}

}  // namespace

void ResampleNearestTableJobBody(void* jobRecord) { BuildTable<Table::Nearest>(jobRecord); }
void ResampleLinearTableJobBody(void* jobRecord) { BuildTable<Table::Linear>(jobRecord); }

}  // namespace jk::resize
