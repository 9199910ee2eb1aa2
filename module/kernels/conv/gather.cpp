// The column gathers of the convolution job's general mode: six routines,
// chosen by rank and strides, that fill the depth rows of one block.
#include <immintrin.h>
#include <stdint.h>

#include "kernels/conv/conv.h"

namespace jk::conv {
namespace {

// ---- segments -------------------------------------------------------------------
//
// A gather fills the column-buffer rows of one depth block, each row segment
// by segment: a segment is the part of one output row (fixed oy, and oz in
// three dimensions) that falls in the tile. A segment whose input row lies
// outside the input is zeros; otherwise it is leading zeros, a run of input
// values copied 8 at a time (width stride 1: plain loads, the last chunk
// overlapping the one before; width stride 2: two loads picked apart, the
// last chunk masked) and trailing zeros. Segments are written in increasing
// position order, and a short piece may store all 8 lanes: the lanes past
// its end are zeros and land on positions that a later piece of the row
// rewrites, or on the row's zero padding. Only a chunk that would cross the
// end of the row is stored masked, and no input outside the run is read.
// At width stride 2 (no dilation), a kernel column two past another reads
// what that one reads one position later: its segment is copied from the
// other's row, shifted by one, and only its last value is read anew.

// Every second value of s[0..15]: s0 s2 ... s14.
inline __m256 PickEven(__m256 lo, __m256 hi) {
  const __m256 t = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));  // s0 s2 s8 s10 | s4 s6 s12 s14
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(t), _MM_SHUFFLE(3, 1, 2, 0)));
}

// One in-range segment: d[j] = value of input row `row` at column
// ix0 + j * stride (0 outside [0, inW)) for j < n. It splits into leading
// zeros (columns before 0), a run of input values and trailing zeros
// (columns from inW). Columns outside the row are only ever addressed under
// a zero mask lane, so they are never read.
template <int kStride>
__attribute__((always_inline)) inline void FillSegment(float* d, int32_t n, const float* row, int32_t ix0, int32_t inW,
                                                      const float* rowEnd) {
  // Leading zeros: positions whose column is negative.
  int32_t j = 0;
  if (ix0 < 0) {
    j = Min(n, (-ix0 + kStride - 1) / kStride);
    ZeroSegment(d, j, rowEnd);
  }
  // The run: positions j .. e - 1 read columns ix0 + j * stride < inW.
  const int32_t reach = inW - 1 - ix0;  // last column relative to ix0
  const int32_t e = reach < 0 ? j : Max(j, Min(n, reach / kStride + 1));
  const float* src = row + ix0 + j * kStride;
  float* dst = d + j;
  const int32_t m = e - j;
  if (kStride == 1) {
    if (m >= 8) {
      // Whole chunks, the last one overlapping the one before: nothing is
      // read past the run.
      int32_t i = 0;
      for (; i + 16 <= m; i += 16) {
        const __m256 v0 = _mm256_loadu_ps(src + i);
        const __m256 v1 = _mm256_loadu_ps(src + i + 8);
        _mm256_storeu_ps(dst + i, v0);
        _mm256_storeu_ps(dst + i + 8, v1);
      }
      if (i + 8 <= m) {
        _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + i));
        i += 8;
      }
      if (i < m) _mm256_storeu_ps(dst + m - 8, _mm256_loadu_ps(src + m - 8));
    } else if (m > 0) {
      StoreChunk(dst, rowEnd, _mm256_maskload_ps(src, LaneMask(0, m)));
    }
  } else {
    int32_t i = 0;
    for (; i + 8 < m; i += 8)
      _mm256_storeu_ps(dst + i, PickEven(_mm256_loadu_ps(src + 2 * i), _mm256_loadu_ps(src + 2 * i + 8)));
    if (i < m) {
      // The last 1..8 values read columns up to src[2 * (m - 1)] only.
      const int32_t span = 2 * (m - i) - 1;
      StoreChunk(dst + i, rowEnd,
                 PickEven(_mm256_maskload_ps(src + 2 * i, LaneMask(0, span)),
                          _mm256_maskload_ps(src + 2 * i + 8, LaneMask(0, span - 8))));
    }
  }
  // Trailing zeros: positions whose column is inW or beyond.
  if (e < n) ZeroSegment(d + e, n - e, rowEnd);
}

