// SoftmaxJob and LogSoftmaxJob: one row (an [outer, reduceLength,
// innerLength] pair of outer block and inner position) per work index.
//
// Per row x_0 .. x_(L-1):
//   m   = the row maximum: from -3.4028235e38, m = (m > x_k) ? m : x_k in
//         increasing k (a NaN survives only in the last position; any NaN
//         makes the whole row NaN through the sum anyway)
//   e_k = ExpF32(x_k - m), s = sum of the e_k from +0
//   SoftmaxJob     e_k is stored, then every output is multiplied by
//                  r = 1 / s (one exact division per row)
//   LogSoftmaxJob  c = m + LogF32(s), rounded once; output x_k - c
// A row of -inf gives s = +0 and NaN everywhere (0 * inf, -inf - -inf); a
// row holding +inf or NaN gives NaN everywhere.
//
// Paths.
// - Contiguous (innerLength 1), rows of at least 8 elements whose output
//   does not start within the 128 bytes after the input (a partial overlap):
//   the exponentials and the final pass run 8 lanes, four accumulators while
//   32 elements remain, then one for further blocks of 8, then a scalar tail.
//   The lane sums are added together at the end, so s may differ in the last
//   bits from a sequential sum. The maximum is exactly the sequential one.
//   The exponentials of a block of 32 are formed two vectors at a time,
//   with the exponential's grouped form (ExpF32's bits, a shorter scaling
//   where every lane is at least -86).
// - Every other contiguous row runs scalar and strictly sequential.
// - Strided (innerLength > 1): the batch in runs inside one outer block; 8
//   neighbouring columns share one pass, one column per lane, then single
//   columns. Each lane runs the scalar sequence of its column, and the lane
//   forms of ExpF32 and LogF32 give the scalar forms' bits, so every column
//   gets exactly the strictly sequential result whatever its neighbours.
// In place (output = input) every element is read before it is written.
// LogSoftmaxJob writes the rows that start 8 MiB or more into an output
// apart from its input with streaming stores (kStreamFromBytes below).
#include "kernels/softmax/softmax.h"

#include <immintrin.h>
#include <stddef.h>

#include "jobkernels/records/softmax.h"
#include "kernels/reduce/axis_view.h"
#include "kernels/reduce/reduce.h"
#include "math/math.h"
#include "runtime/entry.h"

