// LayerNormalizationJob and RMSNormalizationJob: one row of a
// [rows][rowLength] tensor per work index, with the row's statistics read
// from rowStatistics and scale (and bias) applying along the row.
//
//   invStd = RsqrtF32(statistic + epsilon), the sum rounded first
//   LayerNormalizationJob  y[m] = fma((x[m] - mean) * scale[m], invStd, bias[m])
//                          (mean, variance) = rowStatistics[2r], [2r + 1]
//   RMSNormalizationJob    y[m] = (x[m] * scale[m]) * invStd
//                          statistic = rowStatistics[r]
//
// A row is computed in chunks of 32 elements into a local buffer (the last
// chunk holds rowLength % 32) and each chunk is moved to the output with the
// guarded block copy; a full chunk is four 8-lane steps, a partial one 8-lane
// steps, then 4-lane steps, then single elements, all with the same
// operations. Since a chunk is read whole before it is written, output may be
// input. A rowLength of 0 or less writes and reads nothing. Out of place,
// rows that start 8 MiB or more into the output go to memory with streaming
// stores in whole cache lines (kStreamFromBytes below), every element with
// the same arithmetic.
//
// A null output raises "System.ArgumentNullException" / "destination" at the
// first chunk of any batch: the copy is handed a null destination whenever
// output is null, not only when the offset into it happens to be 0, so a
// batch that starts at a later row stops instead of writing near address 0.
#include <immintrin.h>
#include <stddef.h>

#include "jobkernels/records/normalization.h"
#include "kernels/gemm/gemm_core.h"
#include "kernels/normalization/normalization.h"
#include "math/math.h"

