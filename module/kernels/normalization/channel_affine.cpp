// BatchNormalizationJob and ScaleBiasJob: one affine map per channel of a
// [batch][channels][innerLength] tensor, one flat element per work index.
//
//   BatchNormalizationJob  invStd = RsqrtF32(variance[c] + epsilon) (the sum
//                          rounded first), factor = scale[c] * invStd,
//                          y = fma(x - mean[c], factor, bias[c])
//   ScaleBiasJob           y = fma(x, scale[c], bias[c])
//
// A batch is walked in runs of one channel: the first run ends at the end of
// its channel or of the batch, each later run is a whole channel (or what is
// left of the batch), the channel returning to 0 after channels - 1. The
// constants of a run are formed once; its elements go 32 at a time (four
// 8-lane steps), then 8, then one by one, each with the same fused operation,
// so every path gives the same bits. output may be input.
#include <immintrin.h>
#include <stddef.h>

#include "jobkernels/records/normalization.h"
#include "kernels/normalization/normalization.h"
#include "math/math.h"

namespace jk::normalization {
namespace {

// y = fma(x - shift, factor, offset), the per-channel map with its constants.
// ScaleBiasJob has no shift: its map is fma(x, factor, offset) exactly.
template <bool kShift>
struct ChannelMap {
  float shift, factor, offset;
  float Apply(float x) const { return __builtin_fmaf(kShift ? x - shift : x, factor, offset); }
  __m256 Apply(__m256 x, __m256 s, __m256 f, __m256 o) const {
    return _mm256_fmadd_ps(kShift ? _mm256_sub_ps(x, s) : x, f, o);
  }
};

template <bool kShift>
void MapRun(const ChannelMap<kShift>& map, const float* x, float* y, int32_t n) {
  const __m256 s = _mm256_set1_ps(map.shift), f = _mm256_set1_ps(map.factor), o = _mm256_set1_ps(map.offset);
  int32_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
    const __m256 x2 = _mm256_loadu_ps(x + i + 16), x3 = _mm256_loadu_ps(x + i + 24);
    _mm256_storeu_ps(y + i, map.Apply(x0, s, f, o));
    _mm256_storeu_ps(y + i + 8, map.Apply(x1, s, f, o));
    _mm256_storeu_ps(y + i + 16, map.Apply(x2, s, f, o));
    _mm256_storeu_ps(y + i + 24, map.Apply(x3, s, f, o));
  }
  for (; n - i >= 8; i += 8) _mm256_storeu_ps(y + i, map.Apply(_mm256_loadu_ps(x + i), s, f, o));
  for (; i < n; ++i) y[i] = map.Apply(x[i]);
}

// Calls run(channel, first element, count) for the channel runs of [begin, end).
template <class Run>
void ForEachChannelRun(int32_t channels, int32_t innerLength, int32_t begin, int32_t end, Run&& run) {
  int32_t c = (begin / innerLength) % channels;
  int32_t i = begin;
  int32_t n = end - begin < innerLength - begin % innerLength ? end - begin : innerLength - begin % innerLength;
  while (i < end) {
    run(c, i, n);
    i += n;
    if (++c == channels) c = 0;
    n = end - i < innerLength ? end - i : innerLength;
  }
}

}  // namespace

void BatchNormalizationJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkBatchNormalizationRecord* r = static_cast<const JkBatchNormalizationRecord*>(jobRecord);
  if (end <= begin) return;
  ForEachChannelRun(r->channels, r->innerLength, begin, end, [&](int32_t c, int32_t i, int32_t n) {
    const float invStd = math::RsqrtF32(r->variance[c] + r->epsilon);
    const ChannelMap<true> map{r->mean[c], r->scale[c] * invStd, r->bias[c]};
    MapRun(map, r->input + i, r->output + i, n);
  });
}

void ScaleBiasJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkScaleBiasRecord* r = static_cast<const JkScaleBiasRecord*>(jobRecord);
  if (end <= begin) return;
  ForEachChannelRun(r->channels, r->innerLength, begin, end, [&](int32_t c, int32_t i, int32_t n) {
    const ChannelMap<false> map{0.0f, r->scale[c], r->bias[c]};
    MapRun(map, r->input + i, r->output + i, n);
  });
}

}  // namespace jk::normalization
