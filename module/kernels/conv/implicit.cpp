// The implicit product of the convolution job's general mode: a tile's
// outputs computed from copies of the input rows they read, without
// gathering one column per kernel tap.
//
// Staging. The input rows that a tile's output rows read are copied, a chunk
// of channels at a time, into the column buffer as zero-padded rows: the
// pads become zeros in the copy (as the gather writes them) and rows outside
// the input become rows of zeros. At width stride 2 each staged row holds
// the even input columns, then the odd ones, so that every tap of 8
// consecutive outputs reads 8 consecutive staged values at both strides.
// Each input value is copied once per tile, not once per kernel tap.
//
// Product. Each output row of the tile is cut into blocks of 8, 16 or 24
// positions (G vectors of 8), and for each block the tile's channels are
// taken R at a time (the last block of rows repeats its last weight row,
// whose results are not stored). A register block holds R x G accumulators and takes
// one fma per depth index k = channel * taps + tap, in increasing k: it
// starts at +0.0 on the first chunk of channels, is kept in the output tile
// between chunks (storing and reloading a partial sum changes no bit) and,
// after the last chunk, gets the bias (one addition) and the clamp on its way
// to the output. So every output is the chain of the gathered product, padded
// taps included (fma(w, +0.0, acc) is not always acc).
#include <immintrin.h>
#include <stdint.h>

#include "kernels/conv/conv.h"

namespace jk::conv {
namespace {

constexpr int kMaxVectors = 3;  // vectors of 8 positions per register block
constexpr int32_t kScratchFloats = JK_CONV_SCRATCH_BYTES / 4;
constexpr int32_t kSlack = 8 * kMaxVectors;  // floats a block may read past its chunk's last row
constexpr int32_t kChunkDepth = 256;
constexpr int32_t kChannelGroup = 12;           // depth indices per staged chunk (whole channels)
constexpr int32_t kMaxRowOutputs = 120;      // positions of a tile: at most two partial output rows

// One register block's work.
struct Block {
  const float* staged;     // tap (0, 0) of the block's first position in the chunk's first channel
  const int32_t* offset;   // of each depth index of the chunk, from `staged`
  int32_t depth;           // of the chunk
  const float* weights;  // row 0 at the chunk's first depth index
  intptr_t K;
  int32_t rows;            // channels of the block, at most R
  int32_t n;               // positions, at most 8 G
  float* partial;          // partial sums of row 0 (G whole vectors), rows partialStride apart
  intptr_t partialStride;
  bool first, last;        // chunk: start from +0.0; write the outputs
  float* out;              // output of row 0, rows N apart
  intptr_t N;
  const float* bias;       // of row 0, or null
  __m256 outputMin;
};

// Stores the first n of 8 lanes (all 8 when n >= 8); a short tail goes
// through a local copy, value by value.
inline void StoreLanes(float* p, int32_t n, __m256 v) {
  if (n >= 8) {
    _mm256_storeu_ps(p, v);
    return;
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  for (int32_t j = 0; j < n; ++j) p[j] = lanes[j];
}

template <int R, int G>
void ProductBlock(const Block& b) {
  const intptr_t K = b.K;
  const float* w[R];
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i) w[i] = b.weights + (i < b.rows ? i : b.rows - 1) * K;
  __m256 acc[R][G];
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int v = 0; v < G; ++v)
      acc[i][v] = b.first || i >= b.rows ? _mm256_setzero_ps()
                                         : _mm256_load_ps(b.partial + i * b.partialStride + 8 * v);

  const int32_t* const offset = b.offset;
  const float* const in = b.staged;
  for (intptr_t k = 0; k < b.depth; ++k) {
    const float* const p = in + offset[k];
    __m256 x[G];
#pragma GCC unroll 4
    for (int v = 0; v < G; ++v) x[v] = _mm256_loadu_ps(p + 8 * v);
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
      const __m256 a = _mm256_broadcast_ss(w[i] + k);
#pragma GCC unroll 4
      for (int v = 0; v < G; ++v) acc[i][v] = _mm256_fmadd_ps(a, x[v], acc[i][v]);
    }
  }

#pragma GCC unroll 8
  for (int i = 0; i < R; ++i) {
    if (i >= b.rows) break;
    if (!b.last) {
#pragma GCC unroll 4
      for (int v = 0; v < G; ++v) _mm256_store_ps(b.partial + i * b.partialStride + 8 * v, acc[i][v]);
      continue;
    }
    const __m256 beta = b.bias ? _mm256_set1_ps(b.bias[i]) : _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int v = 0; v < G; ++v) {
      __m256 value = acc[i][v];
      if (b.bias) value = _mm256_add_ps(value, beta);
      // max(v, m) is v when v > m and m otherwise, NaN included.
      StoreLanes(b.out + i * b.N + 8 * v, b.n - 8 * v, _mm256_max_ps(value, b.outputMin));
    }
  }
}

