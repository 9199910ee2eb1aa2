// ResizeAxisJob (one axis, nearest by ceiling or floor, or linear) and
// UpsampleNearest2DJob (whole-number factors on the last two axes).
//
// ResizeAxisJob: one work index is one flat output index of
// [outer][outputAxisLength][innerLength]. A batch is walked in runs of
// outputs that share (outer, y); output position y samples the source
// coordinate x = fma(coordinateScale, (float)y, coordinateOffset), and with
// clamp(v) = max(0, min(inputAxisLength - 1, v)) and floor/ceil truncated to
// int32 (NaN and out-of-range values give INT32_MIN, which clamps to 0):
//   mode 0: row clamp(ceil(x)), copied;
//   mode 1: row clamp(floor(x)), copied;
//   mode 2: rows a = clamp(floor(x)), b = clamp(floor(x) + 1), f = x - floor(x)
//           (not clamped), output fma(f, b - a, a) with b - a rounded first;
//   other modes write nothing.
// Copies move 32-bit words; the linear blend runs 8 lanes, then single
// elements, with the same arithmetic per element on both. With innerLength 1
// (the last axis) the lanes run along the axis instead.
//
// UpsampleNearest2DJob: one work index is one input element of
// [rows][inputWidth]; it writes its scaleHeight x scaleWidth output block.
// 2 x 2 runs on 8-lane vectors (eight inputs become sixteen outputs of a row,
// then 4-lane vectors and single elements), one output row after the other.
// Other factors write the first output row of the run with broadcast stores
// and copy that segment into the block's other rows with the guarded
// CopyBlock.
#include <immintrin.h>

#include "kernels/gemm/gemm_core.h"
#include "kernels/spatial/resize.h"
#include "kernels/spatial/resize_lanes.h"
#include "math/math.h"

namespace jk::resize {
namespace {

inline int32_t Truncate(float x) { return _mm_cvtt_ss2si(_mm_set_ss(x)); }

inline int32_t Clamp(int32_t v, int32_t last) {
  v = v < last ? v : last;
  return v > 0 ? v : 0;
}

// out[k] = fma(f, b[k] - a[k], a[k]) for k < n.
void Blend(const float* a, const float* b, float f, float* out, int32_t n) {
  int32_t k = 0;
  const __m256 vf = _mm256_set1_ps(f);
  for (; k + 16 <= n; k += 16) {
    const __m256 a0 = _mm256_loadu_ps(a + k), a1 = _mm256_loadu_ps(a + k + 8);
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(b + k), a0);
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(b + k + 8), a1);
    _mm256_storeu_ps(out + k, _mm256_fmadd_ps(vf, d0, a0));
    _mm256_storeu_ps(out + k + 8, _mm256_fmadd_ps(vf, d1, a1));
  }
  for (; k + 8 <= n; k += 8) {
    const __m256 a0 = _mm256_loadu_ps(a + k);
    _mm256_storeu_ps(out + k, _mm256_fmadd_ps(vf, _mm256_sub_ps(_mm256_loadu_ps(b + k), a0), a0));
  }
  for (; k < n; ++k) out[k] = __builtin_fmaf(f, b[k] - a[k], a[k]);
}

// Copies n 32-bit words.
inline void CopyWords(uint32_t* out, const uint32_t* in, int32_t n) {
  if (n == 1) {
    *out = *in;
  } else {
    gemm::CopyBlock(out, in, static_cast<uint64_t>(n) * 4);
  }
}

