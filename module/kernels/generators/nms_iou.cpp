// NonMaxSuppressionIoUJob: the byte overlap mask of non-maximum suppression.
//
// One work index a is one mask byte: j = a % boxCount,
// i = (a / boxCount) % boxCount, b = a / boxCount^2. The byte is 1 when the
// intersection over union of boxes (b, i) and (b, j) exceeds iouThreshold,
// else 0.
//
// Box encodings (c0, c1, c2, c3):
//   0 corners  extents [min(c0, c2), max(c0, c2)] and [min(c1, c3), max(c1, c3)]
//              area (max(c1, c3) - min(c1, c3)) * (max(c0, c2) - min(c0, c2))
//   1 centre   extents [c0 - c2 * 0.5, c0 + c2 * 0.5] and [c1 - c3 * 0.5, c1 + c3 * 0.5]
//              area c3 * c2
// any other code raises "System.ArgumentOutOfRangeException" with an empty
// message at the start of the range, before anything is written.
//
// For A = box (b, i) and B = box (b, j), on each axis start = max(B low,
// A low), end = min(B high, A high); start > end on either axis gives 0.
// Otherwise intersection = (end1 - start1) * (end0 - start0),
// union = (area B + area A) - intersection, IoU = intersection / union, every
// operation rounded in single precision; the byte is IoU > iouThreshold (a
// NaN IoU, from two empty boxes, gives 0). Boxes that only touch intersect in
// 0 and are marked only for a negative threshold. max(x, y) is
// x > y ? x : y and min(x, y) is x < y ? x : y, as the vector max and min
// instructions compute them, so the 8-lane path gives the bytes of the
// scalar one.
//
// The range is walked in runs along j inside one row (b, i): A's extents and
// area are formed once per run; the run's boxes B are taken 8 at a time
// (four loads and a transpose into one vector per coordinate), then one at a
// time.
#include <immintrin.h>

#include "jobkernels/records/nms.h"
#include "runtime/entry.h"

