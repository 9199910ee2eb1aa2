// Conv: validates the ONNX operands and attributes, maps them onto one
// ConvJob record (direct depthwise mode where it applies, the gathering
// general mode otherwise) and runs it.
#include "jkhost/ops/conv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <functional>
#include <utility>
#include <vector>
#include <limits>
#include <stdexcept>
#include <string>

#include "buffers.h"
#include "matmul_blocking.h"
#include "transpose.h"
#include "jkhost/errors.h"
#include "jkhost/ops/matmul.h"

namespace jkhost {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

[[noreturn]] void Fail(const std::string& message) { throw ShapeError("Conv: " + message); }

void RequireInt32(int64_t value, const char* what) {
  if (value < 0 || value > kInt32Max) Fail(std::string(what) + " does not fit the kernel's 32-bit counts");
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The smallest channel slab a split gives one record: below it the repeated
// column gather of every slab outweighs the workers it occupies.
constexpr int64_t kMinSlabChannels = 16;

// The depth (input channels x kernel taps) from which a tile is long enough
// work for slabs to pay where no worker would otherwise sit idle.
constexpr int64_t kMinSlabDepth = 256;

// The fixed cost of the run that copies the row slabs' scratch planes out,
// in fma of one core (about 5 microseconds).
constexpr int64_t kCopyOutFma = 160000;

// The gather of a tile costs about as much as this many output channels of
// products over its positions: every slab gathers its columns again.
constexpr int64_t kGatherChannels = 4;

// The work of the indices of one record of `channels` output channels over
// `positions` output positions, in channel-position products: a band along
// positions covers 120 positions and every channel, 64 channels per tile; a
// band along channels 64 channels and every position, 120 positions per
// tile. Each tile also gathers its columns (kGatherChannels), and its
// positions count padded to 8.
void AppendIndexCosts(int64_t channels, int64_t positions, std::vector<int64_t>& costs) {
  auto tile = [](int64_t m, int64_t n) { return ((n + 7) & ~int64_t{7}) * (m + kGatherChannels); };
  const bool alongPositions = JkConvBandsAlongPositions(channels, positions);
  const int64_t bands = JkConvTilesPerGroup(channels, positions);
  for (int64_t band = 0; band < bands; ++band) {
    int64_t cost = 0;
    const int64_t c0 = alongPositions ? 0 : band * JK_CONV_TILE_CHANNELS;
    const int64_t c1 = alongPositions ? channels : std::min<int64_t>(channels, c0 + JK_CONV_TILE_CHANNELS);
    const int64_t p0 = alongPositions ? band * JK_CONV_TILE_POSITIONS : 0;
    const int64_t p1 = alongPositions ? std::min<int64_t>(positions, p0 + JK_CONV_TILE_POSITIONS) : positions;
    for (int64_t c = c0; c < c1; c += JK_CONV_TILE_CHANNELS)
      for (int64_t p = p0; p < p1; p += JK_CONV_TILE_POSITIONS)
        cost += tile(std::min<int64_t>(JK_CONV_TILE_CHANNELS, c1 - c), std::min<int64_t>(JK_CONV_TILE_POSITIONS, p1 - p));
    costs.push_back(cost);
  }
}

// The first output row of row slab i of `slabs` over `rows` rows: the rows
// are shared out as evenly as they go.
int64_t SlabRow(int64_t rows, int64_t slabs, int64_t i) { return rows * i / slabs; }

// The busiest worker's share when `workers` workers take the indices of
// `planes` planes of M channels over outH x outW positions cut into
// `rowSlabs` slabs of output rows by slabs of `slab` channels (the whole
// plane: 1 and M); indices are handed out greedily, largest first.
int64_t SlabMakespan(int64_t M, int64_t outH, int64_t outW, int64_t planes, int64_t rowSlabs, int64_t slab,
                     int workers) {
  std::vector<int64_t> plane;
  for (int64_t i = 0; i < rowSlabs; ++i) {
    const int64_t positions = (SlabRow(outH, rowSlabs, i + 1) - SlabRow(outH, rowSlabs, i)) * outW;
    for (int64_t c0 = 0; c0 < M; c0 += slab) AppendIndexCosts(std::min(slab, M - c0), positions, plane);
  }
  std::vector<int64_t> items;
  for (int64_t p = 0; p < planes; ++p) items.insert(items.end(), plane.begin(), plane.end());
  std::sort(items.begin(), items.end(), std::greater<int64_t>());
  std::vector<int64_t> load(static_cast<size_t>(workers), 0);
  for (int64_t item : items) *std::min_element(load.begin(), load.end()) += item;
  return *std::max_element(load.begin(), load.end());
}

// How a general-mode record is cut: `rows` slabs of output rows (1: none)
// by slabs of `channels` output channels (M: none).
struct ConvSplit {
  int64_t rows;
  int64_t channels;
};

// The split of M output channels per group over outH x outW positions, K
// depth values and `planes` planes on `workers` workers. Channel slabs are
// multiples of `quantum` channels, at least max(quantum, kMinSlabChannels).
// Row slabs (where rowSlabsAllowed) hold at least 16 positions each and
// are taken only where they shorten the busiest share of the best channel
// split by another eighth: their outputs go through scratch planes that are
// copied out after the run.
ConvSplit ComputeSplit(int64_t M, int64_t outH, int64_t outW, int64_t K, int64_t planes, int workers, int64_t quantum,
                       bool rowSlabsAllowed) {
  const ConvSplit none{1, M};
  const int64_t N = outH * outW;
  const int64_t least = std::max(quantum, kMinSlabChannels);
  if (workers <= 1 || N <= 0 || planes <= 0 || M <= 0) return none;
  const int64_t count = planes * JkConvTilesPerGroup(M, N);
  // With this many indices per worker the greedy hand-out is already within
  // an eighth of the even share, whatever the split.
  if (count >= 8 * int64_t{workers}) return none;
  // Beyond idle workers, slabs pay only where each tile is long work: with a
  // shallow depth (1 x 1 over few channels) the per-tile and per-instance
  // costs the estimate leaves out outweigh the better spread.
  if (count * 2 > workers && K < kMinSlabDepth) return none;
  // Over a small plane (7 x 7) whose bands give every worker an index,
  // channel slabs would turn short channel bands into shorter ones; where
  // workers would sit idle they pay.
  const bool channelSlabs = M > least && !(count >= workers && N < JK_CONV_TILE_POSITIONS);
  // The channel slabs tried: M / j channels rounded up to the quantum, j =
  // 2, 3, ..., down to the least slab; ties keep the wider slab.
  std::vector<int64_t> slabs = {M};
  for (int64_t j = 2; M > least && CeilDiv(M, j) >= least; ++j) {
    const int64_t s = CeilDiv(CeilDiv(M, j), quantum) * quantum;
    if (s < slabs.back()) slabs.push_back(s);
  }
  const int64_t whole = SlabMakespan(M, outH, outW, planes, 1, M, workers);
  int64_t best = whole;
  ConvSplit split = none;
  for (int64_t s : slabs) {
    if (!channelSlabs || planes * CeilDiv(M, s) > 4 * workers) break;
    const int64_t cost = SlabMakespan(M, outH, outW, planes, 1, s, workers);
    if (cost < best) {
      best = cost;
      split = {1, s};
    }
  }
  // A split that shortens the busiest share by less than an eighth is not
  // worth the extra gathers and instances the estimate leaves out.
  if (best * 8 > whole * 7) {
    best = whole;
    split = none;
  }
  if (!rowSlabsAllowed) return split;
  // Row slabs only over a deep window, whose indices are long next to the
  // copy-out (a second parallel run, counted as kCopyOutFma fma more for the
  // busiest worker), and over planes of more than one band of positions,
  // whose last band they even out: over a small plane (7 x 7) they only
  // shorten the tiles and read every weight once more per slab (measured
  // slower on 4 workers, 1 x 1 960 to 320 channels). Each row slab's
  // records hold every plane: the instances are row slabs x channel slabs.
  if (K < kMinSlabDepth || N <= JK_CONV_TILE_POSITIONS) return split;
  const int64_t copyOut = CeilDiv(kCopyOutFma, K);
  ConvSplit rowSplit = split;
  int64_t rowBest = best;
  for (int64_t rows = 2; rows <= outH && (outH / rows) * outW >= 16; ++rows) {
    for (int64_t s : slabs) {
      if (rows * CeilDiv(M, s) > 4 * workers) break;
      const int64_t cost = SlabMakespan(M, outH, outW, planes, rows, s, workers) + copyOut;
      if (cost < rowBest) {
        rowBest = cost;
        rowSplit = {rows, s};
      }
    }
  }
  return rowSplit.rows > 1 && rowBest * 8 <= best * 7 ? rowSplit : split;
}

// ComputeSplit, remembered per shape: its search estimates a few hundred
// splits (some hundred microseconds for a plane of many rows), which every
// run of a convolution would otherwise pay again. The table is bounded; past
// its size it starts afresh.
ConvSplit ChooseSplit(int64_t M, int64_t outH, int64_t outW, int64_t K, int64_t planes, int workers, int64_t quantum,
                      bool rowSlabsAllowed) {
  using Key = std::array<int64_t, 8>;
  const Key key = {M, outH, outW, K, planes, workers, quantum, rowSlabsAllowed ? 1 : 0};
  static std::mutex mutex;
  static std::map<Key, ConvSplit> known;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = known.find(key);
    if (it != known.end()) return it->second;
  }
  const ConvSplit split = ComputeSplit(M, outH, outW, K, planes, workers, quantum, rowSlabsAllowed);
  std::lock_guard<std::mutex> lock(mutex);
  if (known.size() >= 4096) known.clear();
  known.emplace(key, split);
  return split;
}

}  // namespace

