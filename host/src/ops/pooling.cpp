// Pooling operators: validate the ONNX attributes and sizes, fill one pooling
// record and run its job over every output element.
#include "jkhost/ops/pooling.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "jkhost/ops/selection.h"
#include "jobkernels/records/spatial.h"

namespace jkhost {

namespace {

// Every size, element count, flat offset and window position the jobs form
// stays below this.
constexpr int64_t kLimit = int64_t{1} << 31;

enum class PoolKind { Max, Average };

// Geometry of one pooling run, as three axes (depth, height, width); missing
// leading axes have size 1, a window of 1 and no padding.
struct PoolPlan {
  int64_t planes = 0;
  int64_t input[3] = {1, 1, 1};
  int64_t output[3] = {1, 1, 1};
  int64_t kernel[3] = {1, 1, 1};
  int64_t stride[3] = {1, 1, 1};
  int64_t padBegin[3] = {0, 0, 0};
  int spatialAxes = 2;  // 2: a 2-D job, 3: a 3-D job
};

std::string Name(PoolKind kind) { return kind == PoolKind::Max ? "MaxPool" : "AveragePool"; }

void CheckInput(const std::string& what, const Tensor& x) {
  if (x.dtype() != DType::F32)
    throw UnsupportedError(what + ": input data type " + DTypeName(x.dtype()) + " (only float32 is computed)");
  if (x.rank() < 3)
    throw ShapeError(what + ": input of shape " + ShapeString(x.shape()) + " needs [N, C, spatial...]");
}

// Element counts and positions the job will form, all below 2^31.
void CheckPlan(const std::string& what, const PoolPlan& plan, int64_t inputCount) {
  if (inputCount >= kLimit)
    throw ShapeError(what + ": the input has " + std::to_string(inputCount) + " elements; at most 2^31 - 1 are supported");
  int64_t outputCount = plan.planes;
  for (int a = 0; a < 3; ++a) {
    outputCount *= plan.output[a];
    if (outputCount >= kLimit)
      throw ShapeError(what + ": the output would have 2^31 or more elements");
    // The position after the last window on this axis, and the end of the
    // last window, both formed in 32 bits by the job.
    if (plan.output[a] * plan.stride[a] + plan.kernel[a] >= kLimit)
      throw ShapeError(what + ": window positions on a spatial axis reach 2^31");
  }
}

// Window elements one worker should have to visit before another one is
// woken: some 30-60 microseconds of pooling, above what waking a worker
// and handing it batches costs. A small pool (the global pools of a network's
// head, a MaxPool over a few thousand outputs) runs on one worker; 15
// workers on such a run cost far more in wake-ups than they save.
constexpr int64_t kElementsPerWorker = int64_t{1} << 18;

// The workers for a run of `count` outputs whose windows hold about
// `window` elements each (fewer at the borders).
int PoolWorkers(const Host& host, int64_t count, int64_t window) {
  const int64_t elements = count * std::max<int64_t>(window, 1);
  return static_cast<int>(std::clamp<int64_t>(elements / kElementsPerWorker, 1, std::max(host.workers(), 1)));
}

// An output tensor given to an Into form: float32 of exactly the output
// shape, apart from the input.
void CheckInto(const std::string& what, const Tensor& x, const Tensor& y, const Shape& shape) {
  if (y.dtype() != DType::F32 || y.shape() != shape)
    throw ShapeError(what + ": the output tensor is " + DTypeName(y.dtype()) + " " + ShapeString(y.shape()) +
                     ", expected float32 " + ShapeString(shape));
  const auto px = reinterpret_cast<uintptr_t>(x.raw()), py = reinterpret_cast<uintptr_t>(y.raw());
  if (x.bytes() > 0 && y.bytes() > 0 && px < py + y.bytes() && py < px + x.bytes())
    throw ShapeError(what + ": the output tensor overlaps the input");
}

// Runs the plan into `into` (checked by the caller) or, when it is null,
// into a new tensor of the output shape.
Tensor RunPlan(Host& host, PoolKind kind, const Tensor& x, const PoolPlan& plan, Shape outputShape, Tensor* into) {
  Tensor y = into ? *into : Tensor(DType::F32, std::move(outputShape), "pooling output");
  const int32_t count = static_cast<int32_t>(y.size());
  if (count == 0) return y;
  RunOptions options = host.defaults();
  if (options.workers <= 0) options.workers = PoolWorkers(host, count, plan.kernel[0] * plan.kernel[1] * plan.kernel[2]);
  if (plan.spatialAxes == 2) {
    JkPool2DRecord r{};
    r.input = x.data<float>();
    r.output = y.data<float>();
    r.inputHeight = static_cast<int32_t>(plan.input[1]);
    r.inputWidth = static_cast<int32_t>(plan.input[2]);
    r.outputHeight = static_cast<int32_t>(plan.output[1]);
    r.outputWidth = static_cast<int32_t>(plan.output[2]);
    r.kernelHeight = static_cast<int32_t>(plan.kernel[1]);
    r.kernelWidth = static_cast<int32_t>(plan.kernel[2]);
    r.strideHeight = static_cast<int32_t>(plan.stride[1]);
    r.strideWidth = static_cast<int32_t>(plan.stride[2]);
    r.padTop = static_cast<int32_t>(plan.padBegin[1]);
    r.padLeft = static_cast<int32_t>(plan.padBegin[2]);
    host.Run(kind == PoolKind::Max ? JobId::MaxPool2DJob : JobId::AveragePool2DJob, r, count, options);
  } else {
    JkPool3DRecord r{};
    r.input = x.data<float>();
    r.output = y.data<float>();
    r.inputDepth = static_cast<int32_t>(plan.input[0]);
    r.inputHeight = static_cast<int32_t>(plan.input[1]);
    r.inputWidth = static_cast<int32_t>(plan.input[2]);
    r.outputDepth = static_cast<int32_t>(plan.output[0]);
    r.outputHeight = static_cast<int32_t>(plan.output[1]);
    r.outputWidth = static_cast<int32_t>(plan.output[2]);
    r.kernelDepth = static_cast<int32_t>(plan.kernel[0]);
    r.kernelHeight = static_cast<int32_t>(plan.kernel[1]);
    r.kernelWidth = static_cast<int32_t>(plan.kernel[2]);
    r.strideDepth = static_cast<int32_t>(plan.stride[0]);
    r.strideHeight = static_cast<int32_t>(plan.stride[1]);
    r.strideWidth = static_cast<int32_t>(plan.stride[2]);
    r.padFront = static_cast<int32_t>(plan.padBegin[0]);
    r.padTop = static_cast<int32_t>(plan.padBegin[1]);
    r.padLeft = static_cast<int32_t>(plan.padBegin[2]);
    host.Run(kind == PoolKind::Max ? JobId::MaxPool3DJob : JobId::AveragePool3DJob, r, count, options);
  }
  return y;
}

Tensor Pool(Host& host, PoolKind kind, const Tensor& x, const PoolAttributes& a, Tensor* into) {
  const std::string what = Name(kind);
  CheckInput(what, x);
  const size_t n = x.rank() - 2;
  if (n > 3) throw UnsupportedError(what + ": input rank " + std::to_string(x.rank()) + " (1 to 3 spatial axes are computed)");

  // Attributes the jobs do not compute. Values ONNX does not define at all
  // are shape errors.
  for (int64_t d : a.dilations)
    if (d > 1) throw UnsupportedError(what + ": dilations other than 1");
  if (kind == PoolKind::Average) {
    if (a.countIncludePad != 0 && a.countIncludePad != 1)
      throw ShapeError(what + ": count_include_pad must be 0 or 1");
    if (a.storageOrder != 0) throw ShapeError(what + ": storage_order is not an attribute of AveragePool");
  } else {
    if (a.storageOrder == 1) throw UnsupportedError(what + ": storage_order = 1");
    if (a.storageOrder != 0) throw ShapeError(what + ": storage_order must be 0 or 1");
    if (a.countIncludePad != 0) throw ShapeError(what + ": count_include_pad is not an attribute of MaxPool");
  }

  Shape spatial(x.shape().begin() + 2, x.shape().end());
  WindowGeometry g = ComputeWindow(what.c_str(), spatial, a);

  // count_include_pad = 1: the pads become zeros of the input (PadJob), and
  // the pool runs over the padded tensor without padding, so the pads count
  // in every window. A window that overhangs the end pad (ceil_mode) is
  // clipped there.
  const Tensor* input = &x;
  Tensor padded;
  if (kind == PoolKind::Average && a.countIncludePad == 1) {
    std::vector<int64_t> pads(2 * x.rank(), 0);
    for (size_t i = 0; i < n; ++i) {
      pads[2 + i] = g.padBegin[i];
      pads[x.rank() + 2 + i] = g.padEnd[i];
    }
    padded = Pad(host, x, pads, PadMode::Constant);
    input = &padded;
    for (size_t i = 0; i < n; ++i) {
      g.input[i] += g.padBegin[i] + g.padEnd[i];
      g.padBegin[i] = 0;
      g.padEnd[i] = 0;
    }
  }

  // A window wholly in the padding has no element. ONNX gives NaN there
  // (0 / 0, or the maximum of nothing), while the jobs give -3.4028235e38 or
  // +0.0; such windows exist only when a pad reaches the window size, so
  // those pads are refused. Windows are placed in increasing order, so the
  // first and the last window of each axis decide.
  for (size_t i = 0; i < n; ++i) {
    const int64_t first = -g.padBegin[i];
    const int64_t last = (g.output[i] - 1) * g.strides[i] - g.padBegin[i];
    if (first + g.kernel[i] <= 0 || last >= g.input[i])
      throw UnsupportedError(what + ": pads that place a window wholly in the padding on spatial axis " +
                             std::to_string(i) + " (each pad must be smaller than the window)");
  }

  PoolPlan plan;
  plan.planes = x.dim(0) * x.dim(1);
  plan.spatialAxes = n == 3 ? 3 : 2;
  for (size_t i = 0; i < n; ++i) {
    const size_t axis = 3 - n + i;  // 1-D runs as 2-D with height 1
    plan.input[axis] = g.input[i];
    plan.output[axis] = g.output[i];
    plan.kernel[axis] = g.kernel[i];
    plan.stride[axis] = g.strides[i];
    plan.padBegin[axis] = g.padBegin[i];
  }
  CheckPlan(what, plan, input->size());

  Shape outShape = {x.dim(0), x.dim(1)};
  outShape.insert(outShape.end(), g.output.begin(), g.output.end());
  if (into) CheckInto(what, x, *into, outShape);
  return RunPlan(host, kind, *input, plan, std::move(outShape), into);
}

// The global pools: every spatial axis flattened into one row, and one window
// over the whole row.
Tensor GlobalPool(Host& host, PoolKind kind, const Tensor& x, Tensor* into) {
  const std::string what = "Global" + Name(kind);
  CheckInput(what, x);
  int64_t length = 1;
  for (size_t i = 2; i < x.rank(); ++i) {
    if (x.dim(i) < 1) throw ShapeError(what + ": spatial input sizes must be at least 1");
    // With no batch item or channel the spatial sizes are not bounded by the
    // element count; stop before the product leaves int64.
    if (x.dim(i) >= kLimit || length >= kLimit / x.dim(i))
      throw ShapeError(what + ": the spatial axes hold 2^31 or more elements");
    length *= x.dim(i);
  }
  PoolPlan plan;
  plan.planes = x.dim(0) * x.dim(1);
  plan.input[2] = length;
  plan.kernel[2] = length;
  CheckPlan(what, plan, x.size());
  Shape outShape(x.rank(), 1);
  outShape[0] = x.dim(0);
  outShape[1] = x.dim(1);
  if (into) CheckInto(what, x, *into, outShape);
  return RunPlan(host, kind, x, plan, std::move(outShape), into);
}

}  // namespace

Tensor MaxPool(Host& host, const Tensor& x, const PoolAttributes& attributes) {
  return Pool(host, PoolKind::Max, x, attributes, nullptr);
}

Tensor AveragePool(Host& host, const Tensor& x, const PoolAttributes& attributes) {
  return Pool(host, PoolKind::Average, x, attributes, nullptr);
}

Tensor GlobalMaxPool(Host& host, const Tensor& x) { return GlobalPool(host, PoolKind::Max, x, nullptr); }

Tensor GlobalAveragePool(Host& host, const Tensor& x) { return GlobalPool(host, PoolKind::Average, x, nullptr); }

void MaxPoolInto(Host& host, const Tensor& x, const PoolAttributes& attributes, Tensor& y) {
  Pool(host, PoolKind::Max, x, attributes, &y);
}

void AveragePoolInto(Host& host, const Tensor& x, const PoolAttributes& attributes, Tensor& y) {
  Pool(host, PoolKind::Average, x, attributes, &y);
}

void GlobalMaxPoolInto(Host& host, const Tensor& x, Tensor& y) { GlobalPool(host, PoolKind::Max, x, &y); }

void GlobalAveragePoolInto(Host& host, const Tensor& x, Tensor& y) { GlobalPool(host, PoolKind::Average, x, &y); }

}  // namespace jkhost