// The same for any width stride, value by value.
inline void FillSegmentStrided(float* d, int32_t n, const float* row, int32_t ix0, int32_t stride, int32_t inW) {
  for (int32_t j = 0; j < n; ++j) {
    const int32_t ix = ix0 + j * stride;
    d[j] = ix >= 0 && ix < inW ? row[ix] : 0.0f;
  }
}

// Where one gather call starts: the strides in force, the tile's first
// output location, the channel and kernel tap of its first depth row, and the
// span of every channel plane that the tile reads. Each channel's span is
// prefetched some `ahead` channels before its first row, so that the channel
// planes, far apart in memory, arrive in time.
struct GatherStart {
  int32_t sW, sH, sD;
  int32_t ox0, oy0, oz0, outRowLast;
  int32_t ci, kx, ky, kz;
  int32_t spanBegin, spanEnd;  // in floats from the plane start
  int32_t ahead;

  __attribute__((always_inline)) void Prefetch(const GatherShape& g, int32_t c) const {
    if (c >= g.inChannels) return;
    const char* p = reinterpret_cast<const char*>(g.input + static_cast<intptr_t>(c) * g.inputSpatialSize + spanBegin);
    for (int32_t b = 0; b < (spanEnd - spanBegin) * 4; b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
  }
};

template <bool kThreeD, int kStrideW, int kStrideHD>
__attribute__((always_inline)) inline GatherStart StartOf(const GatherShape& g, int32_t k0, int32_t p0, int32_t nTile) {
  GatherStart t;
  t.sW = kStrideW ? kStrideW : g.sW;
  t.sH = kStrideHD ? kStrideHD : g.sH;
  t.sD = kThreeD ? (kStrideHD ? kStrideHD : g.sD) : 1;
  const int32_t sH = t.sH, sD = t.sD;
  const int32_t outW = g.outW;
  const int32_t inW = g.inW;

  // Output location of the tile's first position.
  t.ox0 = p0 % outW;
  const int32_t outRow0 = p0 / outW;
  t.oy0 = kThreeD ? outRow0 % g.outH : outRow0;
  t.oz0 = kThreeD ? outRow0 / g.outH : 0;

  // Input channel and kernel tap of the first depth row.
  t.ci = k0 / g.kernelSpatialSize;
  const int32_t tap = k0 % g.kernelSpatialSize;
  t.kx = tap % g.kW;
  t.ky = (tap / g.kW) % g.kH;
  t.kz = kThreeD ? tap / (g.kW * g.kH) : 0;

  // The input rows the tile reads lie in one span of every channel plane.
  t.outRowLast = (p0 + nTile - 1) / outW;
  {
    const int32_t reachH = (g.kH - 1) * g.dH;
    if (kThreeD) {
      const int32_t zFirst = Max(0, t.oz0 * sD - g.pD), zLast = Min(g.inD - 1, t.outRowLast / g.outH * sD - g.pD + (g.kD - 1) * g.dD);
      t.spanBegin = zFirst * g.inH * inW;
      t.spanEnd = (zLast + 1) * g.inH * inW;
    } else {
      const int32_t yFirst = Max(0, t.oy0 * sH - g.pH), yLast = Min(g.inH - 1, t.outRowLast * sH - g.pH + reachH);
      t.spanBegin = yFirst * inW;
      t.spanEnd = (yLast + 1) * inW;
    }
    t.spanEnd = Min(t.spanEnd, t.spanBegin + 64 * 16);  // at most 64 lines
  }
  t.ahead = (16 + g.kernelSpatialSize - 1) / g.kernelSpatialSize;
  return t;
}

// The locals every gather routine works with, unpacked from its start.
#define JK_GATHER_LOCALS                                                              \
  const int32_t sW = t.sW, sH = t.sH, sD = t.sD;                                      \
  const int32_t outW = g.outW, inW = g.inW;                                           \
  const int32_t ox0 = t.ox0, oy0 = t.oy0, oz0 = t.oz0, outRowLast = t.outRowLast;     \
  const int32_t ahead = t.ahead;                                                      \
  int32_t ci = t.ci, kx = t.kx, ky = t.ky, kz = t.kz;                                 \
  auto prefetchChannel = [&](int32_t c) { t.Prefetch(g, c); };                        \
  (void)sW, (void)sH, (void)sD, (void)ox0, (void)oy0, (void)oz0, (void)outRowLast;    \
  (void)outW, (void)inW, (void)kx, (void)ky, (void)kz

// A 1 x 1 window at stride 1 without pads over equal input and output
// planes reads each plane contiguously: every row is one run of input.
template <bool kThreeD, int kStrideW, int kStrideHD>
__attribute__((always_inline)) inline void GatherPointwise(const GatherShape& g, const GatherStart& t, float* column,
                                                           int32_t nPad, int32_t kTile, int32_t p0, int32_t nTile) {
  JK_GATHER_LOCALS;
  for (int32_t r = 0; r < kTile; ++r, ++ci) {
    float* const row = column + static_cast<intptr_t>(r) * nPad;
    if (nTile & 7) {
      if (!row) RaiseDestination();
      _mm256_storeu_ps(row + nPad - 8, _mm256_setzero_ps());
    }
    FillSegment<1>(row, nTile, g.input + static_cast<intptr_t>(ci) * g.inputSpatialSize + p0, 0, nTile, row + nPad);
    prefetchChannel(ci + ahead);
  }
}

// At stride 1 with output rows as wide as the input rows (a "same"
// window), position s of a depth row reads input s + yOff * inW + xOff of
// its channel plane: one contiguous run for all the tile's output rows
// whose input row exists, after which the columns that fall off the left
// or right edge of their row are set to zero.
template <bool kThreeD, int kStrideW, int kStrideHD>
__attribute__((always_inline)) inline void GatherSameRows(const GatherShape& g, const GatherStart& t, float* column,
                                                          int32_t nPad, int32_t kTile, int32_t p0, int32_t nTile) {
  JK_GATHER_LOCALS;
  const int32_t planeSize = g.inH * inW;
  for (int32_t r = 0; r < kTile; ++r) {
    float* const row = column + static_cast<intptr_t>(r) * nPad;
    float* const rowEnd = row + nPad;
    if (nTile & 7) {
      if (!row) RaiseDestination();
      _mm256_storeu_ps(row + nPad - 8, _mm256_setzero_ps());
    }
    const int32_t xOff = kx * g.dW - g.pW;
    const int32_t yOff = ky * g.dH - g.pH;
    // Tile positions whose output row reads an existing input row.
    const int32_t rowsBegin = Max(oy0, -yOff), rowsEnd = Min(outRowLast + 1, g.inH - yOff);
    const int32_t sA = Max(0, rowsBegin * outW - p0), sB = Min(nTile, rowsEnd * outW - p0);
    if (sB <= sA || xOff <= -inW || xOff >= inW) {
      ZeroSegment(row, nTile, rowEnd);
    } else {
      if (sA > 0) ZeroSegment(row, sA, rowEnd);
      // The run, kept inside the plane: the positions cut off at its ends
      // are edge columns, zeroed below.
      const int32_t base = p0 + yOff * inW + xOff;  // input index of position 0
      const int32_t cA = Max(sA, -base), cB = Min(sB, planeSize - base);
      const float* const plane = g.input + static_cast<intptr_t>(ci) * g.inputSpatialSize;
      if (cB > cA) FillSegment<1>(row + cA, cB - cA, plane + base + cA, 0, cB - cA, rowEnd);
      if (sB < nTile) ZeroSegment(row + sB, nTile - sB, rowEnd);
      // Edge columns of every output row in [sA, sB).
      if (xOff != 0) {
        const int32_t zeros = xOff < 0 ? -xOff : xOff;      // columns per output row
        const int32_t firstCol = xOff < 0 ? 0 : outW - xOff;  // first zeroed column
        // Exact stores: the neighbours are already written. The runs are a
        // column or two for the common windows, where single stores beat
        // masked ones by far.
        const int32_t rsFirst = (p0 + sA) / outW * outW - p0;
        if (zeros == 1) {
          // One column per output row (3-wide windows): a store every outW
          // positions, inside [sA, sB).
          int32_t q = rsFirst + firstCol;
          if (q < sA) q += outW;
          for (; q < sB; q += outW) _mm_store_ss(row + q, _mm_setzero_ps());
        } else {
          for (int32_t rs = rsFirst; rs < sB; rs += outW) {
            const int32_t z0 = Max(sA, rs + firstCol), z1 = Min(sB, rs + firstCol + zeros);
            int32_t q = z0;
            for (; q + 8 <= z1; q += 8) _mm256_storeu_ps(row + q, _mm256_setzero_ps());
            if (q + 4 <= z1) _mm_storeu_ps(row + q, _mm_setzero_ps()), q += 4;
            if (q + 2 <= z1) _mm_storel_pi(reinterpret_cast<__m64*>(row + q), _mm_setzero_ps()), q += 2;
            if (q < z1) _mm_store_ss(row + q, _mm_setzero_ps());
          }
        }
      }
    }
    if (++kx == g.kW) {
      kx = 0;
      if (++ky == g.kH) {
        ky = 0;
        ++ci;
        prefetchChannel(ci + ahead - 1);
      }
    }
  }
}

// Rows are taken in runs over the kernel columns of one (channel, kernel
// row): they read the same input rows, so one walk over the segments serves
// the whole run.
template <bool kThreeD, int kStrideW, int kStrideHD>
__attribute__((always_inline)) inline void GatherRowRuns(const GatherShape& g, const GatherStart& t, float* column,
                                                         int32_t nPad, int32_t kTile, int32_t p0, int32_t nTile) {
  JK_GATHER_LOCALS;
  for (int32_t r = 0; r < kTile;) {
    const int32_t run = Min(g.kW - kx, kTile - r);
    float* const first = column + static_cast<intptr_t>(r) * nPad;
    if (nTile & 7) {
      // Each row's last group of eight starts as zeros (the padding columns).
      for (int32_t q = 0; q < run; ++q) {
        float* const row = first + static_cast<intptr_t>(q) * nPad;
        if (!row) RaiseDestination();
        _mm256_storeu_ps(row + nPad - 8, _mm256_setzero_ps());
      }
    }

    const float* const plane = g.input + static_cast<intptr_t>(ci) * g.inputSpatialSize;
    const int32_t xOff = kx * g.dW - g.pW;  // of the run's first row; the next ones add dW each
    const int32_t yOff = ky * g.dH - g.pH;
    const int32_t zOff = kThreeD ? kz * g.dD - g.pD : 0;

    int32_t pos = 0, ox = ox0, oy = oy0, oz = oz0;
    while (pos < nTile) {
      const int32_t len = Min(outW - ox, nTile - pos);
      const int32_t iy = oy * sH + yOff;
      const int32_t iz = kThreeD ? oz * sD + zOff : 0;
      if (iy >= 0 && iy < g.inH && (!kThreeD || (iz >= 0 && iz < g.inD))) {
        const float* const in = plane + (static_cast<intptr_t>(iz) * g.inH + iy) * inW;
        for (int32_t q = 0; q < run; ++q) {
          float* const d = first + static_cast<intptr_t>(q) * nPad + pos;
          const float* const rowEnd = first + static_cast<intptr_t>(q + 1) * nPad;
          const int32_t ix0 = ox * sW + xOff + q * g.dW;
          if (kStrideW == 2 && g.dW == 1 && q >= 2) {
            // At width stride 2 position j of this row reads the column that
            // position j + 1 of the row two taps before read (zero alike
            // when outside the row): a plain copy of that row's segment,
            // instead of picking every second value again, and the last
            // position from the input.
            if (len > 1) FillSegment<1>(d, len - 1, d - 2 * static_cast<intptr_t>(nPad) + 1, 0, len - 1, rowEnd);
            const int32_t ix = ix0 + 2 * (len - 1);
            d[len - 1] = ix >= 0 && ix < inW ? in[ix] : 0.0f;
          } else if (kStrideW == 1 || (kStrideW == 0 && sW == 1))
            FillSegment<1>(d, len, in, ix0, inW, rowEnd);
          else if (kStrideW == 2 || (kStrideW == 0 && sW == 2))
            FillSegment<2>(d, len, in, ix0, inW, rowEnd);
          else
            FillSegmentStrided(d, len, in, ix0, sW, inW);
        }
      } else {
        for (int32_t q = 0; q < run; ++q) {
          float* const d = first + static_cast<intptr_t>(q) * nPad + pos;
          ZeroSegment(d, len, first + static_cast<intptr_t>(q + 1) * nPad);
        }
      }
      pos += len;
      ox = 0;
      ++oy;
      if (kThreeD && oy == g.outH) {
        oy = 0;
        ++oz;
      }
    }

    r += run;
    kx += run;
    if (kx == g.kW) {
      kx = 0;
      if (++ky == g.kH) {
        ky = 0;
        if (!kThreeD || ++kz == g.kD) {
          kz = 0;
          ++ci;
          prefetchChannel(ci + ahead - 1);
        }
      }
    }
  }
}

#undef JK_GATHER_LOCALS

// Fills column-buffer rows k0 .. k0 + kTile - 1 (row stride nPad) for output
// positions p0 .. p0 + nTile - 1. Row k stands for input channel
// k / kernelSpatialSize and one kernel tap; position s for one output
// location. kStrideW / kStrideHD hard-wire the width stride and the height
// (and depth) strides; 0 reads them from the record.
template <bool kThreeD, int kStrideW, int kStrideHD>
void Gather(const GatherShape& g, float* column, int32_t nPad, int32_t k0, int32_t kTile, int32_t p0,
            int32_t nTile) {
  const GatherStart t = StartOf<kThreeD, kStrideW, kStrideHD>(g, k0, p0, nTile);
  for (int32_t c = 0; c < t.ahead; ++c) t.Prefetch(g, t.ci + c);
  const int32_t sH = t.sH, sD = t.sD, inW = g.inW, outW = g.outW;
  (void)sD;
  // The three routines, most specialised first.
  // (A pad after the last depth plane gives output planes past the input
  // ones: tiles that reach them take the general walk, which reads zeros
  // there.)
  if (kStrideW == 1 && g.kW == 1 && g.kH == 1 && g.kD == 1 && sH == 1 && sD == 1 && g.pW == 0 && g.pH == 0 &&
      g.pD == 0 && inW == outW && g.inH == g.outH && p0 + nTile <= g.inputSpatialSize) {
    GatherPointwise<kThreeD, kStrideW, kStrideHD>(g, t, column, nPad, kTile, p0, nTile);
    return;
  }
  if (!kThreeD && kStrideW == 1 && sH == 1 && inW == outW) {
    GatherSameRows<kThreeD, kStrideW, kStrideHD>(g, t, column, nPad, kTile, p0, nTile);
    return;
  }
  GatherRowRuns<kThreeD, kStrideW, kStrideHD>(g, t, column, nPad, kTile, p0, nTile);
}

}  // namespace

// The six gathers, chosen by rank and strides.
GatherFn SelectGather(const JkConvRecord& r) {
  const int32_t* s = r.strides;
  if (r.spatialRank < 3) {
    if (s[0] == s[1] && s[0] == 2) return &Gather<false, 2, 2>;
    if (s[0] == s[1] && s[0] == 1) return &Gather<false, 1, 1>;
    return &Gather<false, 0, 0>;
  }
  if (s[2] == 1 && s[1] == 1 && s[0] == 1) return &Gather<true, 1, 1>;
  if (s[2] == 2) return &Gather<true, 2, 0>;
  return &Gather<true, 0, 0>;
}

GatherShape ShapeOf(const JkConvRecord& r) {
  GatherShape g;
  static_cast<Window&>(g) = DecodeWindow(r, r.spatialRank >= 3);
  g.input = r.input;
  g.inChannels = r.inChannelsPerGroup;
  g.inputSpatialSize = r.inputSpatialSize;
  g.kernelSpatialSize = r.kernelSpatialSize;
  return g;
}

}  // namespace jk::conv
