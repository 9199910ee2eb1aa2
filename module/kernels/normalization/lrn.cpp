// LRNJob: y = x * PowF32(fma(squareSumScale, S, bias), -beta), S the sum of
// squares over the channel window [max(0, c - windowBefore),
// min(channels - 1, c + windowAfter)] at the same batch item and position.
//
// Work indices run channel fastest. A batch is walked in runs: the channels
// c0, c0 + 1, ... of one position, up to the last channel or the end of the
// batch. Each run starts its sum afresh: S = fma(x_k, x_k, S) over the first
// channel's window in increasing k. Moving from c to c + 1, channel
// e = c + 1 + windowAfter enters when e < channels and l = c - windowBefore
// leaves when l >= 0:
//   enters only        S = fma(x_e, x_e, S)
//   enters and leaves  S = S + fms(x_e, x_e, x_l * x_l)   (x_l * x_l rounded)
//   leaves only        S = fma(-x_l, x_l, S)
// and while the window does not change the power is not evaluated again.
// The power is the scalar PowF32's, through PowF32WithExponent (the same
// bits, the steps that depend on -beta alone done once per run); -beta is
// beta with its sign bit flipped.
//
// Runs that cover every channel of 8 neighbouring positions of one batch item
// are computed together, one position per lane: the loads and stores of a
// channel are then 8 adjacent elements, every lane takes exactly the scalar
// steps above, and the power for one exponent (PowF32's steps, with those
// that depend on -beta alone done once per run) gives the scalar form's bits
// on every lane.
// So a result depends only on where its run starts, never on the lanes; a
// batch that starts inside a position's channels still sums that run from
// its own first window.
//
// input and output must not overlap: the window reads channels ahead of the
// one being written.
#include <immintrin.h>
#include <stddef.h>

#include "jobkernels/records/normalization.h"
#include "kernels/normalization/normalization.h"
#include "math/math.h"

