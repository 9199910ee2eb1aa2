// Conv: validates the ONNX operands and attributes, maps them onto one
// ConvJob record (direct depthwise mode where it applies, the gathering
// general mode otherwise) and runs it.
#include "jkhost/ops/conv.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>
#include <limits>
#include <stdexcept>
#include <string>

#include "buffers.h"
#include "jkhost/errors.h"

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

// The gather of a tile costs about as much as this many output channels of
// products over its positions: every slab gathers its columns again.
constexpr int64_t kGatherChannels = 4;

// The busiest worker's share when `workers` workers take the indices of one
// plane cut into channel slabs of `slab` (the whole plane: slab = M), in
// channel-position products; indices are handed out greedily, largest first.
int64_t SlabMakespan(int64_t M, int64_t N, int64_t planes, int64_t slab, int workers) {
  std::vector<int64_t> items;
  for (int64_t c0 = 0; c0 < M; c0 += slab) {
    const int64_t channels = std::min(slab, M - c0);
    if (JkConvBandsAlongPositions(channels, N)) {
      for (int64_t p0 = 0; p0 < N; p0 += JK_CONV_TILE_POSITIONS)
        items.push_back(std::min<int64_t>(JK_CONV_TILE_POSITIONS, N - p0) * (channels + kGatherChannels));
    } else {
      for (int64_t t0 = 0; t0 < channels; t0 += JK_CONV_TILE_CHANNELS)
        items.push_back(N * (std::min<int64_t>(JK_CONV_TILE_CHANNELS, channels - t0) + kGatherChannels));
    }
  }
  std::sort(items.begin(), items.end(), std::greater<int64_t>());
  std::vector<int64_t> load(static_cast<size_t>(workers), 0);
  for (int64_t plane = 0; plane < planes; ++plane)
    for (int64_t item : items) *std::min_element(load.begin(), load.end()) += item;
  return *std::max_element(load.begin(), load.end());
}

}  // namespace

int64_t ConvSlabChannels(int64_t M, int64_t N, int64_t K, int64_t planes, int workers) {
  if (workers <= 1 || M <= kMinSlabChannels || N <= 0 || planes <= 0) return M;
  const int64_t count = planes * JkConvTilesPerGroup(M, N);
  // With this many indices per worker the greedy hand-out is already within
  // an eighth of the even share, whatever the split.
  if (count >= 8 * int64_t{workers}) return M;
  // Beyond idle workers, slabs pay only where each tile is long work: a deep
  // window over position bands of full length. With a shallow depth (1 x 1
  // over few channels) the per-tile and per-instance costs the estimate
  // leaves out outweigh the better spread, and so do slabs that turn short
  // channel bands over a small plane (7 x 7) into shorter ones.
  if (count * 2 > workers && (K < kMinSlabDepth || N < JK_CONV_TILE_POSITIONS)) return M;
  // Slabs of M / j channels rounded up to the micro-kernel's row block of
  // 4, j = 2, 3, ..., down to kMinSlabChannels; ties keep the wider slab.
  const int64_t whole = SlabMakespan(M, N, planes, M, workers);
  int64_t best = whole, slab = M;
  for (int64_t j = 2;; ++j) {
    const int64_t s = (CeilDiv(M, j) + 3) & ~int64_t{3};
    if (s < kMinSlabChannels || planes * CeilDiv(M, s) > 4 * workers) break;
    if (s >= slab) continue;
    const int64_t cost = SlabMakespan(M, N, planes, s, workers);
    if (cost < best) {
      best = cost;
      slab = s;
    }
  }
  // A split that shortens the busiest share by less than an eighth is not
  // worth the extra gathers and instances the estimate leaves out.
  return best * 8 <= whole * 7 ? slab : M;
}