namespace jk::normalization {
namespace {

constexpr int32_t kChunk = 32;

struct LayerStep {
  using Record = JkLayerNormalizationRecord;
  float mean, invStd;
  const float* scale;
  const float* bias;
  LayerStep(const Record& r, int32_t row)
      : mean(r.rowStatistics[2 * static_cast<ptrdiff_t>(row)]),
        invStd(math::RsqrtF32(r.rowStatistics[2 * static_cast<ptrdiff_t>(row) + 1] + r.epsilon)),
        scale(r.scale),
        bias(r.bias) {}
  float Apply(float x, int32_t m) const { return __builtin_fmaf((x - mean) * scale[m], invStd, bias[m]); }
  __m256 Apply(__m256 x, int32_t m) const {
    const __m256 d = _mm256_mul_ps(_mm256_sub_ps(x, _mm256_set1_ps(mean)), _mm256_loadu_ps(scale + m));
    return _mm256_fmadd_ps(d, _mm256_set1_ps(invStd), _mm256_loadu_ps(bias + m));
  }
  __m128 Apply(__m128 x, int32_t m) const {
    const __m128 d = _mm_mul_ps(_mm_sub_ps(x, _mm_set1_ps(mean)), _mm_loadu_ps(scale + m));
    return _mm_fmadd_ps(d, _mm_set1_ps(invStd), _mm_loadu_ps(bias + m));
  }
};

struct RMSStep {
  using Record = JkRMSNormalizationRecord;
  float invStd;
  const float* scale;
  RMSStep(const Record& r, int32_t row) : invStd(math::RsqrtF32(r.rowStatistics[row] + r.epsilon)), scale(r.scale) {}
  float Apply(float x, int32_t m) const { return (x * scale[m]) * invStd; }
  __m256 Apply(__m256 x, int32_t m) const {
    return _mm256_mul_ps(_mm256_mul_ps(x, _mm256_loadu_ps(scale + m)), _mm256_set1_ps(invStd));
  }
  __m128 Apply(__m128 x, int32_t m) const {
    return _mm_mul_ps(_mm_mul_ps(x, _mm_loadu_ps(scale + m)), _mm_set1_ps(invStd));
  }
};

// Elements [first, first + n) of a row, n < 32, into buffer[0 .. n).
template <class Step>
void ComputePartialChunk(const Step& step, const float* x, int32_t first, int32_t n, float* buffer) {
  int32_t j = 0;
  for (; n - j >= 8; j += 8) _mm256_storeu_ps(buffer + j, step.Apply(_mm256_loadu_ps(x + j), first + j));
  for (; n - j >= 4; j += 4) _mm_storeu_ps(buffer + j, step.Apply(_mm_loadu_ps(x + j), first + j));
  for (; j < n; ++j) buffer[j] = step.Apply(x[j], first + j);
}

// Output rows that start this many bytes or more into the output are
// written with streaming stores, out of place: an output that reaches past
// them is far larger than the caches it would pass through, and the reader
// that comes next finds it in memory either way, while a streaming store
// skips reading each line before writing it. Smaller outputs stay in the
// caches for their reader. (The job sees no total extent, but an output
// that holds row r is at least r rows long.)
constexpr int64_t kStreamFromBytes = int64_t{8} << 20;

// A row of an output that may stream: elements before the first 64-byte
// boundary of its destination one by one, then whole cache lines (two
// aligned blocks of 8) with streaming stores, then the remaining elements
// one by one: a line never takes both kinds of store, which would cost it a
// read and an eviction. Every element gets the arithmetic of the chunked
// path (the same in every path), so the row gets the same bits; the output
// is known not to be null here.
template <class Step>
void StreamRow(const Step& step, const float* x, float* out, int32_t n) {
  const int32_t head = static_cast<int32_t>(((64 - (reinterpret_cast<uintptr_t>(out) & 63)) & 63) / sizeof(float));
  int32_t m = 0;
  for (; m < head && m < n; ++m) out[m] = step.Apply(x[m], m);
  for (; n - m >= 16; m += 16) {
    _mm256_stream_ps(out + m, step.Apply(_mm256_loadu_ps(x + m), m));
    _mm256_stream_ps(out + m + 8, step.Apply(_mm256_loadu_ps(x + m + 8), m + 8));
  }
  for (; m < n; ++m) out[m] = step.Apply(x[m], m);
}

template <class Step>
void RowBatch(void* jobRecord, int32_t begin, int32_t end) {
  const typename Step::Record& r = *static_cast<const typename Step::Record*>(jobRecord);
  const int32_t n = r.rowLength;
  if (n <= 0) return;
  const int32_t fullEnd = n - n % kChunk;
  const int64_t streamFromRow = kStreamFromBytes / (static_cast<int64_t>(n) * sizeof(float));
  // Float-aligned outputs only: the streaming stores need aligned lines.
  const bool mayStream = r.output != nullptr &&
                         (reinterpret_cast<uintptr_t>(r.output) & (sizeof(float) - 1)) == 0;
  bool streamed = false;
  for (int32_t row = begin; row < end; ++row) {
    const Step step(r, row);
    const ptrdiff_t rowStart = static_cast<ptrdiff_t>(row) * n;
    const float* x = r.input + rowStart;
    float* const out = r.output != nullptr ? r.output + rowStart : nullptr;
    // A row whose output overlaps its input keeps the chunked path, which
    // reads each chunk whole before writing it.
    if (mayStream && row >= streamFromRow && (out + n <= x || x + n <= out)) {
      streamed = true;
      StreamRow(step, x, out, n);
      continue;
    }
    // Full chunks: a chunk buffer of its own, copied with the size known
    // here, so that the copy unrolls and the four vectors go from registers
    // to the output once the destination has been checked.
    for (int32_t first = 0; first < fullEnd; first += kChunk) {
      float chunk[kChunk];
#pragma GCC unroll 4
      for (int32_t j = 0; j < kChunk; j += 8)
        _mm256_storeu_ps(chunk + j, step.Apply(_mm256_loadu_ps(x + first + j), first + j));
      gemm::CopyBlockGuarded(out != nullptr ? out + first : nullptr, chunk, sizeof chunk);
    }
    if (fullEnd < n) {
      float buffer[kChunk];
      const int32_t count = n - fullEnd;
      ComputePartialChunk(step, x + fullEnd, fullEnd, count, buffer);
      gemm::CopyBlockGuarded(out != nullptr ? out + fullEnd : nullptr, buffer,
                             static_cast<uint64_t>(count) * sizeof(float));
    }
  }
  // Streaming stores are weakly ordered: the fence makes them visible before
  // the batch is reported done.
  if (streamed) _mm_sfence();
}

}  // namespace

void LayerNormalizationJobBatch(void* jobRecord, int32_t begin, int32_t end) { RowBatch<LayerStep>(jobRecord, begin, end); }
void RMSNormalizationJobBatch(void* jobRecord, int32_t begin, int32_t end) { RowBatch<RMSStep>(jobRecord, begin, end); }

}  // namespace jk::normalization
