// ResizeNearestGatherJob and ResizeLinearGatherJob: resize of the last two or
// three axes in one pass, from the per-axis tables of the resample table
// jobs (element offsets inside one input block, already multiplied by the
// input strides, and for the linear job one weight per output position).
//
// One work index is one flat output index of [outer][length0][length1]
// (three axes: [outer][length0][length1][length2]); the source block of
// outer index o starts at input + o * inputBlockLength. axisCount 2 selects
// the two-axis form, any other value the three-axis form. A batch is walked
// in runs along the last axis; the offsets of the leading axes (and their
// weights) are taken once per run.
//
// Nearest: output = block[T0[p0] + T1[j]] (three axes: + T2[k]), 32-bit words
// copied unchanged.
// Linear, two axes, with v(a, b) = block[a + b]:
//   L = fma(w1, v(lo0, hi1), (1 - w1) * v(lo0, lo1))
//   H = fma(w1, v(hi0, hi1), (1 - w1) * v(hi0, lo1))
//   output = fma(w0, H, L * (1 - w0))
// Linear, three axes, with lerp(a, b) = fma(w2, v(a + b, hi2), (1 - w2) * v(a + b, lo2)):
//   8 lanes:  A = fma(w1, lerp(hi0, hi1), lerp(hi0, lo1) * (1 - w1))
//             B = fma(w1, lerp(lo0, hi1), lerp(lo0, lo1) * (1 - w1))
//             output = fma(A, w0, B * (1 - w0))
//   single:   fma(w1 w0, lerp(hi0, hi1), fma((1 - w1) w0, lerp(hi0, lo1),
//             fma(w1 (1 - w0), lerp(lo0, hi1), lerp(lo0, lo1) * ((1 - w1)(1 - w0)))))
// The two three-axis orders agree up to rounding in the last bits; every
// product and 1 - w is rounded to float. Runs go 8 outputs at a time with
// 8-lane gathers of the last-axis offsets, then one at a time.
#include <immintrin.h>

#include "kernels/spatial/resize.h"
#include "kernels/spatial/resize_lanes.h"

namespace jk::resize {
namespace {

// Position of a batch: last-axis position, leading positions, outer index.
struct Walk {
  int32_t last;  // position on the last axis
  int32_t p1;    // second axis (three-axis form)
  int32_t p0;    // first axis
  int64_t o;     // outer index
};

template <int kAxes>
Walk Start(const JkResizeGatherRecord& r, int32_t begin) {
  Walk w{};
  if (kAxes == 2) {
    w.last = begin % r.length1;
    const int32_t rest = begin / r.length1;
    w.p0 = rest % r.length0;
    w.o = rest / r.length0;
  } else {
    w.last = begin % r.length2;
    int32_t rest = begin / r.length2;
    w.p1 = rest % r.length1;
    rest /= r.length1;
    w.p0 = rest % r.length0;
    w.o = rest / r.length0;
  }
  return w;
}

template <int kAxes>
void Advance(const JkResizeGatherRecord& r, Walk& w) {
  w.last = 0;
  if (kAxes == 3 && ++w.p1 < r.length1) return;
  w.p1 = 0;
  if (++w.p0 < r.length0) return;
  w.p0 = 0;
  ++w.o;
}

template <int kAxes>
void NearestBatch(const JkResizeGatherRecord& r, int32_t begin, int32_t end) {
  const int32_t* t0 = static_cast<const int32_t*>(r.axisTable);
  const int32_t* t1 = t0 + r.length0;
  const int32_t* t2 = t1 + r.length1;
  const int32_t* tLast = kAxes == 2 ? t1 : t2;
  const int32_t lastLength = kAxes == 2 ? r.length1 : r.length2;
  const int32_t* input = static_cast<const int32_t*>(r.input);
  int32_t* output = static_cast<int32_t*>(r.output);
  Walk w = Start<kAxes>(r, begin);
  for (int32_t i = begin; i < end;) {
    const int32_t n = end - i < lastLength - w.last ? end - i : lastLength - w.last;
    const int32_t lead = kAxes == 2 ? t0[w.p0] : t0[w.p0] + t1[w.p1];
    const int32_t* base = input + w.o * r.inputBlockLength + lead;
    const int32_t* t = tLast + w.last;
    int32_t* out = output + i;
    const int32_t room = r.inputBlockLength - 8 - lead;
    int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
      const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + k));
      int32_t first;
      __m256i d, unused;
      __m256i v;
      if (Compact(index, index, room, first, d, unused)) {
        v = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + first)), d);
      } else {
        v = _mm256_i32gather_epi32(base, index, 4);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), v);
    }
    for (; k < n; ++k) out[k] = base[t[k]];
    i += n;
    Advance<kAxes>(r, w);
  }
}