namespace {

// One record with its work indices.
struct ConvPart {
  JkConvRecord record;
  int32_t count;
};

// Appends the records of one general- or direct-mode record over `batch`
// items. A general-mode record whose indices leave workers idle, or the last
// round of indices unevenly spread, is split into slabs of output channels
// of one (batch, group) plane each, run together as one parallel run
// (ConvSlabChannels). Every output value is still the same fma chain over
// the same depth order, plus the same bias and clamp, so the slabs give the
// single record's bits.
void AppendSplit(const JkConvRecord& r, int64_t batch, int64_t count, int workers, std::vector<ConvPart>& parts) {
  const int64_t M = r.outChannelsPerGroup, N = r.outputSpatialSize;
  const int64_t planes = batch * r.groups;
  const int64_t K = static_cast<int64_t>(r.inChannelsPerGroup) * r.kernelSpatialSize;
  const int64_t slab = r.directDepthwise ? M : ConvSlabChannels(M, N, K, planes, workers);
  if (slab == M) {
    parts.push_back({r, static_cast<int32_t>(count)});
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
      parts.push_back({s, s.tilesPerGroup});
    }
  }
}

int Workers(Host& host) { return host.defaults().workers > 0 ? host.defaults().workers : host.workers(); }

// Runs the records: a single one as a plain run, several as one parallel run.
void RunParts(Host& host, std::vector<ConvPart>& parts) {
  if (parts.empty()) return;
  if (parts.size() == 1) {
    host.Run(JobId::ConvJob, parts[0].record, parts[0].count);
    return;
  }
  std::vector<JobInstance> instances;
  for (ConvPart& part : parts) instances.push_back({JobId::ConvJob, &part.record, sizeof part.record, part.count});
  try {
    host.RunInstances(instances);
  } catch (const InstanceError& e) {
    // The caller sees the kernel's error as a single run would raise it.
    throw KernelError(e.typeName(), e.message());
  }
}

// Validates everything and appends the records that compute *y, or
// allocates *out of the output shape first when y is null.
void BuildConv(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
               Tensor* y, Tensor* out, std::vector<ConvPart>& parts) {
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

  AppendSplit(r, batch, count, Workers(host), parts);
}

void RunConv(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
             Tensor* y, Tensor* out) {
  std::vector<ConvPart> parts;
  BuildConv(host, x, w, bias, attributes, y, out, parts);
  RunParts(host, parts);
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

PreparedConv PrepareConv(Host& host, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes) {
  (void)host;
  CheckWeights(w, bias, attributes);
  PreparedConv p;
  p.weights_ = CopyOf(w);
  p.hasBias_ = bias != nullptr;
  if (bias) p.bias_ = CopyOf(*bias);
  p.attributes_ = attributes;
  return p;
}

Tensor PreparedConv::Run(Host& host, const Tensor& x) const {
  if (weights_.rank() == 0) Fail("the prepared convolution is empty");
  Tensor y;
  RunConv(host, x, weights_, hasBias_ ? &bias_ : nullptr, attributes_, nullptr, &y);
  return y;
}

void PreparedConv::RunInto(Host& host, const Tensor& x, Tensor& y) const {
  if (weights_.rank() == 0) Fail("the prepared convolution is empty");
  RunConv(host, x, weights_, hasBias_ ? &bias_ : nullptr, attributes_, &y, nullptr);
}

void RunPreparedConvsTogether(Host& host, const std::vector<PreparedConvRun>& runs) {
  std::vector<ConvPart> parts;
  for (const PreparedConvRun& run : runs) {
    if (!run.conv || !run.x || !run.y) throw std::invalid_argument("Conv: a run together needs a convolution, input and output");
    const PreparedConv& c = *run.conv;
    if (c.weights_.rank() == 0) Fail("the prepared convolution is empty");
    BuildConv(host, *run.x, c.weights_, c.hasBias_ ? &c.bias_ : nullptr, c.attributes_, run.y, nullptr, parts);
  }
  // Each output is written by its own records only: an output that overlaps
  // another run's output or input would make the result depend on the order.
  for (size_t i = 0; i < runs.size(); ++i)
    for (size_t j = 0; j < runs.size(); ++j) {
      if (i == j) continue;
      const Tensor& yi = *runs[i].y;
      if (BuffersOverlap(yi.raw(), yi.bytes(), runs[j].y->raw(), runs[j].y->bytes()) ||
          BuffersOverlap(yi.raw(), yi.bytes(), runs[j].x->raw(), runs[j].x->bytes()))
        Fail("the output of one convolution run together overlaps a tensor of another");
    }
  RunParts(host, parts);
}

}  // namespace jkhost