int64_t ConvSlabChannels(int64_t M, int64_t N, int64_t K, int64_t planes, int workers) {
  return ChooseSplit(M, 1, N, K, planes, workers, 4, false).channels;
}

ConvSlabShape ConvSlabs2D(int64_t M, int64_t outH, int64_t outW, int64_t K, int64_t batch, int workers,
                          bool strided2x2) {
  const ConvSplit split = ChooseSplit(M, outH, outW, K, batch, workers, strided2x2 ? 32 : 4, true);
  return {split.rows, split.channels};
}

namespace {

// One record with its work indices. A record of a row slab writes into the
// run's scratch planes, `scratchOffset` floats in (-1: into the output). A
// record that writes into an output with an epilogue applies it to each
// range of indices as the range is finished (EpilogueOfRange); outputBase is
// then the first float of that output.
struct ConvPart {
  JkConvRecord record;
  int32_t count;
  int64_t scratchOffset = -1;
  const ConvEpilogue* epilogue = nullptr;
  const float* outputBase = nullptr;
};

// The rows a row-slab record leaves in the scratch: per plane, `channels`
// rows of `positions` floats, one after another, that belong at `to` in
// the output (plane 0, first channel, first position of the slab), planes
// `planeStride` and channels `rowStride` floats apart.
struct ConvCopyOut {
  size_t part;
  float* to;
  int64_t planes, channels, positions, planeStride, rowStride;
  const ConvEpilogue* epilogue = nullptr;  // applied in the copy, outputBase the output's first float
  const float* outputBase = nullptr;
};

// A general-mode record over `batch` items that the product route computes
// (RunProduct), over the prepared convolution's weight panels (null: laid
// out for the run).
struct ConvProduct {
  JkConvRecord record;
  int64_t batch;
  const PackedPanels* weights;
  const ConvEpilogue* epilogue = nullptr;  // applied to each channel row once written
};

// What one or several convolutions run: their records, the scratch floats
// of the row slabs and the rows to copy out of it after the run.
struct ConvPlan {
  std::vector<ConvPart> parts;
  std::vector<ConvCopyOut> copies;
  int64_t scratchFloats = 0;
  // General-mode records computed by the product route instead of the job.
  std::vector<ConvProduct> products;
};

// The channel multiple of a slab. The job takes a two-dimensional window of
// strides 2 x 2 over more than one tap along its channel lanes, 32
// channels at a time, once a record has 32 channels or more (much faster
// there than the gathered tiles): slabs keep to whole groups of 32. Every
// other slab keeps to the micro-kernel's row block of 4.
int64_t SlabQuantum(const JkConvRecord& r) {  // as ConvSlabs2D's strided2x2
  return r.spatialRank < 3 && r.kernelSpatialSize > 1 && r.strides[0] == 2 && r.strides[1] == 2 ? 32 : 4;
}

// Appends the records of one general- or direct-mode record over `batch`
// items. A general-mode record whose indices leave workers idle, or the last
// round of indices unevenly spread, is split (ChooseSplit) into slabs of
// output channels of one (batch, group) plane each, or, two-dimensional with
// one group, into slabs of output rows by slabs of channels over every batch
// item, all run together as one parallel run. A row slab is the record over
// the whole input with fewer output rows and its first window row moved
// down by the slab's first row times the stride (padsBegin less than zero
// once it starts below the padding), writing into scratch planes of its own
// shape. Every output value is still the same fma chain over the same depth
// order and the same input values, plus the same bias and clamp, so the
// slabs give the single record's bits.
void AppendSplit(const JkConvRecord& r, int64_t batch, int64_t count, int workers, ConvPlan& plan) {
  const int64_t M = r.outChannelsPerGroup, N = r.outputSpatialSize;
  const int64_t planes = batch * r.groups;
  const int64_t K = static_cast<int64_t>(r.inChannelsPerGroup) * r.kernelSpatialSize;
  if (r.directDepthwise) {
    plan.parts.push_back({r, static_cast<int32_t>(count)});
    return;
  }
  const bool twoD = r.spatialRank < 3;
  const int64_t outH = twoD ? r.outputShape[0] : 1, outW = twoD ? r.outputShape[1] : N;
  const ConvSplit split = ChooseSplit(M, outH, outW, K, planes, workers, SlabQuantum(r), twoD && r.groups == 1);
  const int64_t slab = split.channels;
  if (split.rows > 1) {
    for (int64_t i = 0; i < split.rows; ++i) {
      const int64_t row0 = SlabRow(outH, split.rows, i), rows = SlabRow(outH, split.rows, i + 1) - row0;
      const int64_t positions = rows * outW;
      for (int64_t c0 = 0; c0 < M; c0 += slab) {
        JkConvRecord s = r;
        const int64_t channels = std::min(slab, M - c0);
        s.outChannelsPerGroup = static_cast<int32_t>(channels);
        s.weights = r.weights + c0 * K;
        if (r.hasBias) s.bias = r.bias + c0;
        s.output = nullptr;  // the scratch, once the plan's scratch is placed
        s.outputShape[0] = static_cast<int32_t>(rows);
        s.outputSpatialSize = static_cast<int32_t>(positions);
        s.padsBegin[0] = static_cast<int32_t>(r.padsBegin[0] - row0 * r.strides[0]);
        s.tilesPerGroup = static_cast<int32_t>(JkConvTilesPerGroup(channels, positions));
        plan.copies.push_back({plan.parts.size(), r.output + c0 * N + row0 * outW, planes, channels, positions, M * N, N});
        plan.parts.push_back({s, static_cast<int32_t>(planes * s.tilesPerGroup), plan.scratchFloats});
        plan.scratchFloats += planes * channels * positions;
      }
    }
    return;
  }
  if (slab == M) {
    plan.parts.push_back({r, static_cast<int32_t>(count)});
    return;
  }
  for (int64_t plane = 0; plane < planes; ++plane) {
    const int64_t group = plane % r.groups;
    for (int64_t c0 = 0; c0 < M; c0 += slab) {
      JkConvRecord s = r;
      const int64_t channels = std::min(slab, M - c0);
      s.groups = 1;
      s.outChannelsPerGroup = static_cast<int32_t>(channels);
      s.input = r.input + plane * r.inChannelsPerGroup * static_cast<int64_t>(r.inputSpatialSize);
      s.weights = r.weights + (group * M + c0) * K;
      if (r.hasBias) s.bias = r.bias + group * M + c0;
      s.output = r.output + (plane * M + c0) * N;
      s.tilesPerGroup = static_cast<int32_t>(JkConvTilesPerGroup(channels, N));
      plan.parts.push_back({s, s.tilesPerGroup});
    }
  }
}

int Workers(Host& host) { return host.defaults().workers > 0 ? host.defaults().workers : host.workers(); }

// The batch size of a direct-mode record that the job computes eight
// planes at a time (3 x 3 windows, output rows of at most 16): the default
// hand-out, rounded up to whole groups of 8 planes once it is at least half
// a group, so that batches are not cut below the job's group. Smaller runs,
// and runs whose options choose their own batches, keep the default.
RunOptions DirectRunOptions(Host& host, const JkConvRecord& r, int64_t count, int workers) {
  RunOptions options = host.defaults();
  if (!r.directDepthwise || options.batchSize > 0 || options.randomBatches || r.spatialRank >= 3) return options;
  if (r.kernelShape[0] != 3 || r.kernelShape[1] != 3 || r.outputShape[1] > 16 || r.tilesPerGroup != 1) return options;
  const int64_t w = std::max(workers, 1);
  const int64_t standard = std::max<int64_t>(1, (count + w * 8 - 1) / (w * 8));
  if (standard >= 4) options.batchSize = static_cast<int32_t>((standard + 7) / 8 * 8);
  return options;
}

// On one worker, the batches of a general-mode record with bands of
// channels (at least as many channels per group as positions), several
// bands per plane and a depth of several blocks are whole planes: the job
// gathers each block of positions once for all the bands of a batch, and
// one worker has no one to share the indices with. Several workers, and
// runs whose options choose their own batches, keep the default hand-out.
RunOptions BandRunOptions(RunOptions options, const JkConvRecord& r, int workers) {
  if (workers != 1 || r.directDepthwise || options.batchSize > 0 || options.randomBatches) return options;
  const int64_t K = static_cast<int64_t>(r.inChannelsPerGroup) * r.kernelSpatialSize;
  if (JkConvBandsAlongPositions(r.outChannelsPerGroup, r.outputSpatialSize) || r.tilesPerGroup < 2 ||
      K <= JK_CONV_TILE_DEPTH)
    return options;
  options.batchSize = r.tilesPerGroup;
  return options;
}

// The epilogue of the outputs that work indices [begin, end) of part
// `instance` have just written, on the worker that wrote them. An index is
// one band of one (batch, group) plane (plane = index / tilesPerGroup), the
// plane's M channel rows of N positions lying M * N floats apart: a band of
// channels, and a direct-mode plane, are one run of the output, so that a
// range of them is a single run; the bands of positions of one plane in a
// range are one run per channel.
void EpilogueOfRange(void* context, size_t instance, int /*worker*/, int32_t begin, int32_t end) {
  const ConvPart& part = (*static_cast<const std::vector<ConvPart>*>(context))[instance];
  if (!part.epilogue) return;
  const JkConvRecord& r = part.record;
  const int64_t M = r.outChannelsPerGroup, N = r.outputSpatialSize, tiles = r.tilesPerGroup;
  float* const out = r.output;
  const int64_t base = out - part.outputBase;
  if (r.directDepthwise || !JkConvBandsAlongPositions(M, N)) {
    // Consecutive indices write consecutive runs: band b of plane p is
    // channels [64 b, 64 b + 64) of it, the last band ending at the next plane.
    auto at = [&](int64_t index) {
      const int64_t plane = index / tiles, band = index % tiles;
      return plane * M * N + (r.directDepthwise ? 0 : std::min(M, band * JK_CONV_TILE_CHANNELS) * N);
    };
    const int64_t first = at(begin);
    const int64_t last = end % tiles == 0 ? (end / tiles) * M * N : at(end);
    ApplyConvEpilogue(*part.epilogue, out + first, out + first, base + first, last - first);
    return;
  }
  for (int64_t index = begin; index < end;) {
    const int64_t plane = index / tiles;
    const int64_t last = std::min<int64_t>(end, (plane + 1) * tiles);  // past the plane's last band in the range
    const int64_t p0 = (index % tiles) * JK_CONV_TILE_POSITIONS;
    const int64_t p1 = std::min<int64_t>(N, ((last - 1) % tiles + 1) * JK_CONV_TILE_POSITIONS);
    for (int64_t c = 0; c < M; ++c) {
      const int64_t at = plane * M * N + c * N + p0;
      ApplyConvEpilogue(*part.epilogue, out + at, out + at, base + at, p1 - p0);
    }
    index = last;
  }
}

// Runs the records: a single one as a plain run, several as one parallel run.
// Records with an epilogue apply it range by range as the ranges finish.
void RunParts(Host& host, std::vector<ConvPart>& parts) {
  if (parts.empty()) return;
  const bool epilogues =
      std::any_of(parts.begin(), parts.end(), [](const ConvPart& part) { return part.epilogue != nullptr; });
  if (parts.size() == 1) {
    RunOptions options =
        BandRunOptions(DirectRunOptions(host, parts[0].record, parts[0].count, Workers(host)), parts[0].record,
                       Workers(host));
    if (epilogues) options.rangeDone = &EpilogueOfRange, options.rangeContext = &parts;
    host.Run(JobId::ConvJob, parts[0].record, parts[0].count, options);
    return;
  }
  std::vector<JobInstance> instances;
  for (ConvPart& part : parts) instances.push_back({JobId::ConvJob, &part.record, sizeof part.record, part.count});
  RunOptions options = host.defaults();
  if (epilogues) options.rangeDone = &EpilogueOfRange, options.rangeContext = &parts;
  try {
    host.RunInstances(instances, options);
  } catch (const InstanceError& e) {
    // The caller sees the kernel's error as a single run would raise it.
    throw KernelError(e.typeName(), e.message());
  }
}

// ---- the product route ---------------------------------------------------------
//
// A two-dimensional convolution of one group in general mode is, per batch
// item, the product C (P x M) = colT (P x K) x Wt (K x M), P = outH x outW
// positions, with colT(p, k) the input value under depth row k (input
// channel k / taps, tap k mod taps) at output position p, 0 outside the
// input (the columns the job's own gathers build tile by tile), and Wt the
// transposed weights, laid out once in the column panels MatMulJob reads in
// place. MatMulJob gives C(p, m) = the fma chain over k in increasing k from
// +0.0, the chain the convolution job computes, so the gather, the product
// and one pass that adds the bias, clamps and transposes C into the channel
// planes give the job's bits. (Positions as the rows: a 7 x 7 plane is 12
// full row blocks of 4 and one of 1; as the columns, 49 positions would run
// as two panels of 24 and a narrow one of 8 at a third of the rate, which
// measured no faster than the job.)

// Depth rows per range of the gather: whole cache lines of every row of
// colT, so that no two workers write the same line.
constexpr int64_t kGatherRowsPerRange = 16;

// Depth row k of one item over the P positions into row: zeros, then the
// in-range run of every output row (a copy along the width at stride 1).
void GatherRow(const JkConvRecord& r, const float* input, int64_t k, float* row) {
  const int64_t H = r.inputShape[0], W = r.inputShape[1];
  const int64_t outH = r.outputShape[0], outW = r.outputShape[1];
  const int64_t kW = r.kernelShape[1], taps = r.kernelSpatialSize;
  const int64_t sH = r.strides[0], sW = r.strides[1], pH = r.padsBegin[0], pW = r.padsBegin[1];
  const int64_t dH = r.dilations[0], dW = r.dilations[1];
  const int64_t channel = k / taps, tap = k % taps, kh = tap / kW, kw = tap % kW;
  const float* plane = input + channel * H * W;
  // Output columns whose input column iw = ow * sW - pW + kw * dW lies in
  // [0, W): ow in [lo, hi).
  const int64_t shift = kw * dW - pW;
  const int64_t lo = shift >= 0 ? 0 : std::min(outW, CeilDiv(-shift, sW));
  const int64_t hi = W - 1 - shift < 0 ? 0 : std::min(outW, (W - 1 - shift) / sW + 1);
  for (int64_t oh = 0; oh < outH; ++oh) {
    float* out = row + oh * outW;
    const int64_t ih = oh * sH - pH + kh * dH;
    if (ih < 0 || ih >= H || lo >= hi) {
      std::fill(out, out + outW, 0.0f);
      continue;
    }
    std::fill(out, out + lo, 0.0f);
    const float* in = plane + ih * W + lo * sW + shift;  // under output column lo
    if (sW == 1) {
      std::memcpy(out + lo, in, static_cast<size_t>(hi - lo) * sizeof(float));
    } else {
      for (int64_t ow = lo; ow < hi; ++ow) out[ow] = in[(ow - lo) * sW];
    }
    std::fill(out + hi, out + outW, 0.0f);
  }
}

// The columns [k0, k1) of colT (P x K, rows K apart; at most
// kGatherRowsPerRange of them) for one item: the depth rows built whole
// into `block` (rows `stride` floats apart), then transposed into colT in
// 4 x 4 blocks.
void GatherColumns(const JkConvRecord& r, const float* input, float* colT, int64_t k0, int64_t k1, float* block,
                   int64_t stride) {
  const int64_t P = r.outputSpatialSize;
  const int64_t K = static_cast<int64_t>(r.inChannelsPerGroup) * r.kernelSpatialSize;
  for (int64_t k = k0; k < k1; ++k) GatherRow(r, input, k, block + (k - k0) * stride);
  const int64_t rows = k1 - k0, rows4 = rows / 4 * 4, P4 = P / 4 * 4;
  for (int64_t q = 0; q < rows4; q += 4) {
    for (int64_t p = 0; p < P4; p += 4) Transpose4x4(block + q * stride + p, stride, colT + p * K + k0 + q, K);
    for (int64_t p = P4; p < P; ++p)
      for (int64_t j = 0; j < 4; ++j) colT[p * K + k0 + q + j] = block[(q + j) * stride + p];
  }
  for (int64_t q = rows4; q < rows; ++q)
    for (int64_t p = 0; p < P; ++p) colT[p * K + k0 + q] = block[q * stride + p];
}

// Runs one general-mode record of one group over `batch` items by the
// product route over the weights' panels: per item the gather and the bias,
// clamp and transpose on the host's pool, the product on MatMulJob. colT and
// C are workspaces of the calling thread, kept from call to call.
void RunProduct(Host& host, const JkConvRecord& r, int64_t batch, const PackedPanels& weights,
                const ConvEpilogue* epilogue) {
  const int64_t P = r.outputSpatialSize, M = r.outChannelsPerGroup;
  const int64_t K = static_cast<int64_t>(r.inChannelsPerGroup) * r.kernelSpatialSize;
  const int64_t inputItem = static_cast<int64_t>(r.inChannelsPerGroup) * r.inputSpatialSize;
  thread_local std::vector<float> colStore, productStore;
  if (colStore.size() < static_cast<size_t>(P * K)) colStore.resize(static_cast<size_t>(P * K));
  if (productStore.size() < static_cast<size_t>(P * M)) productStore.resize(static_cast<size_t>(P * M));
  // The caller's workspaces: a worker's own thread_local ones are others.
  float* const colT = colStore.data();
  float* const product = productStore.data();
  const float* const panels = weights.data.size() > 0 ? weights.data.data<float>() : nullptr;
  for (int64_t item = 0; item < batch; ++item) {
    const float* input = r.input + item * inputItem;
    float* output = r.output + item * M * P;
    const int64_t stride = (P + 3) / 4 * 4;
    host.ParallelFor(CeilDiv(K, kGatherRowsPerRange), std::max<int64_t>(1, 2048 / P), [&](int64_t b0, int64_t b1) {
      thread_local std::vector<float> block;
      if (block.size() < static_cast<size_t>(kGatherRowsPerRange * stride))
        block.resize(static_cast<size_t>(kGatherRowsPerRange * stride));
      for (int64_t b = b0; b < b1; ++b)
        GatherColumns(r, input, colT, b * kGatherRowsPerRange, std::min(K, (b + 1) * kGatherRowsPerRange),
                      block.data(), stride);
    });
    RunPanelProduct(host, "Conv", colT, P, panels, K, M, product, M);
    // Eight channels at a time: one 32-byte run of every row of C, written
    // to eight output rows.
    const float outputMin = r.outputMin;
    host.ParallelFor(CeilDiv(M, 8), std::max<int64_t>(1, 512 / P), [&](int64_t g0, int64_t g1) {
      for (int64_t m0 = g0 * 8; m0 < std::min(M, g1 * 8); m0 += 8) {
        const int64_t channels = std::min<int64_t>(8, M - m0);
        float beta[8] = {};
        if (r.hasBias) std::copy(r.bias + m0, r.bias + m0 + channels, beta);
        for (int64_t p = 0; p < P; ++p) {
          const float* from = product + p * M + m0;
          for (int64_t c = 0; c < channels; ++c) {
            const float v = r.hasBias ? from[c] + beta[c] : from[c];
            output[(m0 + c) * P + p] = v > outputMin ? v : outputMin;
          }
        }
        if (epilogue)
          for (int64_t c = 0; c < channels; ++c) {
            float* row = output + (m0 + c) * P;
            ApplyConvEpilogue(*epilogue, row, row, row - r.output, P);
          }
      }
    });
  }
}

// Runs the plan: the row slabs' records into scratch planes kept by the
// calling thread from call to call, then their rows copied into the outputs
// on the pool.
void RunPlan(Host& host, ConvPlan& plan) {
  if (plan.scratchFloats > 0) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < static_cast<size_t>(plan.scratchFloats)) scratch.resize(static_cast<size_t>(plan.scratchFloats));
    for (ConvPart& part : plan.parts)
      if (part.scratchOffset >= 0) part.record.output = scratch.data() + part.scratchOffset;
  }
  RunParts(host, plan.parts);
  for (const ConvProduct& product : plan.products) {
    if (product.weights) {
      RunProduct(host, product.record, product.batch, *product.weights, product.epilogue);
      continue;
    }
    PackedPanels weights;  // a one-shot run's own layout
    PackTransposedPanels(host, product.record.weights, static_cast<int64_t>(product.record.inChannelsPerGroup) *
                         product.record.kernelSpatialSize, product.record.outChannelsPerGroup, weights);
    RunProduct(host, product.record, product.batch, weights, product.epilogue);
  }
  if (plan.copies.empty()) return;
  // One task per (copy, plane, channel) row, in the order of the copies.
  std::vector<int64_t> firstRow(plan.copies.size() + 1, 0);
  int64_t positions = 0;
  for (size_t i = 0; i < plan.copies.size(); ++i) {
    const ConvCopyOut& c = plan.copies[i];
    firstRow[i + 1] = firstRow[i] + c.planes * c.channels;
    positions = std::max(positions, c.positions);
  }
  const std::vector<ConvPart>& parts = plan.parts;
  const std::vector<ConvCopyOut>& copies = plan.copies;
  // About 16 KiB of rows per range: the copy is short next to the products.
  host.ParallelFor(firstRow.back(), std::max<int64_t>(1, 4096 / std::max<int64_t>(1, positions)),
                   [&](int64_t begin, int64_t end) {
                     size_t i = static_cast<size_t>(std::upper_bound(firstRow.begin(), firstRow.end(), begin) -
                                                    firstRow.begin()) - 1;
                     for (int64_t row = begin; row < end; ++row) {
                       while (row >= firstRow[i + 1]) ++i;
                       const ConvCopyOut& c = copies[i];
                       const int64_t k = row - firstRow[i];  // plane * channels + channel
                       const int64_t plane = k / c.channels, channel = k % c.channels;
                       const float* from = parts[c.part].record.output + k * c.positions;
                       float* to = c.to + plane * c.planeStride + channel * c.rowStride;
                       if (c.epilogue)
                         ApplyConvEpilogue(*c.epilogue, from, to, to - c.outputBase, c.positions);
                       else
                         std::memcpy(to, from, static_cast<size_t>(c.positions) * sizeof(float));
                     }
                   });
}

