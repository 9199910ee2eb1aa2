// Reduction operators over the axis jobs. Every operator validates its
// shapes and attributes first, then views the tensor as [outer, length,
// innerLength] and runs one job per pass.
//
// Several reduced axes: dimensions of size 1 are dropped (they do not change
// which elements meet in one reduction), adjacent reduced axes are merged into
// one axis of the view, and what remains is reduced run by run in successive
// passes, the first pass applying the element step (|x|, x * x) and the last
// the final step (square root, logarithm), with plain sums in between. Means,
// maxima, minima, products and log-sum-exp compose with themselves.
#include "jkhost/ops/reduce.h"

#include <cstring>
#include <limits>
#include <string>

#include "jkhost/errors.h"
#include "jkhost/ops/utility.h"
#include "kernels/reduce/reduce.h"

namespace jkhost {

namespace {

constexpr int64_t kMaxElements = int64_t{1} << 31;  // offsets are signed 32-bit

const char* OpName(ReduceOp op) {
  switch (op) {
    case ReduceOp::Sum: return "ReduceSum";
    case ReduceOp::Mean: return "ReduceMean";
    case ReduceOp::Max: return "ReduceMax";
    case ReduceOp::Min: return "ReduceMin";
    case ReduceOp::Prod: return "ReduceProd";
    case ReduceOp::L1: return "ReduceL1";
    case ReduceOp::L2: return "ReduceL2";
    case ReduceOp::SumSquare: return "ReduceSumSquare";
    case ReduceOp::LogSum: return "ReduceLogSum";
    case ReduceOp::LogSumExp: return "ReduceLogSumExp";
  }
  return "Reduce";
}

void CheckSize(const char* what, const Tensor& x) {
  if (x.size() >= kMaxElements)
    throw ShapeError(std::string(what) + ": tensor " + ShapeString(x.shape()) + " has 2^31 elements or more");
}

void CheckDType(const char* what, const Tensor& x, bool int32Computed) {
  if (x.dtype() == DType::F32) return;
  if (x.dtype() == DType::I32 && int32Computed) return;
  throw UnsupportedError(std::string(what) + ": input type " + DTypeName(x.dtype()) +
                         " is not computed by the kernels");
}

// The axis in [0, rank), or ShapeError.
size_t NormalizeAxis(const char* what, int64_t axis, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r)
    throw ShapeError(std::string(what) + ": axis " + std::to_string(axis) + " is out of range for rank " +
                     std::to_string(rank));
  return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

int64_t Product(const Shape& s, size_t first, size_t last) {
  int64_t p = 1;
  for (size_t i = first; i < last; ++i) p *= s[i];
  return p;
}

struct View {
  int32_t outer, length, inner;
  int32_t count() const { return outer * inner; }
};

// [outer, length, inner] of axes [first, last) of a non-empty tensor smaller
// than 2^31 elements, so every product fits.
View ViewOf(const Shape& s, size_t first, size_t last) {
  return View{static_cast<int32_t>(Product(s, 0, first)), static_cast<int32_t>(Product(s, first, last)),
              static_cast<int32_t>(Product(s, last, s.size()))};
}

Tensor Copy(const Tensor& x) {
  Tensor out(x.dtype(), x.shape(), "reduction output");
  std::memcpy(out.raw(), x.raw(), x.bytes());
  return out;
}

// ---- reductions ----------------------------------------------------------------

struct Passes {
  JobId first, middle, last, single;
};

// Jobs of the first, middle and last pass, and of a reduction in one pass.
Passes PassesOf(ReduceOp op, DType dtype) {
  const bool i32 = dtype == DType::I32;
  switch (op) {
    case ReduceOp::Sum: {
      const JobId j = i32 ? JobId::ReduceSumI32Job : JobId::ReduceSumF32Job;
      return {j, j, j, j};
    }
    case ReduceOp::Mean: return {JobId::ReduceMeanF32Job, JobId::ReduceMeanF32Job, JobId::ReduceMeanF32Job,
                                 JobId::ReduceMeanF32Job};
    case ReduceOp::Max: {
      const JobId j = i32 ? JobId::ReduceMaxI32Job : JobId::ReduceMaxF32Job;
      return {j, j, j, j};
    }
    case ReduceOp::Min: {
      const JobId j = i32 ? JobId::ReduceMinI32Job : JobId::ReduceMinF32Job;
      return {j, j, j, j};
    }
    case ReduceOp::Prod: {
      const JobId j = i32 ? JobId::ReduceProdI32Job : JobId::ReduceProdF32Job;
      return {j, j, j, j};
    }
    case ReduceOp::L1: {
      const JobId l1 = i32 ? JobId::ReduceL1I32Job : JobId::ReduceL1F32Job;
      const JobId sum = i32 ? JobId::ReduceSumI32Job : JobId::ReduceSumF32Job;
      return {l1, sum, sum, l1};
    }
    case ReduceOp::SumSquare: {
      const JobId sq = i32 ? JobId::ReduceSumSquareI32Job : JobId::ReduceSumSquareF32Job;
      const JobId sum = i32 ? JobId::ReduceSumI32Job : JobId::ReduceSumF32Job;
      return {sq, sum, sum, sq};
    }
    case ReduceOp::L2:
      return {JobId::ReduceSumSquareF32Job, JobId::ReduceSumF32Job, JobId::ReduceSqrtSumF32Job, JobId::ReduceL2F32Job};
    case ReduceOp::LogSum:
      return {JobId::ReduceSumF32Job, JobId::ReduceSumF32Job, JobId::ReduceLogSumF32Job, JobId::ReduceLogSumF32Job};
    case ReduceOp::LogSumExp: {
      const JobId j = JobId::ReduceLogSumExpF32Job;
      return {j, j, j, j};
    }
  }
  throw UnsupportedError("Reduce: unknown reduction " + std::to_string(static_cast<int>(op)));
}

bool Int32Computed(ReduceOp op) {
  switch (op) {
    case ReduceOp::Sum:
    case ReduceOp::Max:
    case ReduceOp::Min:
    case ReduceOp::Prod:
    case ReduceOp::L1:
    case ReduceOp::SumSquare: return true;
    default: return false;
  }
}

// One pass over axes [first, last) of x (keepdims shape).
Tensor ReducePass(Host& host, JobId job, const Tensor& x, size_t first, size_t last) {
  Shape outShape = x.shape();
  for (size_t i = first; i < last; ++i) outShape[i] = 1;
  Tensor out(x.dtype(), outShape, "reduction output");
  const View v = ViewOf(x.shape(), first, last);
  if (jk::reduce::RecordOf(job) == jk::reduce::Record::ReduceLog) {
    JkReduceLogRecord record{x.data<float>(), out.data<float>(), v.length, v.inner};
    host.Run(job, record, v.count());
  } else {
    JkReduceRecord record{x.raw(), out.raw(), v.length, v.inner, 0.0f};
    host.Run(job, record, v.count());
  }
  return out;
}

// The value ONNX gives a reduction over no element.
void FillEmptyReduction(Host& host, ReduceOp op, Tensor& out) {
  if (out.dtype() == DType::I32) {
    int32_t v = 0;
    if (op == ReduceOp::Prod) v = 1;
    if (op == ReduceOp::Max) v = std::numeric_limits<int32_t>::min();
    if (op == ReduceOp::Min) v = std::numeric_limits<int32_t>::max();
    FillWords(host, out.raw(), static_cast<uint32_t>(v), out.size());
    return;
  }
  float v = 0.0f;
  const float inf = std::numeric_limits<float>::infinity();
  switch (op) {
    case ReduceOp::Prod: v = 1.0f; break;
    case ReduceOp::Max:
    case ReduceOp::LogSum:
    case ReduceOp::LogSumExp: v = -inf; break;
    case ReduceOp::Min: v = inf; break;
    case ReduceOp::Mean: v = std::numeric_limits<float>::quiet_NaN(); break;
    default: break;
  }
  FillF32(host, out.data<float>(), v, out.size());
}

}  // namespace

Tensor Reduce(Host& host, ReduceOp op, const Tensor& x, const ReduceAttributes& attributes) {
  const char* what = OpName(op);
  CheckDType(what, x, Int32Computed(op));
  CheckSize(what, x);
  // An unknown member is refused on every path, not only where a job is
  // chosen (empty inputs and no-op axes would otherwise return a value).
  const Passes passes = PassesOf(op, x.dtype());
  const size_t rank = x.rank();

  std::vector<bool> reduced(rank, false);
  if (attributes.axes.empty()) {
    if (attributes.noopWithEmptyAxes) return Copy(x);
    reduced.assign(rank, true);
  } else {
    for (int64_t a : attributes.axes) {
      const size_t axis = NormalizeAxis(what, a, rank);
      if (reduced[axis]) throw ShapeError(std::string(what) + ": axis " + std::to_string(a) + " is repeated");
      reduced[axis] = true;
    }
  }

  Shape keptShape = x.shape();
  Shape outShape;
  for (size_t i = 0; i < rank; ++i) {
    if (reduced[i]) keptShape[i] = 1;
    if (!reduced[i] || attributes.keepdims) outShape.push_back(keptShape[i]);
  }

  if (x.size() == 0) {
    // No element to read, but the axes kept may still be large: the output is
    // filled here, and it is held to the same limit as every other tensor.
    if (ElementCount(keptShape) >= kMaxElements)
      throw ShapeError(std::string(what) + ": the output " + ShapeString(keptShape) + " has 2^31 elements or more");
    Tensor out(x.dtype(), keptShape, (std::string(what) + " output").c_str());
    FillEmptyReduction(host, op, out);
    return out.Reshaped(outShape);
  }

  // Drop dimensions of size 1 and merge adjacent reduced axes into runs.
  Shape dims;
  std::vector<bool> dimReduced;
  for (size_t i = 0; i < rank; ++i) {
    if (x.dim(i) == 1) continue;
    const bool r = reduced[i];
    if (!dims.empty() && r && dimReduced.back()) {
      dims.back() *= x.dim(i);
    } else {
      dims.push_back(x.dim(i));
      dimReduced.push_back(r);
    }
  }
  std::vector<size_t> runs;
  for (size_t i = 0; i < dims.size(); ++i)
    if (dimReduced[i]) runs.push_back(i);

  if (runs.empty()) {
    // Every reduced axis has one element: one pass of length 1 applies the
    // member's element and final steps to each element.
    Tensor flat = x.Reshaped({x.size(), 1});
    return ReducePass(host, passes.single, flat, 1, 2).Reshaped(outShape);
  }

  Tensor current = x.Reshaped(dims);
  for (size_t p = 0; p < runs.size(); ++p) {
    JobId job = passes.middle;
    if (runs.size() == 1) job = passes.single;
    else if (p == 0) job = passes.first;
    else if (p + 1 == runs.size()) job = passes.last;
    current = ReducePass(host, job, current, runs[p], runs[p] + 1);
  }
  return current.Reshaped(outShape);
}

// ---- index reductions ------------------------------------------------------------

namespace {

Tensor ArgReduce(Host& host, const char* what, bool max, const Tensor& x, int64_t axisAttribute, bool keepdims,
                 bool selectLastIndex) {
  CheckDType(what, x, true);
  CheckSize(what, x);
  if (x.rank() == 0) throw ShapeError(std::string(what) + ": input must have rank 1 or more");
  const size_t axis = NormalizeAxis(what, axisAttribute, x.rank());
  if (x.dim(axis) == 0) throw ShapeError(std::string(what) + ": the reduced axis has no element");

  Shape keptShape = x.shape();
  keptShape[axis] = 1;
  Shape outShape;
  for (size_t i = 0; i < x.rank(); ++i)
    if (i != axis || keepdims) outShape.push_back(keptShape[i]);
  Tensor out(DType::I64, outShape, "index reduction output");
  if (x.size() == 0) return out;

  const bool f32 = x.dtype() == DType::F32;
  JobId job;
  if (max) job = f32 ? (selectLastIndex ? JobId::ArgMaxF32LastJob : JobId::ArgMaxF32Job)
                     : (selectLastIndex ? JobId::ArgMaxI32LastJob : JobId::ArgMaxI32Job);
  else job = f32 ? (selectLastIndex ? JobId::ArgMinF32LastJob : JobId::ArgMinF32Job)
                 : (selectLastIndex ? JobId::ArgMinI32LastJob : JobId::ArgMinI32Job);

  const View v = ViewOf(x.shape(), axis, axis + 1);
  Tensor indices(DType::I32, keptShape, "index reduction indices");
  JkArgReduceRecord record{x.raw(), indices.data<int32_t>(), v.length, v.inner};
  host.Run(job, record, v.count());
  for (int64_t i = 0; i < out.size(); ++i) out.data<int64_t>()[i] = indices.data<int32_t>()[i];
  return out;
}

}  // namespace

Tensor ArgMax(Host& host, const Tensor& x, int64_t axis, bool keepdims, bool selectLastIndex) {
  return ArgReduce(host, "ArgMax", true, x, axis, keepdims, selectLastIndex);
}

Tensor ArgMin(Host& host, const Tensor& x, int64_t axis, bool keepdims, bool selectLastIndex) {
  return ArgReduce(host, "ArgMin", false, x, axis, keepdims, selectLastIndex);
}

Tensor Hardmax(Host& host, const Tensor& x, int64_t axisAttribute) {
  CheckDType("Hardmax", x, false);
  CheckSize("Hardmax", x);
  if (x.rank() == 0) throw ShapeError("Hardmax: input must have rank 1 or more");
  const size_t axis = NormalizeAxis("Hardmax", axisAttribute, x.rank());
  Tensor out(DType::F32, x.shape(), "Hardmax output");
  if (x.size() == 0) return out;
  const View v = ViewOf(x.shape(), axis, axis + 1);
  JkHardmaxRecord record{x.data<float>(), out.data<float>(), v.length, v.inner};
  host.Run(JobId::HardmaxF32Job, record, v.count());
  return out;
}

Tensor CumSum(Host& host, const Tensor& x, int64_t axisValue, bool exclusive, bool reverse) {
  CheckDType("CumSum", x, true);
  CheckSize("CumSum", x);
  if (x.rank() == 0) throw ShapeError("CumSum: input must have rank 1 or more");
  const size_t axis = NormalizeAxis("CumSum", axisValue, x.rank());
  Tensor out(x.dtype(), x.shape(), "CumSum output");
  if (x.size() == 0) return out;
  const View v = ViewOf(x.shape(), axis, axis + 1);
  JkCumSumRecord record{x.raw(), out.raw(), v.length, v.inner, static_cast<uint8_t>(reverse ? 1 : 0),
                        static_cast<uint8_t>(exclusive ? 1 : 0)};
  host.Run(x.dtype() == DType::F32 ? JobId::CumSumF32Job : JobId::CumSumI32Job, record, v.count());
  return out;
}

}  // namespace jkhost