namespace jk::softmax {
namespace {

using reduce::kMostNegativeF32;

inline float HorizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The per-result steps, in scalar and 8-lane form.
template <Result R>
struct Member;

template <>
struct Member<Result::Softmax> {
  static constexpr bool kStoresExponentials = true;
  // The row's final value from m and s: r = 1 / s.
  static float Final(float, float s) { return 1.0f / s; }
  static __m256 Final(__m256, __m256 s) { return _mm256_div_ps(_mm256_set1_ps(1.0f), s); }
  // Output element k from its input x, its stored exponential e and the
  // final value.
  static float Apply(float, float e, float r) { return e * r; }
  static __m256 Apply(__m256, __m256 e, __m256 r) { return _mm256_mul_ps(e, r); }
};

template <>
struct Member<Result::LogSoftmax> {
  static constexpr bool kStoresExponentials = false;
  static float Final(float m, float s) { return m + math::LogF32(s); }
  static __m256 Final(__m256 m, __m256 s) { return _mm256_add_ps(m, math::LogF32(s)); }
  static float Apply(float x, float, float c) { return x - c; }
  static __m256 Apply(__m256 x, __m256, __m256 c) { return _mm256_sub_ps(x, c); }
};

// One row of stride `stride`, every pass scalar and in increasing k.
template <Result R>
void SequentialRow(const float* p, float* q, int32_t n, ptrdiff_t stride) {
  using M = Member<R>;
  float m = kMostNegativeF32;
  for (int32_t k = 0; k < n; ++k) {
    const float x = p[k * stride];
    m = m > x ? m : x;
  }
  float s = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    const float e = math::ExpF32(p[k * stride] - m);
    if (M::kStoresExponentials) q[k * stride] = e;
    s += e;
  }
  const float f = M::Final(m, s);
  for (int32_t k = 0; k < n; ++k) {
    const ptrdiff_t at = k * stride;
    q[at] = M::Apply(p[at], M::kStoresExponentials ? q[at] : 0.0f, f);
  }
}

// Output rows that start this many bytes or more into the output are
// written with streaming stores where the last pass is the only one to write
// them (LogSoftmaxJob, the row's output apart from its input): an output that
// reaches past them is far larger than the caches it would pass through, so
// its reader finds it in memory either way, while a streaming store skips
// reading each line before writing it. Smaller outputs stay in the caches
// for their reader. (The job sees no total extent, but an output that holds
// row r is at least r rows long.) SoftmaxJob's rows hold their exponentials
// in the cache when the last pass runs, and keep ordinary stores.
constexpr int64_t kStreamFromBytes = int64_t{8} << 20;

// LogSoftmaxJob's last pass over a streamed row: elements before the first
// 64-byte boundary of q one by one, then whole cache lines (two aligned
// blocks of 8) with streaming stores, then the rest one by one, each x_k - c
// as in every other path. A line never takes both kinds of store, which
// would cost it a read and an eviction.
inline void StreamDifferences(const float* p, float* q, int32_t n, float c) {
  const int32_t head = static_cast<int32_t>(((64 - (reinterpret_cast<uintptr_t>(q) & 63)) & 63) / sizeof(float));
  const __m256 cv = _mm256_set1_ps(c);
  int32_t k = 0;
  for (; k < head && k < n; ++k) q[k] = p[k] - c;
  for (; n - k >= 16; k += 16) {
    _mm256_stream_ps(q + k, _mm256_sub_ps(_mm256_loadu_ps(p + k), cv));
    _mm256_stream_ps(q + k + 8, _mm256_sub_ps(_mm256_loadu_ps(p + k + 8), cv));
  }
  for (; k < n; ++k) q[k] = p[k] - c;
}

// One contiguous row of at least 8 elements on 8 lanes; with `stream`
// (LogSoftmaxJob only) the last pass goes out with streaming stores.
template <Result R>
void LaneRow(const float* p, float* q, int32_t n, bool stream) {
  using M = Member<R>;
  const float m = reduce::ContiguousMaxF32(p, n);
  const __m256 mv = _mm256_set1_ps(m);
  auto exp8 = [&](int32_t k) {
    // x - m is at most 0 (m is the maximum) or NaN, where the non-positive
    // form of the exponential gives ExpF32's bits.
    const __m256 e = math::ExpF32NonPositive(_mm256_sub_ps(_mm256_loadu_ps(p + k), mv));
    if (M::kStoresExponentials) _mm256_storeu_ps(q + k, e);
    return e;
  };
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  int32_t k = 0;
  // Blocks of 32 in two pairs of exponentials, each pair formed at once
  // (the bits of one at a time); every vector goes to its own accumulator.
  auto pair = [&](int32_t j, __m256 (&e)[2]) __attribute__((always_inline)) {
    const __m256 d[2] = {_mm256_sub_ps(_mm256_loadu_ps(p + j), mv), _mm256_sub_ps(_mm256_loadu_ps(p + j + 8), mv)};
    math::ExpF32NonPositive(d, e);
    if (M::kStoresExponentials) {
      _mm256_storeu_ps(q + j, e[0]);
      _mm256_storeu_ps(q + j + 8, e[1]);
    }
  };
  for (; n - k >= 32; k += 32) {
    __m256 e[2];
    pair(k, e);
    a0 = _mm256_add_ps(a0, e[0]);
    a1 = _mm256_add_ps(a1, e[1]);
    pair(k + 16, e);
    a2 = _mm256_add_ps(a2, e[0]);
    a3 = _mm256_add_ps(a3, e[1]);
  }
  for (; n - k >= 8; k += 8) a0 = _mm256_add_ps(a0, exp8(k));
  float s = HorizontalSum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  for (; k < n; ++k) {
    const float e = math::ExpF32(p[k] - m);
    if (M::kStoresExponentials) q[k] = e;
    s += e;
  }

  const float f = M::Final(m, s);
  if (!M::kStoresExponentials && stream) {
    StreamDifferences(p, q, n, f);
    return;
  }
  const __m256 fv = _mm256_set1_ps(f);
  auto apply8 = [&](int32_t j) {
    const __m256 x = M::kStoresExponentials ? _mm256_setzero_ps() : _mm256_loadu_ps(p + j);
    const __m256 e = M::kStoresExponentials ? _mm256_loadu_ps(q + j) : _mm256_setzero_ps();
    _mm256_storeu_ps(q + j, M::Apply(x, e, fv));
  };
  k = 0;
  for (; n - k >= 32; k += 32) {
    apply8(k);
    apply8(k + 8);
    apply8(k + 16);
    apply8(k + 24);
  }
  for (; n - k >= 8; k += 8) apply8(k);
  for (; k < n; ++k) q[k] = M::Apply(p[k], M::kStoresExponentials ? q[k] : 0.0f, f);
}

// Eight neighbouring strided columns, one per lane, each exactly as
// SequentialRow computes it.
template <Result R>
void StridedColumns8(const float* p, float* q, int32_t n, ptrdiff_t stride) {
  using M = Member<R>;
  __m256 m = _mm256_set1_ps(kMostNegativeF32);
  // MAXPS gives "first > second ? first : second", the sequential rule.
  for (int32_t k = 0; k < n; ++k) m = _mm256_max_ps(m, _mm256_loadu_ps(p + k * stride));
  __m256 s = _mm256_setzero_ps();
  for (int32_t k = 0; k < n; ++k) {
    const __m256 e = math::ExpF32(_mm256_sub_ps(_mm256_loadu_ps(p + k * stride), m));
    if (M::kStoresExponentials) _mm256_storeu_ps(q + k * stride, e);
    s = _mm256_add_ps(s, e);
  }
  const __m256 f = M::Final(m, s);
  for (int32_t k = 0; k < n; ++k) {
    const ptrdiff_t at = k * stride;
    const __m256 x = M::kStoresExponentials ? _mm256_setzero_ps() : _mm256_loadu_ps(p + at);
    const __m256 e = M::kStoresExponentials ? _mm256_loadu_ps(q + at) : _mm256_setzero_ps();
    _mm256_storeu_ps(q + at, M::Apply(x, e, f));
  }
}

// True when output starts within the 128 bytes after input: a partial
// overlap that the lane path's block loads and stores would see.
inline bool PartialOverlap(const float* input, const float* output) {
  const uintptr_t in = reinterpret_cast<uintptr_t>(input);
  const uintptr_t out = reinterpret_cast<uintptr_t>(output);
  return out > in && out - in < 128;
}

template <Result R>
void SoftmaxBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkSoftmaxRecord* record = static_cast<const JkSoftmaxRecord*>(jobRecord);
  const int32_t n = record->reduceLength;
  const int32_t inner = record->innerLength;
  // Lengths below 1 describe no row: such a batch does nothing, as in the
  // reductions over the same view.
  if (end <= begin || reduce::EmptyView(n, inner)) return;
  const float* input = record->input;
  float* output = record->output;
  if (inner == 1) {
    const int64_t streamFromRow = kStreamFromBytes / (static_cast<int64_t>(n) * sizeof(float));
    // Float-aligned outputs only: the streaming stores need aligned lines.
    const bool mayStream =
        !Member<R>::kStoresExponentials && (reinterpret_cast<uintptr_t>(output) & (sizeof(float) - 1)) == 0;
    bool streamed = false;
    for (int32_t r = begin; r < end; ++r) {
      const ptrdiff_t at = static_cast<ptrdiff_t>(r) * n;
      const float* p = input + at;
      float* q = output + at;
      if (n >= 8 && !PartialOverlap(p, q)) {
        // Only a row whose output lies apart from its input streams.
        const bool stream = mayStream && r >= streamFromRow && (q + n <= p || p + n <= q);
        streamed |= stream;
        LaneRow<R>(p, q, n, stream);
      } else {
        SequentialRow<R>(p, q, n, 1);
      }
    }
    // Streaming stores are weakly ordered: the fence makes them visible
    // before the batch is reported done.
    if (streamed) _mm_sfence();
    return;
  }
  reduce::ForEachRun(n, inner, begin, end, [&](ptrdiff_t columnOffset, int32_t, int32_t m) {
    const float* p = input + columnOffset;
    float* q = output + columnOffset;
    int32_t j = 0;
    for (; m - j >= 8; j += 8) StridedColumns8<R>(p + j, q + j, n, inner);
    for (; j < m; ++j) SequentialRow<R>(p + j, q + j, n, inner);
  });
}

}  // namespace

#define JK_SOFTMAX_DEFINE_BATCH(job, member) \
  void job##Batch(void* jobRecord, int32_t begin, int32_t end) { SoftmaxBatch<Result::member>(jobRecord, begin, end); }
JK_SOFTMAX_MEMBERS(JK_SOFTMAX_DEFINE_BATCH)
#undef JK_SOFTMAX_DEFINE_BATCH

}  // namespace jk::softmax

#define JK_SOFTMAX_EXPORT(job, member) JK_EXPORT_PARALLEL_JOB(job, ::jk::softmax::job##Batch)
JK_SOFTMAX_MEMBERS(JK_SOFTMAX_EXPORT)
#undef JK_SOFTMAX_EXPORT