// The most floats of the column matrix the product route gathers for one
// item (4 MiB): larger planes keep the job, whose tiles gather their columns
// piece by piece.
constexpr int64_t kMaxProductColumnFloats = int64_t{1} << 20;

// Whether the product route can compute the general-mode record: two
// dimensions, one group, some depth, and a column matrix within the limit.
bool ProductRouteApplies(const JkConvRecord& r) {
  const int64_t K = static_cast<int64_t>(r.inChannelsPerGroup) * r.kernelSpatialSize;
  return !r.directDepthwise && r.spatialRank < 3 && r.groups == 1 && K > 0 && r.outChannelsPerGroup > 0 &&
         K * r.outputSpatialSize <= kMaxProductColumnFloats;
}

// Validates everything and appends the records that compute *y, or
// allocates *out of the output shape first when y is null, with the
// epilogue (null: none) on every record and copy that writes into it.
void BuildConv(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
               Tensor* y, Tensor* out, ConvPlan& plan, const ConvEpilogue* epilogue = nullptr,
               const PreparedConv* prepared = nullptr, ConvRoute route = ConvRoute::Chosen) {
  // ---- operands ----
  if (x.rank() < 3) Fail("input X must have rank 3 or more, has " + std::to_string(x.rank()));
  if (x.rank() > 5)
    throw UnsupportedError("Conv: spatial rank " + std::to_string(x.rank() - 2) + " (only 1, 2 and 3 are computed)");
  if (x.dtype() != DType::F32) throw UnsupportedError(std::string("Conv: input X of type ") + DTypeName(x.dtype()));
  if (w.dtype() != DType::F32) throw UnsupportedError(std::string("Conv: weights W of type ") + DTypeName(w.dtype()));
  if (w.rank() != x.rank())
    Fail("weights W have rank " + std::to_string(w.rank()) + ", input X rank " + std::to_string(x.rank()));
  const size_t rank = x.rank() - 2;
  const int64_t batch = x.dim(0);
  const int64_t channels = x.dim(1);
  const int64_t outChannels = w.dim(0);
  const int64_t group = attributes.group;
  if (group < 1) Fail("group must be at least 1");
  if (channels % group != 0)
    Fail("group " + std::to_string(group) + " does not divide the " + std::to_string(channels) + " input channels");
  if (outChannels % group != 0)
    Fail("group " + std::to_string(group) + " does not divide the " + std::to_string(outChannels) +
         " output channels");
  if (w.dim(1) != channels / group)
    Fail("weights W have " + std::to_string(w.dim(1)) + " input channels per group, expected " +
         std::to_string(channels / group));
  if (bias) {
    if (bias->dtype() != DType::F32) throw UnsupportedError(std::string("Conv: bias B of type ") + DTypeName(bias->dtype()));
    if (bias->rank() != 1 || bias->dim(0) != outChannels)
      Fail("bias B must have shape [" + std::to_string(outChannels) + "], has " + ShapeString(bias->shape()));
  }
  if (attributes.ceilMode) Fail("ceil_mode is not an attribute of Conv");
  if (attributes.lowerClamp && std::isnan(*attributes.lowerClamp)) Fail("lowerClamp must not be NaN");

  // Attribute values beyond 32 bits can never reach a record; rejecting them
  // first also keeps the window arithmetic inside int64.
  // (Values below their minimum are left to the window rules and their messages.)
  for (int64_t v : attributes.strides) RequireInt32(v < 0 ? 0 : v, "strides");
  for (int64_t v : attributes.dilations) RequireInt32(v < 0 ? 0 : v, "dilations");
  for (int64_t v : attributes.pads) RequireInt32(v < 0 ? 0 : v, "pads");
  RequireInt32(x.size(), "the input size");
  RequireInt32(w.size(), "the weight size");

  // ---- window ----
  std::vector<int64_t> spatial(x.shape().begin() + 2, x.shape().end());
  std::vector<int64_t> kernel(w.shape().begin() + 2, w.shape().end());
  WindowAttributes window = attributes;
  if (window.kernelShape.empty()) {
    window.kernelShape = kernel;
  } else if (window.kernelShape != kernel) {
    Fail("kernel_shape " + ShapeString(window.kernelShape) + " does not match the weights " + ShapeString(w.shape()));
  }
  const WindowGeometry g = ComputeWindow("Conv", spatial, window);

  Shape outShape = {batch, outChannels};
  for (int64_t o : g.output) outShape.push_back(o);

  // ---- 32-bit preconditions of the kernel ----
  for (int64_t o : g.output) RequireInt32(o, "an output extent");
  RequireInt32(ElementCount(outShape), "the output size");
  int64_t inputSpatial = 1, kernelSpatial = 1, outputSpatial = 1;
  for (size_t i = 0; i < rank; ++i) {
    // Input coordinates reach from -padBegin to input + padEnd; keep every
    // window position and the direct mode's chunk overrun inside int32.
    RequireInt32(g.input[i] + g.padBegin[i] + g.padEnd[i] + g.kernel[i] * g.dilations[i] + 64, "the padded input");
    RequireInt32(g.strides[i] * (g.output[i] + 1), "the strided output extent");
    inputSpatial *= g.input[i];
    kernelSpatial *= g.kernel[i];
    outputSpatial *= g.output[i];
  }
  RequireInt32(inputSpatial, "the input plane size");
  RequireInt32(outputSpatial, "the output plane size");
  RequireInt32(kernelSpatial * (channels / group), "the depth of the weight rows");

  if (y) {
    if (y->dtype() != DType::F32 || y->shape() != outShape)
      Fail("the output tensor is " + std::string(DTypeName(y->dtype())) + " " + ShapeString(y->shape()) +
           ", expected float32 " + ShapeString(outShape));
    auto overlaps = [&](const Tensor& t) { return BuffersOverlap(t.raw(), t.bytes(), y->raw(), y->bytes()); };
    if (overlaps(x) || overlaps(w) || (bias && overlaps(*bias))) Fail("the output tensor overlaps an input");
  } else {
    *out = Tensor(DType::F32, outShape, "Conv output");
    y = out;
  }
  if (epilogue && !epilogue->active()) epilogue = nullptr;
  if (epilogue) {
    if (std::isnan(epilogue->lo) || std::isnan(epilogue->hi)) Fail("the epilogue's bounds must not be NaN");
    if (const Tensor* residual = epilogue->residual) {
      if (residual->dtype() != DType::F32 || residual->shape() != outShape)
        Fail("the residual is " + std::string(DTypeName(residual->dtype())) + " " + ShapeString(residual->shape()) +
             ", expected float32 " + ShapeString(outShape));
      // The job writes an output before its epilogue reads the residual there.
      if (BuffersOverlap(residual->raw(), residual->bytes(), y->raw(), y->bytes()))
        Fail("the residual overlaps the output tensor");
    }
  }
  if (y->size() == 0) return;  // no batch items or no output channels

  // ---- record ----
  JkConvRecord r;
  std::memset(&r, 0, sizeof r);
  r.input = x.data<float>();
  r.weights = w.data<float>();
  r.bias = bias ? bias->data<float>() : nullptr;
  r.output = y->data<float>();
  r.hasBias = bias ? 1 : 0;
  r.groups = static_cast<int32_t>(group);
  r.inChannelsPerGroup = static_cast<int32_t>(channels / group);
  r.outChannelsPerGroup = static_cast<int32_t>(outChannels / group);
  r.spatialRank = static_cast<int32_t>(rank);
  r.inputSpatialSize = static_cast<int32_t>(inputSpatial);
  r.kernelSpatialSize = static_cast<int32_t>(kernelSpatial);
  r.outputSpatialSize = static_cast<int32_t>(outputSpatial);
  // Entries (depth, height, width); two-dimensional records use entries 0
  // and 1, and a one-dimensional convolution runs as height 1 x width.
  const size_t first = rank == 1 ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    r.inputShape[i] = r.kernelShape[i] = r.outputShape[i] = 1;
    r.strides[i] = r.dilations[i] = 1;
    r.padsBegin[i] = 0;
  }
  for (size_t i = 0; i < rank; ++i) {
    r.inputShape[first + i] = static_cast<int32_t>(g.input[i]);
    r.kernelShape[first + i] = static_cast<int32_t>(g.kernel[i]);
    r.outputShape[first + i] = static_cast<int32_t>(g.output[i]);
    r.strides[first + i] = static_cast<int32_t>(g.strides[i]);
    r.padsBegin[first + i] = static_cast<int32_t>(g.padBegin[i]);
    r.dilations[first + i] = static_cast<int32_t>(g.dilations[i]);
  }
  // Without a clamp the bound is -inf: every number passes unchanged (a NaN
  // result still comes out as the bound: the kernel's clamp maps it there).
  r.outputMin = attributes.lowerClamp ? *attributes.lowerClamp : -std::numeric_limits<float>::infinity();

  const int64_t M = outChannels / group;
  const int64_t N = outputSpatial;
  // The direct mode only within its stated limits; the general mode
  // computes every other record.
  const bool direct = JkConvDirectLimitsHold(&r);
  int64_t tilesPerGroup;
  if (direct) {
    r.directDepthwise = 1;
    tilesPerGroup = 1;
  } else {
    tilesPerGroup = JkConvTilesPerGroup(M, N);
  }
  r.tilesPerGroup = static_cast<int32_t>(tilesPerGroup);
  const int64_t count = batch * group * tilesPerGroup;
  RequireInt32(count, "the number of work indices");

  const int workers = Workers(host);
  bool product = false;
  if (route == ConvRoute::Product) {
    if (!ProductRouteApplies(r))
      throw UnsupportedError("Conv: the product route computes two-dimensional convolutions of one group in general "
                             "mode whose column matrix fits its workspace");
    product = true;
  } else if (route == ConvRoute::Chosen) {
    product = prepared && ProductRouteApplies(r) &&
              ConvProductPays(M, r.outputShape[0], r.outputShape[1], static_cast<int64_t>(r.inChannelsPerGroup),
                              r.kernelSpatialSize, r.strides[0] > 1 || r.strides[1] > 1, workers);
  }
  if (product) {
    plan.products.push_back({r, batch, prepared ? &PreparedWeightPanels(host, *prepared) : nullptr, epilogue});
    return;
  }
  const size_t firstPart = plan.parts.size(), firstCopy = plan.copies.size();
  AppendSplit(r, batch, count, workers, plan);
  if (!epilogue) return;
  for (size_t i = firstPart; i < plan.parts.size(); ++i)
    if (plan.parts[i].scratchOffset < 0) plan.parts[i].epilogue = epilogue, plan.parts[i].outputBase = r.output;
  for (size_t i = firstCopy; i < plan.copies.size(); ++i) plan.copies[i].epilogue = epilogue, plan.copies[i].outputBase = r.output;
}