// One output of a resize of the last axis (innerLength 1): source row `row`.
inline void AxisElement(const JkResizeAxisRecord& r, int32_t mode, const float* row, int32_t y, float* out) {
  const int32_t last = r.inputAxisLength - 1;
  const float x = __builtin_fmaf(r.coordinateScale, static_cast<float>(y), r.coordinateOffset);
  if (mode == 2) {
    const float fl = math::FloorF32(x);
    const int32_t f = Truncate(fl);
    const float a = row[Clamp(f, last)], b = row[Clamp(f + 1, last)];
    *out = __builtin_fmaf(x - fl, b - a, a);
  } else {
    const int32_t s = Clamp(Truncate(mode == 0 ? math::CeilF32(x) : math::FloorF32(x)), last);
    *reinterpret_cast<uint32_t*>(out) = reinterpret_cast<const uint32_t*>(row)[s];
  }
}

// innerLength 1: every output is a run of its own, so consecutive positions
// of one source row go 8 lanes at a time (the same per-element arithmetic:
// fma coordinate, floor or ceiling, truncation, clamp, fma blend), the
// source elements read with one load and a permute when they lie within 8
// of the first, else with a gather.
void LastAxisBatch(const JkResizeAxisRecord& r, int32_t mode, int32_t begin, int32_t end) {
  const int32_t outLength = r.outputAxisLength, inLength = r.inputAxisLength;
  int32_t y = begin % outLength;
  int64_t o = begin / outLength;
  const __m256 scale = _mm256_set1_ps(r.coordinateScale), offset = _mm256_set1_ps(r.coordinateOffset);
  const __m256i last = _mm256_set1_epi32(inLength - 1), zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int32_t i = begin; i < end;) {
    const int32_t n = end - i < outLength - y ? end - i : outLength - y;
    const float* row = r.input + o * inLength;
    float* out = r.output + i;
    int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
      const __m256 x =
          _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(y + k), steps)), offset);
      int32_t first;
      __m256i da, db;
      if (mode == 2) {
        const __m256 fl = math::FloorF32(x);
        const __m256i f = _mm256_cvttps_epi32(fl);
        const __m256i lo = _mm256_max_epi32(_mm256_min_epi32(f, last), zero);
        const __m256i hi = _mm256_max_epi32(_mm256_min_epi32(_mm256_add_epi32(f, one), last), zero);
        __m256 a, b;
        if (Compact(lo, hi, inLength - 8, first, da, db)) {
          const __m256 v = _mm256_loadu_ps(row + first);
          a = _mm256_permutevar8x32_ps(v, da), b = _mm256_permutevar8x32_ps(v, db);
        } else {
          a = _mm256_i32gather_ps(row, lo, 4), b = _mm256_i32gather_ps(row, hi, 4);
        }
        _mm256_storeu_ps(out + k, _mm256_fmadd_ps(_mm256_sub_ps(x, fl), _mm256_sub_ps(b, a), a));
      } else {
        const __m256i f = _mm256_cvttps_epi32(mode == 0 ? math::CeilF32(x) : math::FloorF32(x));
        const __m256i s = _mm256_max_epi32(_mm256_min_epi32(f, last), zero);
        const int32_t* words = reinterpret_cast<const int32_t*>(row);
        __m256i v;
        if (Compact(s, s, inLength - 8, first, da, db)) {
          v = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + first)), da);
        } else {
          v = _mm256_i32gather_epi32(words, s, 4);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), v);
      }
    }
    for (; k < n; ++k) AxisElement(r, mode, row, y + k, out + k);
    i += n;
    y = 0;
    ++o;
  }
}

}  // namespace

void ResizeAxisJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkResizeAxisRecord& r = *static_cast<const JkResizeAxisRecord*>(jobRecord);
  const int32_t mode = r.resizeMode;
  if (begin >= end || mode < 0 || mode > 2) return;
  if (r.innerLength == 1) {
    LastAxisBatch(r, mode, begin, end);
    return;
  }
  const int32_t inner = r.innerLength, outLength = r.outputAxisLength, inLength = r.inputAxisLength;
  const int32_t last = inLength - 1;
  int32_t k = begin % inner;
  int32_t y = (begin / inner) % outLength;
  int64_t o = begin / (static_cast<int64_t>(inner) * outLength);
  const float* input = r.input;
  float* output = r.output;
  for (int32_t i = begin; i < end;) {
    const int32_t n = end - i < inner - k ? end - i : inner - k;
    const float x = __builtin_fmaf(r.coordinateScale, static_cast<float>(y), r.coordinateOffset);
    const float* rows = input + o * inLength * inner + k;
    float* out = output + i;
    if (mode == 2) {
      const float fl = math::FloorF32(x);
      const int32_t f = Truncate(fl);
      const int32_t lo = Clamp(f, last), hi = Clamp(f + 1, last);
      Blend(rows + static_cast<int64_t>(lo) * inner, rows + static_cast<int64_t>(hi) * inner, x - fl, out, n);
    } else {
      const int32_t s = Clamp(Truncate(mode == 0 ? math::CeilF32(x) : math::FloorF32(x)), last);
      CopyWords(reinterpret_cast<uint32_t*>(out),
                reinterpret_cast<const uint32_t*>(rows + static_cast<int64_t>(s) * inner), n);
    }
    i += n;
    k = 0;
    if (++y == outLength) {
      y = 0;
      ++o;
    }
  }
}

void UpsampleNearest2DJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkUpsampleNearest2DRecord& r = *static_cast<const JkUpsampleNearest2DRecord*>(jobRecord);
  if (begin >= end) return;
  const int32_t width = r.inputWidth, sh = r.scaleHeight, sw = r.scaleWidth;
  const int64_t outWidth = static_cast<int64_t>(width) * sw;
  const uint32_t* input = static_cast<const uint32_t*>(r.input);
  uint32_t* output = static_cast<uint32_t*>(r.output);
  int64_t row = begin / width;
  int32_t c = begin % width;
  for (int32_t i = begin; i < end;) {
    const int32_t n = end - i < width - c ? end - i : width - c;
    const uint32_t* in = input + i;
    uint32_t* first = output + row * sh * outWidth + static_cast<int64_t>(c) * sw;
    if (sh == 2 && sw == 2) {
      // Each of the two rows in its own pass: one output stream at a time.
      for (uint32_t* row = first; row != first + 2 * outWidth; row += outWidth) {
        int32_t k = 0;
        for (; k + 8 <= n; k += 8) {
          // Eight inputs become sixteen outputs: the in-lane unpacks pair the
          // elements, the lane permutes put them in order.
          const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(in + k));
          const __m256 lo = _mm256_unpacklo_ps(v, v), hi = _mm256_unpackhi_ps(v, v);
          float* a = reinterpret_cast<float*>(row + 2 * k);
          _mm256_storeu_ps(a, _mm256_permute2f128_ps(lo, hi, 0x20));
          _mm256_storeu_ps(a + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        }
        for (; k + 4 <= n; k += 4) {
          const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(in + k));
          float* a = reinterpret_cast<float*>(row + 2 * k);
          _mm_storeu_ps(a, _mm_unpacklo_ps(v, v));
          _mm_storeu_ps(a + 4, _mm_unpackhi_ps(v, v));
        }
        for (; k < n; ++k) row[2 * k] = row[2 * k + 1] = in[k];
      }
    } else {
      uint32_t* out = first;
      for (int32_t k = 0; k < n; ++k) {
        const uint32_t v = in[k];
        int32_t m = 0;
        if (sw >= 8) {
          const __m256i b = _mm256_set1_epi32(static_cast<int32_t>(v));
          for (; m + 8 <= sw; m += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + m), b);
        }
        for (; m < sw; ++m) out[m] = v;
        out += sw;
      }
      const uint64_t bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(sw > 0 ? sw : 0) * 4;
      if (bytes > 0) {
        for (int32_t h = 1; h < sh; ++h) gemm::CopyBlockGuarded(first + h * outWidth, first, bytes);
      }
    }
    i += n;
    c = 0;
    ++row;
  }
}

}  // namespace jk::resize