// One axis's entries: lower offsets, upper offsets, weights.
struct AxisPart {
  const int32_t* lo;
  const int32_t* hi;
  const float* w;
};

inline AxisPart Part(const int32_t* start, int32_t n) {
  return {start, start + n, reinterpret_cast<const float*>(start + 2 * static_cast<int64_t>(n))};
}

inline __m256 Gather(const float* base, __m256i index) { return _mm256_i32gather_ps(base, index, 4); }

void LinearBatch2(const JkResizeGatherRecord& r, int32_t begin, int32_t end) {
  const int32_t* table = static_cast<const int32_t*>(r.axisTable);
  const AxisPart a0 = Part(table, r.length0);
  const AxisPart a1 = Part(table + 3 * static_cast<int64_t>(r.length0), r.length1);
  const float* input = static_cast<const float*>(r.input);
  float* output = static_cast<float*>(r.output);
  const __m256 one = _mm256_set1_ps(1.0f);
  Walk w = Start<2>(r, begin);
  for (int32_t i = begin; i < end;) {
    const int32_t n = end - i < r.length1 - w.last ? end - i : r.length1 - w.last;
    const float* block = input + w.o * r.inputBlockLength;
    const float* rowLo = block + a0.lo[w.p0];
    const float* rowHi = block + a0.hi[w.p0];
    const int32_t room = r.inputBlockLength - 8 - (a0.lo[w.p0] > a0.hi[w.p0] ? a0.lo[w.p0] : a0.hi[w.p0]);
    const float w0 = a0.w[w.p0], v0 = 1.0f - w0;
    const int32_t* lo1 = a1.lo + w.last;
    const int32_t* hi1 = a1.hi + w.last;
    const float* w1 = a1.w + w.last;
    float* out = output + i;
    int32_t k = 0;
    const __m256 vw0 = _mm256_set1_ps(w0), vv0 = _mm256_set1_ps(v0);
    for (; k + 8 <= n; k += 8) {
      const __m256i il = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo1 + k));
      const __m256i ih = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi1 + k));
      const __m256 vw1 = _mm256_loadu_ps(w1 + k);
      const __m256 vv1 = _mm256_sub_ps(one, vw1);
      __m256 ll, lh, hl, hh;
      int32_t first;
      __m256i dl, dh;
      if (Compact(il, ih, room, first, dl, dh)) {
        const __m256 lo = _mm256_loadu_ps(rowLo + first), hi = _mm256_loadu_ps(rowHi + first);
        ll = _mm256_permutevar8x32_ps(lo, dl), lh = _mm256_permutevar8x32_ps(lo, dh);
        hl = _mm256_permutevar8x32_ps(hi, dl), hh = _mm256_permutevar8x32_ps(hi, dh);
      } else {
        ll = Gather(rowLo, il), lh = Gather(rowLo, ih), hl = Gather(rowHi, il), hh = Gather(rowHi, ih);
      }
      const __m256 l = _mm256_fmadd_ps(vw1, lh, _mm256_mul_ps(vv1, ll));
      const __m256 h = _mm256_fmadd_ps(vw1, hh, _mm256_mul_ps(vv1, hl));
      _mm256_storeu_ps(out + k, _mm256_fmadd_ps(vw0, h, _mm256_mul_ps(l, vv0)));
    }
    for (; k < n; ++k) {
      const float x1 = w1[k], y1 = 1.0f - x1;
      const float l = __builtin_fmaf(x1, rowLo[hi1[k]], y1 * rowLo[lo1[k]]);
      const float h = __builtin_fmaf(x1, rowHi[hi1[k]], y1 * rowHi[lo1[k]]);
      out[k] = __builtin_fmaf(w0, h, l * v0);
    }
    i += n;
    Advance<2>(r, w);
  }
}