void RunConv(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
             Tensor* y, Tensor* out, const ConvEpilogue* epilogue = nullptr, const PreparedConv* prepared = nullptr,
             ConvRoute route = ConvRoute::Chosen) {
  ConvPlan plan;
  BuildConv(host, x, w, bias, attributes, y, out, plan, epilogue, prepared, route);
  RunPlan(host, plan);
}

// The checks that need only the weights, bias and attributes.
void CheckWeights(const Tensor& w, const Tensor* bias, const ConvAttributes& attributes) {
  if (w.dtype() != DType::F32) throw UnsupportedError(std::string("Conv: weights W of type ") + DTypeName(w.dtype()));
  if (w.rank() < 3) Fail("weights W must have rank 3 or more, has " + std::to_string(w.rank()));
  if (w.rank() > 5)
    throw UnsupportedError("Conv: spatial rank " + std::to_string(w.rank() - 2) + " (only 1, 2 and 3 are computed)");
  if (attributes.group < 1) Fail("group must be at least 1");
  if (w.dim(0) % attributes.group != 0)
    Fail("group " + std::to_string(attributes.group) + " does not divide the " + std::to_string(w.dim(0)) +
         " output channels");
  if (bias) {
    if (bias->dtype() != DType::F32) throw UnsupportedError(std::string("Conv: bias B of type ") + DTypeName(bias->dtype()));
    if (bias->rank() != 1 || bias->dim(0) != w.dim(0))
      Fail("bias B must have shape [" + std::to_string(w.dim(0)) + "], has " + ShapeString(bias->shape()));
  }
  if (attributes.ceilMode) Fail("ceil_mode is not an attribute of Conv");
  if (attributes.lowerClamp && std::isnan(*attributes.lowerClamp)) Fail("lowerClamp must not be NaN");
  RequireInt32(w.size(), "the weight size");
}

