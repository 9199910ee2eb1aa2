// RoiAlignJob: a fixed grid of bins over every region of interest, each bin
// the average or the maximum of bilinear samples of one channel plane.
//
// One work index is one flat output index of
// [rois][channels][outputHeight][outputWidth]. Per roi (when a batch starts
// and whenever its walk enters the next roi):
//   xs = spatialScale * x1, ys = spatialScale * y1 (rounded);
//   roiWidth = fma(spatialScale, x2, -xs), roiHeight = fma(spatialScale, y2, -ys);
//   without halfPixel both are at least 1.0 (a NaN size becomes 1.0);
//   binHeight, binWidth = roiHeight / outputHeight, roiWidth / outputWidth,
//     divided together in vector lanes: q = a * r, q + r * (a - b * q) with r
//     the reciprocal estimate of b;
//   Ky, Kx = samplingRatio, or truncated CeilF32(inverseOutputHeight * roiHeight)
//     and CeilF32(inverseOutputWidth * roiWidth) when samplingRatio <= 0;
//   yStart = ys - offset, xStart = xs - offset, offset 0.5 with halfPixel, else 0;
//   Ky <= 0 or Kx <= 0 gives +0.0 for every output of the roi;
//   rKy = 1 / Ky, rKx = 1 / Kx, rCount = 1 / max(1, Ky * Kx).
// Per output (c, oh, ow), for iy < Ky (outer) and ix < Kx (inner):
//   y = fma(binHeight * (iy + 0.5), rKy, fma(oh, binHeight, yStart)), x alike;
//   a sample counts only if -1 <= y < inputHeight and -1 <= x < inputWidth
//   (NaN fails); y' = max(y, 0), yl = trunc(y'), at or past the last row
//   yl = yh = y' = inputHeight - 1, else yh = yl + 1; ly = y' - yl, hy = 1 - ly;
//   x alike.
//   Average: S = fma(ly, fma(lx, p11, hx * p10), fma(fma(lx, p01, hx * p00), hy, S))
//            from +0.0; output S * rCount (skipped samples still count).
//   Maximum: m from +0.0, m = (m > t) ? m : t for t = (hx hy) p00, (lx hy) p01,
//            (hx ly) p10, (lx ly) p11 in that order.
// poolingMode other than 0 or 1 writes nothing.
//
// The sample positions of an output row depend only on the roi and oh, and
// those of a column only on the roi and ow, so their corners and weights are
// set up once per roi (up to 64 samples per axis; beyond that they are formed
// per output, with the same arithmetic). Up to eight adjacent outputs of a
// row are computed together as independent chains.
#include <immintrin.h>

#include "kernels/gemm/gemm_core.h"
#include "kernels/spatial/resize.h"
#include "math/math.h"