void LinearBatch3(const JkResizeGatherRecord& r, int32_t begin, int32_t end) {
  const int32_t* table = static_cast<const int32_t*>(r.axisTable);
  const AxisPart a0 = Part(table, r.length0);
  const AxisPart a1 = Part(table + 3 * static_cast<int64_t>(r.length0), r.length1);
  const AxisPart a2 = Part(table + 3 * (static_cast<int64_t>(r.length0) + r.length1), r.length2);
  const float* input = static_cast<const float*>(r.input);
  float* output = static_cast<float*>(r.output);
  const __m256 one = _mm256_set1_ps(1.0f);
  Walk w = Start<3>(r, begin);
  for (int32_t i = begin; i < end;) {
    const int32_t n = end - i < r.length2 - w.last ? end - i : r.length2 - w.last;
    const float* block = input + w.o * r.inputBlockLength;
    // The four rows (lo0 or hi0) + (lo1 or hi1) of this run.
    const float* ll = block + (a0.lo[w.p0] + a1.lo[w.p1]);
    const float* lh = block + (a0.lo[w.p0] + a1.hi[w.p1]);
    const float* hl = block + (a0.hi[w.p0] + a1.lo[w.p1]);
    const float* hh = block + (a0.hi[w.p0] + a1.hi[w.p1]);
    const float w0 = a0.w[w.p0], v0 = 1.0f - w0;
    const float w1 = a1.w[w.p1], v1 = 1.0f - w1;
    const int32_t lead0 = a0.lo[w.p0] > a0.hi[w.p0] ? a0.lo[w.p0] : a0.hi[w.p0];
    const int32_t lead1 = a1.lo[w.p1] > a1.hi[w.p1] ? a1.lo[w.p1] : a1.hi[w.p1];
    const int32_t room = r.inputBlockLength - 8 - (lead0 + lead1);  // for the farthest of the four rows
    const int32_t* lo2 = a2.lo + w.last;
    const int32_t* hi2 = a2.hi + w.last;
    const float* w2 = a2.w + w.last;
    float* out = output + i;
    int32_t k = 0;
    const __m256 vw0 = _mm256_set1_ps(w0), vv0 = _mm256_set1_ps(v0);
    const __m256 vw1 = _mm256_set1_ps(w1), vv1 = _mm256_set1_ps(v1);
    for (; k + 8 <= n; k += 8) {
      const __m256i il = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo2 + k));
      const __m256i ih = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi2 + k));
      const __m256 vw2 = _mm256_loadu_ps(w2 + k);
      const __m256 vv2 = _mm256_sub_ps(one, vw2);
      int32_t first;
      __m256i dl, dh;
      const bool compact = Compact(il, ih, room, first, dl, dh);
      auto lerp = [&](const float* row) {
        __m256 lo, hi;
        if (compact) {
          const __m256 v = _mm256_loadu_ps(row + first);
          lo = _mm256_permutevar8x32_ps(v, dl), hi = _mm256_permutevar8x32_ps(v, dh);
        } else {
          lo = Gather(row, il), hi = Gather(row, ih);
        }
        return _mm256_fmadd_ps(vw2, hi, _mm256_mul_ps(vv2, lo));
      };
      const __m256 a = _mm256_fmadd_ps(vw1, lerp(hh), _mm256_mul_ps(lerp(hl), vv1));
      const __m256 b = _mm256_fmadd_ps(vw1, lerp(lh), _mm256_mul_ps(lerp(ll), vv1));
      _mm256_storeu_ps(out + k, _mm256_fmadd_ps(a, vw0, _mm256_mul_ps(b, vv0)));
    }
    const float whh = w1 * w0, wlh = v1 * w0, whl = w1 * v0, wll = v1 * v0;
    for (; k < n; ++k) {
      const float x2 = w2[k], y2 = 1.0f - x2;
      const int32_t l2 = lo2[k], h2 = hi2[k];
      auto lerp = [&](const float* row) { return __builtin_fmaf(x2, row[h2], y2 * row[l2]); };
      out[k] =
          __builtin_fmaf(whh, lerp(hh), __builtin_fmaf(wlh, lerp(hl), __builtin_fmaf(whl, lerp(lh), lerp(ll) * wll)));
    }
    i += n;
    Advance<3>(r, w);
  }
}

}  // namespace

void ResizeNearestGatherJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkResizeGatherRecord& r = *static_cast<const JkResizeGatherRecord*>(jobRecord);
  if (begin >= end) return;
  if (r.axisCount == 2) {
    NearestBatch<2>(r, begin, end);
  } else {
    NearestBatch<3>(r, begin, end);
  }
}

void ResizeLinearGatherJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkResizeGatherRecord& r = *static_cast<const JkResizeGatherRecord*>(jobRecord);
  if (begin >= end) return;
  if (r.axisCount == 2) {
    LinearBatch2(r, begin, end);
  } else {
    LinearBatch3(r, begin, end);
  }
}

}  // namespace jk::resize