Tensor CopyOf(const Tensor& t) {
  Tensor copy(t.dtype(), t.shape());
  if (t.bytes() > 0) std::memcpy(copy.raw(), t.raw(), t.bytes());
  return copy;
}

}  // namespace

Tensor Conv(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes) {
  Tensor y;
  RunConv(host, x, w, bias, attributes, nullptr, &y);
  return y;
}

void ConvInto(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
              Tensor& y) {
  RunConv(host, x, w, bias, attributes, &y, nullptr);
}

void ConvInto(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
              Tensor& y, const ConvEpilogue& epilogue) {
  RunConv(host, x, w, bias, attributes, &y, nullptr, &epilogue);
}

void ConvIntoVia(Host& host, ConvRoute route, const Tensor& x, const Tensor& w, const Tensor* bias,
                 const ConvAttributes& attributes, Tensor& y) {
  RunConv(host, x, w, bias, attributes, &y, nullptr, nullptr, nullptr, route);
}

// Measured with scripts/conv-routes build/bench/conv_bench 'conv/[13]x.*_t1'
// 5 3 (one thread on one core) and JK_BENCH_THREADS=4 scripts/conv-routes
// ... '_t4' 5 0-3 (4 workers on 4 cores): the prepared conv on the job
// against the product route in the same process, job time over product
// time, median and range of 5 rounds. Output planes of 7 x 7:
//   3 x 3 512 to 512              1 thread 1.22 (0.89-1.58)  4 workers 1.15 (0.98-1.56)
//   3 x 3 stride 2 256 to 512     1 thread 1.25 (0.96-1.31)  4 workers 1.26 (0.94-1.42)
//   1 x 1 stride 2 256 to 512     1 thread 1.56 (1.34-1.62)  4 workers 0.91 (0.89-1.12)
//   1 x 1 960 to 320              1 thread 0.96 (0.76-1.38)  4 workers 0.89 (0.69-1.08)
//   1 x 1 320 to 1280             1 thread 0.93 (0.70-1.18)  4 workers 0.86 (0.66-0.97)
//   1 x 1 960 to 160              1 thread 0.89 (0.60-0.91)  4 workers 0.59 (0.50-0.92)
//   1 x 1 160 to 960              1 thread 0.84 (0.82-0.93)  4 workers 0.73 (0.56-0.81)
// 14 x 14, 3 x 3 256 to 256: 1 thread 0.99 (0.88-1.24), 4 workers 1.28
// (0.91-1.40) in one series and 0.86 (0.74-1.15) in another: no steady gain.
// 1 x 1 over 14 x 14 0.71-0.85, 28 x 28 and 56 x 56 planes 0.44-0.83: the
// job's tiles gather columns that stay in its caches, the column matrix
// does not. With fewer than 256 output channels or depth values the job's
// tiles are as fast.
// So: 7 x 7 planes and smaller with 256 output channels and 256 depth values
// or more, a window of several taps on up to 4 workers (more were not
// measured), a strided 1 x 1 window on one (its gather is the job's slow
// case; on several workers the three parallel runs of the route, gather,
// product and write-out, cost what it saves); 1 x 1 windows of stride 1
// keep the job.
bool ConvProductPays(int64_t M, int64_t outH, int64_t outW, int64_t channels, int64_t taps, bool strided,
                     int workers) {
  const int64_t positions = outH * outW, depth = channels * taps;
  if (positions > 64 || M < 256 || depth < 256) return false;
  if (taps > 1) return workers <= 4;
  return strided && workers == 1;
}