// The register blocks by vectors: 8, 12 and 12 accumulators (at least 8 keep
// both fma units busy through their latency).
struct BlockShape {
  void (*fn)(const Block&);
  int32_t rows;
};
constexpr BlockShape kBlocks[kMaxVectors] = {{&ProductBlock<8, 1>, 8}, {&ProductBlock<6, 2>, 6}, {&ProductBlock<4, 3>, 4}};

// Vectors of the next block of a row that still needs `vectors`: as many as
// fit, but never leaving a lone vector behind a full block (7 = 3 + 2 + 2),
// whose few accumulators would wait on each other's latency.
inline int32_t NextBlockVectors(int32_t vectors) {
  if (vectors <= kMaxVectors) return vectors;
  return vectors - kMaxVectors == 1 ? kMaxVectors - 1 : kMaxVectors;
}

// Copies `rows` input rows from row y0 of `channels` channel planes into
// `stage`, one staged row of g.rowFloats each, with zeros for the pads and
// for rows outside the input.
void Stage(const ImplicitShape& g, const float* input, int32_t channels, int32_t y0, int32_t rows, float* stage) {
  const int32_t width = g.rowFloats;
  for (int32_t c = 0; c < channels; ++c) {
    const float* const plane = input + static_cast<intptr_t>(c) * g.inputSpatialSize;
    for (int32_t r = 0; r < rows; ++r, stage += width) {
      const int32_t y = y0 + r;
      if (y < 0 || y >= g.inH) {
        ZeroSegment(stage, width, stage + width);
        continue;
      }
      const float* const row = plane + static_cast<intptr_t>(y) * g.inW;
      if (g.sW == 1) {
        // Staged column u holds input column u - pW.
        const int32_t begin = Min(width, Max(0, g.pW)), end = Max(begin, Min(width, g.inW + g.pW));
        for (int32_t u = 0; u < begin; ++u) stage[u] = 0.0f;
        const float* const src = row + begin - g.pW;
        int32_t u = begin;
        for (; u + 8 <= end; u += 8) _mm256_storeu_ps(stage + u, _mm256_loadu_ps(src + u - begin));
        for (; u < end; ++u) stage[u] = src[u - begin];
        for (; u < width; ++u) stage[u] = 0.0f;
      } else {
        // Staged column u of each half holds input column 2u - pW (even
        // half) or 2u + 1 - pW (odd half).
        float* const odd = stage + g.half;
        for (int32_t u = 0; u < g.half; ++u) {
          const int32_t x = 2 * u - g.pW;
          stage[u] = x >= 0 && x < g.inW ? row[x] : 0.0f;
          odd[u] = x + 1 >= 0 && x + 1 < g.inW ? row[x + 1] : 0.0f;
        }
      }
    }
  }
  ZeroSegment(stage, kSlack, stage + kSlack);
}

// Staged rows of a tile whose output rows span `outputRows`.
inline int32_t StagedRows(const ImplicitShape& g, int32_t outputRows) {
  return (outputRows - 1) * g.sH + (g.kH - 1) * g.dH + 1;
}

}  // namespace

bool ImplicitApplies(const JkConvRecord& r, ImplicitShape* g) {
  if (r.directDepthwise || r.spatialRank >= 3) return false;
  if (r.strides[0] != r.strides[1] || (r.strides[0] != 1 && r.strides[0] != 2)) return false;
  if (r.inChannelsPerGroup < 1 || r.kernelSpatialSize < 1 || r.kernelSpatialSize > kImplicitMaxTaps) return false;
  static_cast<Window&>(*g) = DecodeWindow(r, false);
  if (g->kH < 1 || g->kW < 1 || g->kH * g->kW != r.kernelSpatialSize) return false;
  if (g->dH < 1 || g->dW < 1 || g->pH < 0 || g->pW < 0 || g->outW < 1 || g->inW < 1) return false;
  if (static_cast<int64_t>(g->outH) * g->outW != r.outputSpatialSize) return false;
  g->inChannels = r.inChannelsPerGroup;
  g->taps = r.kernelSpatialSize;
  g->inputSpatialSize = r.inputSpatialSize;
  g->depth = r.inChannelsPerGroup * r.kernelSpatialSize;
  // A staged row covers every column that an output row reads.
  const int64_t reach = static_cast<int64_t>(g->outW - 1) * g->sW + static_cast<int64_t>(g->kW - 1) * g->dW + 1;
  g->half = g->sW == 2 ? static_cast<int32_t>((reach + 1) / 2) : 0;
  const int64_t rowFloats = g->sW == 2 ? 2 * static_cast<int64_t>(g->half) : reach;
  // One channel of the tallest tile must fit the column buffer.
  const int64_t outputRows = Min(g->outH, (kMaxRowOutputs + g->outW - 1) / g->outW + 1);
  const int64_t rows = (outputRows - 1) * g->sH + static_cast<int64_t>(g->kH - 1) * g->dH + 1;
  if (rows * rowFloats + kSlack > kScratchFloats / 2) return false;
  g->rowFloats = static_cast<int32_t>(rowFloats);
  for (int32_t ky = 0; ky < g->kH; ++ky)
    for (int32_t kx = 0; kx < g->kW; ++kx) {
      const int32_t dx = kx * g->dW;
      g->tapOffset[ky * g->kW + kx] =
          ky * g->dH * g->rowFloats + (g->sW == 2 ? (dx & 1) * g->half + (dx >> 1) : dx);
    }
  return true;
}

