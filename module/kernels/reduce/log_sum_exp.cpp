// ReduceLogSumExpF32Job: LogF32(sum of ExpF32(x_k - m)) + m per column, m the
// column maximum by the ReduceMaxF32Job rule, so that no term exceeds 1 for
// finite inputs and the sum cannot overflow.
//
// Two passes per column: the maximum (strictly sequential in its result), then
// the exponentials. In the contiguous path with at least 8 elements the terms
// are gathered in four 8-lane partial sums over the first floor(n / 32) * 32
// elements, then one 8-lane sum seeded with (running total, 0, ..., 0) over the
// groups of 8 up to floor(n / 8) * 8, then the last n % 8 one at a time (the
// four sums combined as (a0 + a1) + (a2 + a3), the lanes of a sum as
// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7))). Below
// 8 elements, and in the strided path, where each column is taken on its own,
// the terms are added one at a time in increasing k.
//
// A column whose maximum is infinite is shifted by 0 instead: the shift would
// turn a +infinity element into infinity - infinity = NaN, where the log of
// the sum is +infinity (and a NaN element still gives NaN).
#include "jobkernels/records/reduce.h"
#include "kernels/reduce/axis_view.h"
#include "kernels/reduce/reduce.h"
#include "math/math.h"
#include "runtime/entry.h"

namespace jk::reduce {
namespace {

float HorizontalSum(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

// The shift of a column with maximum m: m itself, or 0 when m is infinite.
float Shift(float m) { return (m > kMostPositiveF32 || m < kMostNegativeF32) ? 0.0f : m; }

float ContiguousLogSumExp(const float* p, int32_t n) {
  const float m = Shift(ContiguousMaxF32(p, n));
  float s = 0.0f;
  int32_t k = 0;
  if (n >= 8) {
    const __m256 mv = _mm256_set1_ps(m);
    const int32_t n32 = n & ~31;
    if (n32 > 0) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (; k < n32; k += 32) {
        a0 = _mm256_add_ps(a0, math::ExpF32(_mm256_sub_ps(_mm256_loadu_ps(p + k), mv)));
        a1 = _mm256_add_ps(a1, math::ExpF32(_mm256_sub_ps(_mm256_loadu_ps(p + k + 8), mv)));
        a2 = _mm256_add_ps(a2, math::ExpF32(_mm256_sub_ps(_mm256_loadu_ps(p + k + 16), mv)));
        a3 = _mm256_add_ps(a3, math::ExpF32(_mm256_sub_ps(_mm256_loadu_ps(p + k + 24), mv)));
      }
      s = HorizontalSum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    }
    const int32_t n8 = n & ~7;
    if (k < n8) {
      __m256 a = _mm256_setr_ps(s, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
      for (; k < n8; k += 8) a = _mm256_add_ps(a, math::ExpF32(_mm256_sub_ps(_mm256_loadu_ps(p + k), mv)));
      s = HorizontalSum(a);
    }
  }
  for (; k < n; ++k) s += math::ExpF32(p[k] - m);
  // LogF32(0) is -infinity, so a column of -infinity values stays -infinity.
  return math::LogF32(s) + m;
}

float StridedLogSumExp(const float* p, int32_t n, int32_t innerLength) {
  float m = kMostNegativeF32;
  const float* q = p;
  for (int32_t k = 0; k < n; ++k, q += innerLength) m = m > *q ? m : *q;
  m = Shift(m);
  float s = 0.0f;
  q = p;
  for (int32_t k = 0; k < n; ++k, q += innerLength) s += math::ExpF32(*q - m);
  return math::LogF32(s) + m;
}

}  // namespace

void ReduceLogSumExpF32JobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkReduceLogRecord* record = static_cast<const JkReduceLogRecord*>(jobRecord);
  const int32_t n = record->reduceLength;
  const int32_t innerLength = record->innerLength;
  if (end <= begin || EmptyView(n, innerLength)) return;
  const float* input = record->input;
  float* output = record->output;
  if (innerLength == 1) {
    const float* row = input + static_cast<ptrdiff_t>(begin) * n;
    for (int32_t o = begin; o < end; ++o, row += n) output[o] = ContiguousLogSumExp(row, n);
    return;
  }
  ForEachRun(n, innerLength, begin, end, [&](ptrdiff_t columnOffset, int32_t o, int32_t m) {
    for (int32_t j = 0; j < m; ++j) output[o + j] = StridedLogSumExp(input + columnOffset + j, n, innerLength);
  });
}

}  // namespace jk::reduce

JK_EXPORT_PARALLEL_JOB(ReduceLogSumExpF32Job, ::jk::reduce::ReduceLogSumExpF32JobBatch)