// The prepared weights' panels for the product route, laid out once.
struct ConvWeightPanels {
  std::once_flag once;
  PackedPanels panels;
};

const PackedPanels& PreparedWeightPanels(Host& host, const PreparedConv& c) {
  ConvWeightPanels& p = *c.panels_;
  std::call_once(p.once, [&] {
    const int64_t m = c.weights_.dim(0), k = c.weights_.size() / std::max<int64_t>(m, 1);
    PackTransposedPanels(host, c.weights_.data<float>(), k, m, p.panels);
  });
  return p.panels;
}

PreparedConv PrepareConv(Host& host, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes) {
  (void)host;
  CheckWeights(w, bias, attributes);
  PreparedConv p;
  p.panels_ = std::make_shared<ConvWeightPanels>();
  p.weights_ = CopyOf(w);
  p.hasBias_ = bias != nullptr;
  if (bias) p.bias_ = CopyOf(*bias);
  p.attributes_ = attributes;
  return p;
}

Tensor PreparedConv::Run(Host& host, const Tensor& x) const {
  if (weights_.rank() == 0) Fail("the prepared convolution is empty");
  Tensor y;
  RunConv(host, x, weights_, hasBias_ ? &bias_ : nullptr, attributes_, nullptr, &y, nullptr, this);
  return y;
}