namespace jk::resize {
namespace {

// One sampling position along an axis: its two corners and their weights.
struct Corner {
  int32_t low, high;  // positions along the axis
  float l, h;         // weight of high (l) and of low (h)
  bool valid;
};

inline Corner Sample(float v, int32_t length) {
  Corner k{0, 0, 0.0f, 0.0f, false};
  if (!(v >= -1.0f && v < static_cast<float>(length))) return k;
  k.valid = true;
  float p = v > 0.0f ? v : 0.0f;  // max(v, 0); v is not NaN here
  int32_t low = _mm_cvtt_ss2si(_mm_set_ss(p));
  int32_t high;
  if (low >= length - 1) {
    low = high = length - 1;
    p = static_cast<float>(low);
  } else {
    high = low + 1;
  }
  k.low = low, k.high = high;
  k.l = p - static_cast<float>(low);
  k.h = 1.0f - k.l;
  return k;
}

struct RoiGeometry {
  const float* plane;  // plane of the channel at which the roi was entered
  int32_t channel;     // that channel
  float binHeight, binWidth, yStart, xStart;
  int32_t ky, kx;
  float rKy, rKx, rCount;
  bool empty;
};

RoiGeometry SetUpRoi(const JkRoiAlignRecord& r, int32_t roi, int32_t channel) {
  RoiGeometry g{};
  const float* box = r.rois + 4 * static_cast<int64_t>(roi);
  const float scale = r.spatialScale;
  const float xs = scale * box[0], ys = scale * box[1];
  float roiWidth = __builtin_fmaf(scale, box[2], -xs);
  float roiHeight = __builtin_fmaf(scale, box[3], -ys);
  if (!r.halfPixel) {
    roiWidth = roiWidth > 1.0f ? roiWidth : 1.0f;  // NaN becomes 1.0
    roiHeight = roiHeight > 1.0f ? roiHeight : 1.0f;
  }
  // Both bin sizes in one 4-lane division: q = a r, then q + r (a - b q).
  const __m128 a = _mm_setr_ps(roiHeight, roiWidth, 0.0f, 0.0f);
  const __m128 b = _mm_setr_ps(static_cast<float>(r.outputHeight), static_cast<float>(r.outputWidth), 1.0f, 1.0f);
  const __m128 e = _mm_rcp_ps(b);
  const __m128 q = _mm_mul_ps(a, e);
  const __m128 bins = _mm_fmadd_ps(e, _mm_fnmadd_ps(b, q, a), q);
  g.binHeight = _mm_cvtss_f32(bins);
  g.binWidth = _mm_cvtss_f32(_mm_shuffle_ps(bins, bins, _MM_SHUFFLE(1, 1, 1, 1)));
  if (r.samplingRatio > 0) {
    g.ky = g.kx = r.samplingRatio;
  } else {
    g.ky = _mm_cvtt_ss2si(_mm_set_ss(math::CeilF32(r.inverseOutputHeight * roiHeight)));
    g.kx = _mm_cvtt_ss2si(_mm_set_ss(math::CeilF32(r.inverseOutputWidth * roiWidth)));
  }
  const float offset = r.halfPixel ? 0.5f : 0.0f;
  g.yStart = ys - offset;
  g.xStart = xs - offset;
  g.empty = g.ky <= 0 || g.kx <= 0;
  if (!g.empty) {
    g.rKy = 1.0f / static_cast<float>(g.ky);
    g.rKx = 1.0f / static_cast<float>(g.kx);
    const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(g.ky) * static_cast<uint32_t>(g.kx));
    g.rCount = 1.0f / static_cast<float>(count > 1 ? count : 1);
  }
  const int32_t item = r.batchIndices[roi];
  g.plane = r.input + static_cast<int64_t>(item) * r.batchStride + static_cast<int64_t>(channel) * r.channelStride;
  g.channel = channel;
  return g;
}

// The samples of one axis of one bin: positions fma(bin * (i + 0.5), rK, base).
inline Corner AxisSample(float bin, int32_t i, float rK, float base, int32_t length) {
  return Sample(__builtin_fmaf(bin * (static_cast<float>(i) + 0.5f), rK, base), length);
}

// Sample i of bin `b` along an axis.
inline Corner BinSample(float bin, float start, float rK, int32_t b, int32_t i, int32_t length) {
  return AxisSample(bin, i, rK, __builtin_fmaf(static_cast<float>(b), bin, start), length);
}

// One step of a bin over one sample: the average's fma pair or the maximum's
// four weighted corners.
template <bool kMax>
inline float Accumulate(float acc, const float* rowLow, const float* rowHigh, const Corner& y, const Corner& x) {
  const float p00 = rowLow[x.low], p01 = rowLow[x.high], p10 = rowHigh[x.low], p11 = rowHigh[x.high];
  if constexpr (kMax) {
    const float t1 = (x.h * y.h) * p00, t2 = (x.l * y.h) * p01, t3 = (x.h * y.l) * p10, t4 = (x.l * y.l) * p11;
    acc = acc > t1 ? acc : t1;
    acc = acc > t2 ? acc : t2;
    acc = acc > t3 ? acc : t3;
    return acc > t4 ? acc : t4;
  } else {
    const float low = __builtin_fmaf(x.l, p01, x.h * p00);
    const float high = __builtin_fmaf(x.l, p11, x.h * p10);
    return __builtin_fmaf(y.l, high, __builtin_fmaf(low, y.h, acc));
  }
}

// kLanes (1 to 8) adjacent outputs of one output row, whose column samples
// are xs[lane * kx + ix]. The outputs are independent chains held in
// registers, each in the order of its own output (rows outer, columns inner).
template <bool kMax, int kLanes>
inline void Bins(const float* plane, int32_t width, const Corner* ys, int32_t ky, const Corner* xs, int32_t kx,
                 float rCount, float* out) {
  static_assert(kLanes >= 1 && kLanes <= 8, "1 to 8 lanes");
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, a4 = 0.0f, a5 = 0.0f, a6 = 0.0f, a7 = 0.0f;
  for (int32_t iy = 0; iy < ky; ++iy) {
    const Corner& y = ys[iy];
    if (!y.valid) continue;
    const float* rowLow = plane + static_cast<int64_t>(y.low) * width;
    const float* rowHigh = plane + static_cast<int64_t>(y.high) * width;
    for (int32_t ix = 0; ix < kx; ++ix) {
      auto step = [&](float& acc, int lane) {
        const Corner& x = xs[lane * kx + ix];
        if (x.valid) acc = Accumulate<kMax>(acc, rowLow, rowHigh, y, x);
      };
      step(a0, 0);
      if constexpr (kLanes > 1) step(a1, 1);
      if constexpr (kLanes > 2) step(a2, 2);
      if constexpr (kLanes > 3) step(a3, 3);
      if constexpr (kLanes > 4) step(a4, 4);
      if constexpr (kLanes > 5) step(a5, 5);
      if constexpr (kLanes > 6) step(a6, 6);
      if constexpr (kLanes > 7) step(a7, 7);
    }
  }
  const float acc[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  for (int lane = 0; lane < kLanes; ++lane) out[lane] = kMax ? acc[lane] : acc[lane] * rCount;
}

// Up to eight adjacent outputs of one output row.
template <bool kMax>
inline void BinsUpTo8(int32_t n, const float* plane, int32_t width, const Corner* ys, int32_t ky, const Corner* xs,
                      int32_t kx, float rCount, float* out) {
  switch (n) {
    case 1:
      return Bins<kMax, 1>(plane, width, ys, ky, xs, kx, rCount, out);
    case 2:
      return Bins<kMax, 2>(plane, width, ys, ky, xs, kx, rCount, out);
    case 3:
      return Bins<kMax, 3>(plane, width, ys, ky, xs, kx, rCount, out);
    case 4:
      return Bins<kMax, 4>(plane, width, ys, ky, xs, kx, rCount, out);
    case 5:
      return Bins<kMax, 5>(plane, width, ys, ky, xs, kx, rCount, out);
    case 6:
      return Bins<kMax, 6>(plane, width, ys, ky, xs, kx, rCount, out);
    case 7:
      return Bins<kMax, 7>(plane, width, ys, ky, xs, kx, rCount, out);
    default:
      return Bins<kMax, 8>(plane, width, ys, ky, xs, kx, rCount, out);
  }
}

// Samples of every bin of a roi along one axis, kept when they fit.
constexpr int32_t kCachedSamples = 64;

template <bool kMax>
void RoiAlignBatch(const JkRoiAlignRecord& r, int32_t begin, int32_t end) {
  const int32_t oW = r.outputWidth, oH = r.outputHeight, channels = r.channels;
  const int32_t height = r.inputHeight, width = r.inputWidth;
  const int64_t planeSize = static_cast<int64_t>(height) * width;
  int32_t ow = begin % oW;
  int32_t oh = (begin / oW) % oH;
  const int32_t q = begin / (oW * oH);
  int32_t roi = q / channels, c = q % channels;
  RoiGeometry g{};
  // Per roi: the y samples of every output row and the x samples of every
  // output column, when they fit (else formed per output row and column).
  Corner ys[kCachedSamples], xs[kCachedSamples];
  bool cachedY = false, cachedX = false;
  auto enter = [&](int32_t channel) {
    g = SetUpRoi(r, roi, channel);
    if (g.empty) return;
    cachedY = static_cast<int64_t>(oH) * g.ky <= kCachedSamples;
    cachedX = static_cast<int64_t>(oW) * g.kx <= kCachedSamples;
    if (cachedY)
      for (int32_t b = 0; b < oH; ++b)
        for (int32_t i = 0; i < g.ky; ++i) ys[b * g.ky + i] = BinSample(g.binHeight, g.yStart, g.rKy, b, i, height);
    if (cachedX)
      for (int32_t b = 0; b < oW; ++b)
        for (int32_t i = 0; i < g.kx; ++i) xs[b * g.kx + i] = BinSample(g.binWidth, g.xStart, g.rKx, b, i, width);
  };
  enter(c);
  float* output = r.output;
  for (int32_t i = begin; i < end;) {
    // A run: the rest of this output row.
    const int32_t n = end - i < oW - ow ? end - i : oW - ow;
    float* out = output + i;
    if (g.empty) {
      if constexpr (kMax) {
        gemm::ClearBlockGuarded(out, static_cast<uint64_t>(n) * 4);
      } else {
        for (int32_t k = 0; k < n; ++k) out[k] = 0.0f;
      }
    } else if (cachedY && cachedX) {
      const float* plane = g.plane + (c - g.channel) * planeSize;
      const Corner* rowSamples = ys + oh * g.ky;
      const Corner* columnSamples = xs + ow * g.kx;
      for (int32_t k = 0; k < n; k += 8)
        BinsUpTo8<kMax>(n - k, plane, width, rowSamples, g.ky, columnSamples + k * g.kx, g.kx, g.rCount, out + k);
    } else {
      // Many samples per bin: one output at a time, samples formed as needed.
      const float* plane = g.plane + (c - g.channel) * planeSize;
      const float rowBase = __builtin_fmaf(static_cast<float>(oh), g.binHeight, g.yStart);
      for (int32_t k = 0; k < n; ++k) {
        const float colBase = __builtin_fmaf(static_cast<float>(ow + k), g.binWidth, g.xStart);
        float acc = 0.0f;
        for (int32_t iy = 0; iy < g.ky; ++iy) {
          const Corner y = AxisSample(g.binHeight, iy, g.rKy, rowBase, height);
          if (!y.valid) continue;
          const float* rowLow = plane + static_cast<int64_t>(y.low) * width;
          const float* rowHigh = plane + static_cast<int64_t>(y.high) * width;
          for (int32_t ix = 0; ix < g.kx; ++ix) {
            const Corner x = AxisSample(g.binWidth, ix, g.rKx, colBase, width);
            if (x.valid) acc = Accumulate<kMax>(acc, rowLow, rowHigh, y, x);
          }
        }
        out[k] = kMax ? acc : acc * g.rCount;
      }
    }
    i += n;
    ow = 0;
    if (++oh == oH) {
      oh = 0;
      if (++c == channels) {
        c = 0;
        ++roi;
        if (i < end) enter(0);
      }
    }
  }
}

}  // namespace

void RoiAlignJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkRoiAlignRecord& r = *static_cast<const JkRoiAlignRecord*>(jobRecord);
  if (begin >= end) return;
  if (r.poolingMode == 0) {
    RoiAlignBatch<false>(r, begin, end);
  } else if (r.poolingMode == 1) {
    RoiAlignBatch<true>(r, begin, end);
  }
}

}  // namespace jk::resize