namespace jk::normalization {
namespace {

struct LRNParameters {
  int32_t channels;
  int64_t windowBefore, windowAfter;
  float bias, negativeBeta, squareSumScale;
  ptrdiff_t channelStride;
};

// How the window changes when the walk moves from channel c to c + 1.
struct WindowMove {
  int64_t entering, leaving;
  bool enters, leaves;
};

inline WindowMove MoveFrom(const LRNParameters& p, int64_t c) {
  WindowMove w;
  w.entering = c + 1 + p.windowAfter;
  w.leaving = c - p.windowBefore;
  w.enters = w.entering <= p.channels - 1;
  w.leaves = w.leaving >= 0;
  return w;
}

// The first channel of a run and its window [lo, hi].
inline void FirstWindow(const LRNParameters& p, int64_t c0, int64_t* lo, int64_t* hi) {
  *lo = c0 - p.windowBefore > 0 ? c0 - p.windowBefore : 0;
  *hi = c0 + p.windowAfter < p.channels - 1 ? c0 + p.windowAfter : p.channels - 1;
}

// Channels [c0, c0 + count) of the position whose channel 0 is at x / y.
void ScalarRun(const LRNParameters& p, const float* x, float* y, int32_t c0, int32_t count) {
  const ptrdiff_t cs = p.channelStride;
  int64_t lo, hi;
  FirstWindow(p, c0, &lo, &hi);
  float s = 0.0f;
  for (int64_t k = lo; k <= hi; ++k) s = __builtin_fmaf(x[k * cs], x[k * cs], s);
  const math::PowF32WithExponent power(p.negativeBeta);
  float factor = 0.0f;
  bool reuse = false;
  for (int32_t c = c0; c < c0 + count; ++c) {
    if (!reuse) factor = power(__builtin_fmaf(p.squareSumScale, s, p.bias));
    y[c * cs] = x[c * cs] * factor;
    if (c + 1 == c0 + count) break;
    const WindowMove w = MoveFrom(p, c);
    if (w.enters && w.leaves) {
      const float xe = x[w.entering * cs], xl = x[w.leaving * cs];
      s = s + __builtin_fmaf(xe, xe, -(xl * xl));
    } else if (w.enters) {
      const float xe = x[w.entering * cs];
      s = __builtin_fmaf(xe, xe, s);
    } else if (w.leaves) {
      const float xl = x[w.leaving * cs];
      s = __builtin_fmaf(-xl, xl, s);
    }
    reuse = !(w.enters || w.leaves);
  }
}

// Every channel of 8 adjacent positions, x / y at channel 0 of the first.
// The walk goes in blocks of kLaneBlock channels: first the window sums and
// bases of the block (the sequential part), then the powers and products,
// which do not depend on one another. The job then runs at the throughput of
// the power itself: PowF32 works in double precision (4 lanes per step, one
// division and some 35 double operations per group of 4), about 6 cycles per
// element, and a cheaper power cannot give its bits (two methods of about
// 2^-40 relative error round differently wherever the exact value lies that
// close to a float midpoint, about one base in 2^16). What is left to the
// job is around the power: its exponent steps done once, its special-case
// selects skipped for ordinary lanes, and several powers in flight.
constexpr int32_t kLaneBlock = 16;
// Channels whose powers are evaluated together, so that the long
// dependency chains of several powers overlap.
constexpr int kGroup = 2;

inline bool AllFresh(const bool* fresh) {
  for (int g = 0; g < kGroup; ++g)
    if (!fresh[g]) return false;
  return true;
}

// Flattened: the power is inlined into the loop rather than called, which
// keeps the loop's vectors in registers across it.
[[gnu::flatten]] void LaneRun(const LRNParameters& p, const float* x, float* y) {
  const ptrdiff_t cs = p.channelStride;
  const __m256 scale = _mm256_set1_ps(p.squareSumScale), bias = _mm256_set1_ps(p.bias);
  const math::PowF32WithExponent power(p.negativeBeta);
  int64_t lo, hi;
  FirstWindow(p, 0, &lo, &hi);
  __m256 s = _mm256_setzero_ps();
  for (int64_t k = lo; k <= hi; ++k) {
    const __m256 v = _mm256_loadu_ps(x + k * cs);
    s = _mm256_fmadd_ps(v, v, s);
  }
  __m256 factor = _mm256_setzero_ps();
  bool reuse = false;  // the window of the channel before did not change
  __m256 base[kLaneBlock];
  bool fresh[kLaneBlock];
  for (int32_t first = 0; first < p.channels; first += kLaneBlock) {
    const int32_t count = p.channels - first < kLaneBlock ? p.channels - first : kLaneBlock;
    for (int32_t j = 0; j < count; ++j) {
      const int32_t c = first + j;
      base[j] = _mm256_fmadd_ps(scale, s, bias);
      fresh[j] = !reuse;
      if (c + 1 == p.channels) break;
      const WindowMove w = MoveFrom(p, c);
      if (w.enters && w.leaves) {
        const __m256 xe = _mm256_loadu_ps(x + w.entering * cs), xl = _mm256_loadu_ps(x + w.leaving * cs);
        s = _mm256_add_ps(s, _mm256_fmsub_ps(xe, xe, _mm256_mul_ps(xl, xl)));
      } else if (w.enters) {
        const __m256 xe = _mm256_loadu_ps(x + w.entering * cs);
        s = _mm256_fmadd_ps(xe, xe, s);
      } else if (w.leaves) {
        const __m256 xl = _mm256_loadu_ps(x + w.leaving * cs);
        s = _mm256_fnmadd_ps(xl, xl, s);  // -(x_l x_l) + S, one rounding
      }
      reuse = !(w.enters || w.leaves);
    }
    for (int32_t j = 0; j < count; ++j) {
      const int32_t c = first + j;
      if (j + kGroup <= count && AllFresh(fresh + j)) {
        // kGroup channels with powers of their own: their powers at once.
        __m256 b[kGroup], f[kGroup];
        for (int g = 0; g < kGroup; ++g) b[g] = base[j + g];
        power.Group(b, f);
        for (int g = 0; g < kGroup; ++g)
          _mm256_storeu_ps(y + (c + g) * cs, _mm256_mul_ps(_mm256_loadu_ps(x + (c + g) * cs), f[g]));
        factor = f[kGroup - 1];
        j += kGroup - 1;
        continue;
      }
      if (fresh[j]) factor = power(base[j]);
      _mm256_storeu_ps(y + c * cs, _mm256_mul_ps(_mm256_loadu_ps(x + c * cs), factor));
    }
  }
}

}  // namespace

void LRNJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkLRNRecord& r = *static_cast<const JkLRNRecord*>(jobRecord);
  if (end <= begin) return;
  const int32_t channels = r.channels;
  const int32_t inner = r.innerLength;
  LRNParameters p;
  p.channels = channels;
  p.windowBefore = r.windowBefore;
  p.windowAfter = r.windowAfter;
  p.bias = r.bias;
  p.negativeBeta = __builtin_bit_cast(float, __builtin_bit_cast(uint32_t, r.beta) ^ 0x80000000u);
  p.squareSumScale = r.squareSumScale;
  p.channelStride = inner;

  int32_t c = begin % channels;
  const int32_t position = begin / channels;
  int32_t s = position % inner;
  int32_t n = position / inner;
  int64_t a = begin;
  while (a < end) {
    const ptrdiff_t at = static_cast<ptrdiff_t>(n) * r.batchStride + s;
    const int64_t left = end - a;
    if (c == 0 && s + 8 <= inner && left >= 8 * static_cast<int64_t>(channels)) {
      LaneRun(p, r.input + at, r.output + at);
      a += 8 * static_cast<int64_t>(channels);
      s += 8;
    } else {
      const int32_t count = left < channels - c ? static_cast<int32_t>(left) : channels - c;
      ScalarRun(p, r.input + at, r.output + at, c, count);
      a += count;
      c = 0;
      ++s;
    }
    if (s == inner) {
      s = 0;
      ++n;
    }
  }
}

}  // namespace jk::normalization