bool ImplicitTile(const ImplicitShape& g, const float* input, const float* weights, int32_t mTile,
                  const float* bias, float outputMin, float* out, int32_t N, int32_t p0, int32_t nTile,
                  float* scratch) {
  const int32_t outW = g.outW;
  const int32_t oyFirst = p0 / outW, oyLast = (p0 + nTile - 1) / outW;
  const int32_t rows = StagedRows(g, oyLast - oyFirst + 1);
  const intptr_t channelStride = static_cast<intptr_t>(rows) * g.rowFloats;

  // The blocks of the tile's output rows, in the order they are computed.
  auto forEachBlock = [&](auto&& fn) {
    for (int32_t oy = oyFirst; oy <= oyLast; ++oy) {
      const int32_t rowStart = oy * outW;
      const int32_t sEnd = Min(p0 + nTile, rowStart + outW);
      for (int32_t s = Max(p0, rowStart); s < sEnd;) {
        const int32_t vectors = NextBlockVectors((sEnd - s + 7) / 8);
        const int32_t n = Min(8 * vectors, sEnd - s);
        fn(oy, s - rowStart, s, n, vectors);
        s += n;
      }
    }
  };
  // Partial sums: every block's whole vectors, for each channel of the tile
  // (rows `padded` floats apart), then the staged chunk.
  int32_t padded = 0;
  forEachBlock([&](int32_t, int32_t, int32_t, int32_t, int32_t vectors) { padded += 8 * vectors; });
  const int64_t partialFloats = static_cast<int64_t>(mTile) * padded;
  const int64_t fit = (kScratchFloats - partialFloats - kSlack) / channelStride;
  if (fit < 1) return false;
  float* const partial = scratch;
  float* const stage = scratch + partialFloats;
  // Chunks of about kChunkDepth depth indices: their weight slices for the
  // tile's channels stay in the first-level cache while every position block
  // of the tile reads them.
  const int32_t wanted = Max(1, kChunkDepth / g.taps);
  const int32_t chunk = wanted < fit ? wanted : static_cast<int32_t>(fit);

  // The staged offset of each depth index of a chunk: channel, then tap.
  int32_t offset[kChunkDepth + kImplicitMaxTaps];
  for (int32_t c = 0, k = 0; c < chunk; ++c)
    for (int32_t t = 0; t < g.taps; ++t, ++k) offset[k] = static_cast<int32_t>(c * channelStride) + g.tapOffset[t];

  Block b;
  b.offset = offset;
  b.K = g.depth;
  b.partialStride = padded;
  b.N = N;
  b.outputMin = _mm256_set1_ps(outputMin);
  for (int32_t c0 = 0; c0 < g.inChannels; c0 += chunk) {
    const int32_t channels = Min(chunk, g.inChannels - c0);
    b.depth = channels * g.taps;
    b.first = c0 == 0;
    b.last = c0 + channels == g.inChannels;
    Stage(g, input + static_cast<intptr_t>(c0) * g.inputSpatialSize, channels, oyFirst * g.sH - g.pH, rows, stage);
    const float* const w0 = weights + static_cast<intptr_t>(c0) * g.taps;
    // Channels kChannelGroup at a time, each group across all the blocks:
    // the group's weight slices stay in the first-level cache.
    for (int32_t m0 = 0; m0 < mTile; m0 += kChannelGroup) {
      const int32_t mEnd = Min(mTile, m0 + kChannelGroup);
      int32_t column = 0;  // of the block's partial sums
      forEachBlock([&](int32_t oy, int32_t ox, int32_t s, int32_t n, int32_t vectors) {
        b.n = n;
        b.staged = stage + static_cast<intptr_t>(oy - oyFirst) * g.sH * g.rowFloats + ox;
        const BlockShape shape = kBlocks[vectors - 1];
        for (int32_t m = m0; m < mEnd; m += shape.rows) {
          b.weights = w0 + static_cast<intptr_t>(m) * g.depth;
          b.rows = Min(shape.rows, mEnd - m);
          b.partial = partial + static_cast<intptr_t>(m) * padded + column;
          b.out = out + static_cast<intptr_t>(m) * N + s;
          b.bias = bias ? bias + m : nullptr;
          shape.fn(b);
        }
        column += 8 * vectors;
      });
    }
  }
  return true;
}

}  // namespace jk::conv