namespace jk::generators {
namespace {

inline float Max(float x, float y) { return x > y ? x : y; }
inline float Min(float x, float y) { return x < y ? x : y; }

struct Extents {
  float low0, high0, low1, high1, area;
};

template <int32_t kEncoding>
inline Extents BoxExtents(const float* c) {
  Extents e;
  if constexpr (kEncoding == JK_BOX_CORNERS) {
    e.low0 = Min(c[0], c[2]);
    e.high0 = Max(c[0], c[2]);
    e.low1 = Min(c[1], c[3]);
    e.high1 = Max(c[1], c[3]);
    e.area = (e.high1 - e.low1) * (e.high0 - e.low0);
  } else {
    e.low0 = c[0] - c[2] * 0.5f;
    e.high0 = c[0] + c[2] * 0.5f;
    e.low1 = c[1] - c[3] * 0.5f;
    e.high1 = c[1] + c[3] * 0.5f;
    e.area = c[3] * c[2];
  }
  return e;
}

inline uint8_t Overlaps(const Extents& a, const Extents& b, float threshold) {
  const float start0 = Max(b.low0, a.low0), end0 = Min(b.high0, a.high0);
  if (start0 > end0) return 0;
  const float start1 = Max(b.low1, a.low1), end1 = Min(b.high1, a.high1);
  if (start1 > end1) return 0;
  const float intersection = (end1 - start1) * (end0 - start0);
  const float unionArea = (b.area + a.area) - intersection;
  return intersection / unionArea > threshold ? 1 : 0;
}

// Bytes for the 8 boxes from p (32 floats) against A.
template <int32_t kEncoding>
inline void Overlaps8(const Extents& a, const float* p, float threshold, uint8_t* out) {
  // Two boxes per load; after the transpose the lanes hold boxes
  // 0, 2, 4, 6, 1, 3, 5, 7.
  const __m256 r0 = _mm256_loadu_ps(p), r1 = _mm256_loadu_ps(p + 8);
  const __m256 r2 = _mm256_loadu_ps(p + 16), r3 = _mm256_loadu_ps(p + 24);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 c0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 c2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 c3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 low0, high0, low1, high1, area;
  if constexpr (kEncoding == JK_BOX_CORNERS) {
    low0 = _mm256_min_ps(c0, c2);
    high0 = _mm256_max_ps(c0, c2);
    low1 = _mm256_min_ps(c1, c3);
    high1 = _mm256_max_ps(c1, c3);
    area = _mm256_mul_ps(_mm256_sub_ps(high1, low1), _mm256_sub_ps(high0, low0));
  } else {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 h0 = _mm256_mul_ps(c2, half), h1 = _mm256_mul_ps(c3, half);
    low0 = _mm256_sub_ps(c0, h0);
    high0 = _mm256_add_ps(c0, h0);
    low1 = _mm256_sub_ps(c1, h1);
    high1 = _mm256_add_ps(c1, h1);
    area = _mm256_mul_ps(c3, c2);
  }
  const __m256 start0 = _mm256_max_ps(low0, _mm256_set1_ps(a.low0));
  const __m256 end0 = _mm256_min_ps(high0, _mm256_set1_ps(a.high0));
  const __m256 start1 = _mm256_max_ps(low1, _mm256_set1_ps(a.low1));
  const __m256 end1 = _mm256_min_ps(high1, _mm256_set1_ps(a.high1));
  const __m256 intersection = _mm256_mul_ps(_mm256_sub_ps(end1, start1), _mm256_sub_ps(end0, start0));
  const __m256 unionArea = _mm256_sub_ps(_mm256_add_ps(area, _mm256_set1_ps(a.area)), intersection);
  const __m256 iou = _mm256_div_ps(intersection, unionArea);
  __m256 hit = _mm256_cmp_ps(iou, _mm256_set1_ps(threshold), _CMP_GT_OQ);
  hit = _mm256_andnot_ps(_mm256_cmp_ps(start0, end0, _CMP_GT_OQ), hit);
  hit = _mm256_andnot_ps(_mm256_cmp_ps(start1, end1, _CMP_GT_OQ), hit);
  // Back to box order, then 0 / 1 words packed to bytes.
  const __m256i ordered =
      _mm256_permutevar8x32_epi32(_mm256_castps_si256(hit), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  const __m256i bits = _mm256_and_si256(ordered, _mm256_set1_epi32(1));
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(words, words));
}

template <int32_t kEncoding>
void IoURange(const JkNonMaxSuppressionIoURecord& r, int32_t begin, int32_t end) {
  if (begin >= end) return;
  const int64_t n = r.boxCount;
  const float threshold = r.iouThreshold;
  int64_t j = begin % n;
  int64_t row = begin / n;  // b * n + i: the box index of A within the buffer
  for (int64_t at = begin; at < end;) {
    const int64_t run = end - at < n - j ? end - at : n - j;
    const Extents a = BoxExtents<kEncoding>(r.boxes + row * 4);
    const float* batchBoxes = r.boxes + (row - row % n) * 4;
    uint8_t* out = r.overlapMask + at;
    int64_t q = 0;
    for (; q + 8 <= run; q += 8) Overlaps8<kEncoding>(a, batchBoxes + (j + q) * 4, threshold, out + q);
    for (; q < run; ++q) out[q] = Overlaps(a, BoxExtents<kEncoding>(batchBoxes + (j + q) * 4), threshold);
    at += run;
    j = 0;
    ++row;
  }
}

}  // namespace

void NonMaxSuppressionIoUJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkNonMaxSuppressionIoURecord& r = *static_cast<const JkNonMaxSuppressionIoURecord*>(jobRecord);
  switch (r.centerPointBox) {
    case JK_BOX_CORNERS: return IoURange<JK_BOX_CORNERS>(r, begin, end);
    case JK_BOX_CENTER: return IoURange<JK_BOX_CENTER>(r, begin, end);
    default: rt::RaiseError("System.ArgumentOutOfRangeException", "");
  }
}

}  // namespace jk::generators

JK_EXPORT_PARALLEL_JOB(NonMaxSuppressionIoUJob, ::jk::generators::NonMaxSuppressionIoUJobBatch)