void PreparedConv::RunInto(Host& host, const Tensor& x, Tensor& y) const {
  if (weights_.rank() == 0) Fail("the prepared convolution is empty");
  RunConv(host, x, weights_, hasBias_ ? &bias_ : nullptr, attributes_, &y, nullptr, nullptr, this);
}

void PreparedConv::RunIntoVia(Host& host, ConvRoute route, const Tensor& x, Tensor& y) const {
  if (weights_.rank() == 0) Fail("the prepared convolution is empty");
  RunConv(host, x, weights_, hasBias_ ? &bias_ : nullptr, attributes_, &y, nullptr, nullptr, this, route);
}

void PreparedConv::RunInto(Host& host, const Tensor& x, Tensor& y, const ConvEpilogue& epilogue) const {
  if (weights_.rank() == 0) Fail("the prepared convolution is empty");
  RunConv(host, x, weights_, hasBias_ ? &bias_ : nullptr, attributes_, &y, nullptr, &epilogue, this);
}

void RunPreparedConvsTogether(Host& host, const std::vector<PreparedConvRun>& runs) {
  ConvPlan plan;
  for (const PreparedConvRun& run : runs) {
    if (!run.conv || !run.x || !run.y) throw std::invalid_argument("Conv: a run together needs a convolution, input and output");
    const PreparedConv& c = *run.conv;
    if (c.weights_.rank() == 0) Fail("the prepared convolution is empty");
    BuildConv(host, *run.x, c.weights_, c.hasBias_ ? &c.bias_ : nullptr, c.attributes_, run.y, nullptr, plan,
              run.epilogue, &c);
  }
  // Each output is written by its own records only: an output that overlaps
  // another run's output or input would make the result depend on the order.
  for (size_t i = 0; i < runs.size(); ++i)
    for (size_t j = 0; j < runs.size(); ++j) {
      if (i == j) continue;
      const Tensor& yi = *runs[i].y;
      const Tensor* rj = runs[j].epilogue ? runs[j].epilogue->residual : nullptr;
      if (BuffersOverlap(yi.raw(), yi.bytes(), runs[j].y->raw(), runs[j].y->bytes()) ||
          BuffersOverlap(yi.raw(), yi.bytes(), runs[j].x->raw(), runs[j].x->bytes()) ||
          (rj && BuffersOverlap(yi.raw(), yi.bytes(), rj->raw(), rj->bytes())))
        Fail("the output of one convolution run together overlaps a tensor of another");
    }
  RunPlan(host, plan);
}

}  // namespace jkhost
