// Plain double-precision operators with ONNX semantics, linked in place of the
// host's operators into the conformance_reference test build only. Run over
// the ONNX node cases they check the runner's mapping of every op (attributes
// by opset, optional inputs, axes as attribute or input) independently of the
// kernels: a mapped case that fails here is a mapping fault, not a kernel one.
//
// They are written for clarity, not speed, and compute some attribute values
// the kernels refuse (count_include_pad = 1), so the mapping of those is
// checked too.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "jkhost/errors.h"
#include "jkhost/ops.h"

namespace jkhost {
namespace {

// Row-major strides: the last dimension steps by 1 and each earlier one by the product of the
// sizes after it, so {2, 3, 4} gives {12, 4, 1}. The loop test compares before it decrements, so i
// stops at 1 and i - 1 stays a valid index; an empty shape gives an empty vector.
std::vector<int64_t> Strides(const Shape& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// Inverse of summing index times Strides, peeling off the last dimension first: 17 in {2, 3, 4}
// gives 17 % 4 = 1, then 4 % 3 = 1, then 1, so {1, 1, 1}. Callers pass offsets below the element
// count, so no size divided by here is zero.
std::vector<int64_t> Unflatten(int64_t flat, const Shape& shape) {
  std::vector<int64_t> index(shape.size());
  for (size_t i = shape.size(); i-- > 0;) {
    index[i] = flat % shape[i];
    flat /= shape[i];
  }
  return index;
}

// Widens to double, which holds every int32 exactly. Anything that is not F32 is read as int32, so
// other element types must not be passed in.
double At(const Tensor& t, int64_t i) {
  return t.dtype() == DType::F32 ? t.data<float>()[i] : t.data<int32_t>()[i];
}

// Counterpart of At: floats are rounded once here, after the double arithmetic, while integers are
// truncated towards zero, so an integer mean of 3.5 is stored as 3 and -3.5 as -3.
void Store(Tensor& t, int64_t i, double v) {
  if (t.dtype() == DType::F32)
    t.data<float>()[i] = static_cast<float>(v);
  else
    t.data<int32_t>()[i] = static_cast<int32_t>(v);
}

// Accepts -rank to rank - 1: with rank 4, -1 becomes 3 and 4 throws. A scalar has no valid axis,
// so rank 0 refuses every value.
int64_t NormalizeAxis(int64_t axis, size_t rank) {
  int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r) throw ShapeError("axis " + std::to_string(axis) + " out of range");
  return axis < 0 ? axis + r : axis;
}

// [outer, length, inner] around one axis.
struct AxisView {
  int64_t outer, length, inner;
  // The axis indexes the shape directly, so it must have gone through NormalizeAxis first. Shape
  // {2, 3, 4} around axis 1 gives outer 2, length 3, inner 4.
  AxisView(const Shape& shape, int64_t axis) : outer(1), length(shape[axis]), inner(1) {
    for (int64_t i = 0; i < axis; ++i) outer *= shape[i];
    for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  }
  // Flat row-major offset of position l on the axis: with outer 2, length 3, inner 4, Index(1, 2,
  // 3) = (1 * 3 + 2) * 4 + 3 = 23, the last element.
  int64_t Index(int64_t o, int64_t l, int64_t i) const { return (o * length + l) * inner + i; }
};

// Visits every window position of output element `out` ([n, c, spatial...])
// with the input offset, or -1 when it falls on padding; `inPads` tells
// whether a position lies within the explicit pads.
template <typename Visit>
void ForEachWindowElement(const WindowGeometry& g, const std::vector<int64_t>& out, const std::vector<int64_t>& xStrides,
                          int64_t base, Visit visit) {
  const size_t n = g.kernel.size();
  Shape kernel(g.kernel.begin(), g.kernel.end());
  const int64_t count = ElementCount(kernel);
  for (int64_t k = 0; k < count; ++k) {
    std::vector<int64_t> tap = Unflatten(k, kernel);
    int64_t offset = base;
    bool inside = true, inPads = true;
    for (size_t d = 0; d < n; ++d) {
      // Input coordinate of this tap, negative inside the leading padding: output 0 with stride 2,
      // padBegin 1 and dilation 1 puts tap 0 at -1 and tap 2 at 1.
      int64_t p = out[2 + d] * g.strides[d] - g.padBegin[d] + tap[d] * g.dilations[d];
      if (p < 0 || p >= g.input[d]) inside = false;
      // A separate test from the one above, because a position can be outside the input yet within
      // the pads, or past the end pads altogether.
      if (p < -g.padBegin[d] || p >= g.input[d] + g.padEnd[d]) inPads = false;
      // The sum goes on even for positions outside the input, where it may point at an unrelated
      // element; that is why the visitor gets -1 instead. The batch and channel terms are already
      // in base.
      offset += p * xStrides[2 + d];
    }
    visit(tap, inside ? offset : -1, inPads);
  }
}

// Gathers the maximum, the sum and both divisors in one walk over each window, and picks the one
// wanted at the end.
Tensor Pool(const Tensor& x, const PoolAttributes& a, bool max) {
  if (x.rank() < 3) throw ShapeError("pooling needs [N, C, spatial...]");
  WindowGeometry g = ComputeWindow("Pool", std::vector<int64_t>(x.shape().begin() + 2, x.shape().end()), a);
  Shape shape = {x.dim(0), x.dim(1)};
  shape.insert(shape.end(), g.output.begin(), g.output.end());
  Tensor y(DType::F32, shape);
  const std::vector<int64_t> xStrides = Strides(x.shape());
  for (int64_t f = 0; f < y.size(); ++f) {
    std::vector<int64_t> out = Unflatten(f, shape);
    double best = -INFINITY, sum = 0;
    int64_t counted = 0, countedWithPads = 0;
    ForEachWindowElement(g, out, xStrides, out[0] * xStrides[0] + out[1] * xStrides[1],
                         [&](const std::vector<int64_t>&, int64_t offset, bool inPads) {
                           // Must come before the early return, so that padded positions enter
                           // this divisor. A 2 x 2 window with one element on the input and three
                           // on pads divides by 4 with countIncludePad and by 1 without.
                           countedWithPads += inPads;
                           if (offset < 0) return;
                           double v = x.data<float>()[offset];
                           best = std::max(best, v);
                           sum += v;
                           ++counted;
                         });
    y.data<float>()[f] = static_cast<float>(max ? best : sum / (a.countIncludePad ? countedWithPads : counted));
  }
  return y;
}

// The result keeps the input's rank with every spatial size 1, so [N, C, H, W] becomes [N, C, 1,
// 1].
Tensor GlobalPool(const Tensor& x, bool max) {
  if (x.rank() < 3) throw ShapeError("pooling needs [N, C, spatial...]");
  Shape shape(x.rank(), 1);
  shape[0] = x.dim(0);
  shape[1] = x.dim(1);
  Tensor y(DType::F32, shape);
  // In row-major order each [n, c] plane is one contiguous run: {2, 3, 4, 4} is 6 planes of 16
  // elements, plane p starting at p * 16.
  const int64_t planes = x.dim(0) * x.dim(1), plane = x.size() / planes;
  for (int64_t p = 0; p < planes; ++p) {
    double best = -INFINITY, sum = 0;
    for (int64_t i = 0; i < plane; ++i) {
      best = std::max(best, static_cast<double>(x.data<float>()[p * plane + i]));
      sum += x.data<float>()[p * plane + i];
    }
    y.data<float>()[p] = static_cast<float>(max ? best : sum / plane);
  }
  return y;
}

// The index is first written with the axis kept at size 1; dropping the axis afterwards changes
// only the shape, not the element order.
Tensor ArgReduce(const Tensor& x, int64_t axis, bool keepdims, bool last, bool max) {
  axis = NormalizeAxis(axis, x.rank());
  AxisView v(x.shape(), axis);
  Shape shape = x.shape();
  shape[axis] = 1;
  Tensor y(DType::I64, shape);
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t i = 0; i < v.inner; ++i) {
      int64_t best = 0;
      for (int64_t l = 1; l < v.length; ++l) {
        double a = At(x, v.Index(o, l, i)), b = At(x, v.Index(o, best, i));
        // The strict comparison keeps the first of equal values; with last set, a tie moves on to
        // the later one. For {3, 5, 5} the maximum is at 1, or at 2 with last.
        if (max ? (a > b || (last && a == b)) : (a < b || (last && a == b))) best = l;
      }
      y.data<int64_t>()[o * v.inner + i] = best;
    }
  if (!keepdims) shape.erase(shape.begin() + axis);
  return y.Reshaped(shape);
}

}  // namespace

// The Host is left unnamed in these operators because no job is run on it; the plain loops do the
// work on the calling thread.
Tensor MaxPool(Host&, const Tensor& x, const PoolAttributes& a) { return Pool(x, a, true); }
Tensor AveragePool(Host&, const Tensor& x, const PoolAttributes& a) { return Pool(x, a, false); }
Tensor GlobalMaxPool(Host&, const Tensor& x) { return GlobalPool(x, true); }
Tensor GlobalAveragePool(Host&, const Tensor& x) { return GlobalPool(x, false); }

// Each output element is summed on its own: the bias, then every input channel of its group times
// the weights over the window.
Tensor Conv(Host&, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes) {
  if (x.rank() < 3 || w.rank() != x.rank()) throw ShapeError("Conv needs [N, C, spatial...] and matching weights");
  ConvAttributes a = attributes;
  // An omitted kernel shape is taken from the weights' spatial sizes. This has to happen before
  // ComputeWindow, which works from the attributes.
  if (a.kernelShape.empty()) a.kernelShape.assign(w.shape().begin() + 2, w.shape().end());
  WindowGeometry g = ComputeWindow("Conv", std::vector<int64_t>(x.shape().begin() + 2, x.shape().end()), a);
  const int64_t outChannels = w.dim(0), channelsPerGroup = w.dim(1);
  // The group < 1 test comes first so that the remainder is never taken by zero.
  if (a.group < 1 || outChannels % a.group || x.dim(1) != channelsPerGroup * a.group)
    throw ShapeError("Conv: channels do not match the groups");
  Shape shape = {x.dim(0), outChannels};
  shape.insert(shape.end(), g.output.begin(), g.output.end());
  Tensor y(DType::F32, shape);
  const std::vector<int64_t> xStrides = Strides(x.shape()), wStrides = Strides(w.shape());
  for (int64_t f = 0; f < y.size(); ++f) {
    std::vector<int64_t> out = Unflatten(f, shape);
    // With 6 output channels in 2 groups, each group has 3, so m = 4 falls in group 1 and reads
    // input channels from channelsPerGroup onwards.
    const int64_t m = out[1], group = m / (outChannels / a.group);
    double sum = bias ? bias->data<float>()[m] : 0.0;
    for (int64_t c = 0; c < channelsPerGroup; ++c)
      ForEachWindowElement(g, out, xStrides, out[0] * xStrides[0] + (group * channelsPerGroup + c) * xStrides[1],
                           [&](const std::vector<int64_t>& tap, int64_t offset, bool) {
                             // Padding counts as zero, so its taps add nothing to the sum.
                             if (offset < 0) return;
                             // Weights are laid out as [m, c, tap...], where c counts within the
                             // group rather than over all input channels.
                             int64_t wOffset = m * wStrides[0] + c * wStrides[1];
                             for (size_t d = 0; d < tap.size(); ++d) wOffset += tap[d] * wStrides[2 + d];
                             sum += static_cast<double>(x.data<float>()[offset]) * w.data<float>()[wOffset];
                           });
    y.data<float>()[f] = static_cast<float>(sum);
  }
  if (a.lowerClamp)
    for (int64_t f = 0; f < y.size(); ++f) y.data<float>()[f] = std::max(y.data<float>()[f], *a.lowerClamp);
  return y;
}

// The copy length comes from the computed result, so the shapes must match before the memcpy; on a
// mismatch y is left unwritten.
void ConvInto(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
              Tensor& y) {
  Tensor r = Conv(host, x, w, bias, attributes);
  if (r.shape() != y.shape()) throw ShapeError("ConvInto: output of shape " + ShapeString(y.shape()));
  std::memcpy(y.raw(), r.raw(), r.bytes());
}

Tensor MatMul(Host&, const Tensor& a, const Tensor& b) {
  Shape as = a.shape(), bs = b.shape();
  if (as.empty() || bs.empty()) throw ShapeError("MatMul of a scalar");
  // One-dimensional operands become a row [1, K] on the left or a column [K, 1] on the right, and
  // the added size is removed from the result at the end.
  const bool promoteA = as.size() == 1, promoteB = bs.size() == 1;
  if (promoteA) as.insert(as.begin(), 1);
  if (promoteB) bs.push_back(1);
  const int64_t M = as[as.size() - 2], K = as.back(), N = bs.back();
  if (bs[bs.size() - 2] != K) throw ShapeError("MatMul: inner sizes differ");
  const size_t batchRank = std::max(as.size(), bs.size()) - 2;
  // Aligns batch sizes from the right and reads missing leading ones as 1: with batchRank 2, a
  // shape {5, M, K} gives 1 for i = 0 and 5 for i = 1.
  auto batchDim = [&](const Shape& s, size_t i) {
    size_t lead = batchRank - (s.size() - 2);
    return i < lead ? int64_t{1} : s[i - lead];
  };
  Shape batch(batchRank);
  for (size_t i = 0; i < batchRank; ++i) {
    int64_t da = batchDim(as, i), db = batchDim(bs, i);
    if (da != db && da != 1 && db != 1) throw ShapeError("MatMul: batch sizes do not broadcast");
    batch[i] = std::max(da, db);
  }
  Shape shape = batch;
  shape.push_back(M);
  shape.push_back(N);
  Tensor y(DType::F32, shape);
  for (int64_t q = 0; q < ElementCount(batch); ++q) {
    std::vector<int64_t> index = Unflatten(q, batch);
    int64_t aBatch = 0, bBatch = 0;
    for (size_t i = 0; i < batchRank; ++i) {
      // Builds the operand's own flat batch number, holding broadcast dimensions at 0. For batch
      // sizes {2, 1} and index {1, 3} it goes 0 * 2 + 1 = 1, then 1 * 1 + 0 = 1.
      aBatch = aBatch * batchDim(as, i) + (batchDim(as, i) == 1 ? 0 : index[i]);
      bBatch = bBatch * batchDim(bs, i) + (batchDim(bs, i) == 1 ? 0 : index[i]);
    }
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) {
        double sum = 0;
        for (int64_t k = 0; k < K; ++k)
          sum += static_cast<double>(a.data<float>()[(aBatch * M + i) * K + k]) * b.data<float>()[(bBatch * K + k) * N + j];
        y.data<float>()[(q * M + i) * N + j] = static_cast<float>(sum);
      }
  }
  // M has to go first, while N is still last and end() - 2 points at M. Two vectors therefore lose
  // both sizes and give a scalar shape.
  if (promoteA) shape.erase(shape.end() - 2);
  if (promoteB) shape.pop_back();
  return y.Reshaped(shape);
}

Tensor Gemm(Host&, const Tensor& a, const Tensor& b, const Tensor* c, const GemmAttributes& at) {
  if (a.rank() != 2 || b.rank() != 2) throw ShapeError("Gemm needs matrices");
  // The transpose flags only swap which size is read as M, K or N here; the data stays in place
  // and the inner loop swaps the indexing to match.
  const int64_t M = at.transA ? a.dim(1) : a.dim(0), K = at.transA ? a.dim(0) : a.dim(1);
  const int64_t N = at.transB ? b.dim(0) : b.dim(1);
  if ((at.transB ? b.dim(1) : b.dim(0)) != K) throw ShapeError("Gemm: inner sizes differ");
  // The shape of c is padded on the left with ones: {N} becomes {1, N} and a scalar {1, 1}. A
  // missing c also gets {1, 1}, but its data is never read.
  Shape cs = c ? c->shape() : Shape{};
  while (cs.size() < 2) cs.insert(cs.begin(), 1);
  Tensor y(DType::F32, {M, N});
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < N; ++j) {
      double sum = 0;
      for (int64_t k = 0; k < K; ++k)
        sum += static_cast<double>(at.transA ? a.data<float>()[k * M + i] : a.data<float>()[i * K + k]) *
               (at.transB ? b.data<float>()[j * K + k] : b.data<float>()[k * N + j]);
      // A size of 1 pins that index to 0, so a {1, N} bias repeats on every row and an {M, 1} bias
      // on every column.
      double bias = c ? c->data<float>()[(cs[0] == 1 ? 0 : i) * cs[1] + (cs[1] == 1 ? 0 : j)] : 0.0;
      y.data<float>()[i * N + j] = static_cast<float>(at.alpha * sum + at.beta * bias);
    }
  return y;
}

Tensor Reduce(Host&, ReduceOp op, const Tensor& x, const ReduceAttributes& a) {
  const size_t rank = x.rank();
  if (a.axes.empty() && a.noopWithEmptyAxes) return x;
  // Without axes every dimension is reduced, the case of noopWithEmptyAxes having returned
  // already.
  std::vector<bool> reduced(rank, a.axes.empty());
  for (int64_t axis : a.axes) reduced[NormalizeAxis(axis, rank)] = true;
  // Two shapes are built: kept holds reduced dimensions at 1 for addressing, shape is the one
  // returned. {2, 3, 4} over axis 1 without keepdims gives kept {2, 1, 4} and shape {2, 4}.
  Shape kept = x.shape(), shape;
  for (size_t i = 0; i < rank; ++i) {
    if (reduced[i]) kept[i] = 1;
    if (!reduced[i] || a.keepdims) shape.push_back(kept[i]);
  }
  Tensor y(x.dtype(), kept);
  const std::vector<int64_t> yStrides = Strides(kept);
  // The identity of each operation, so that the first value folded in comes out unchanged.
  const double start = op == ReduceOp::Prod ? 1.0 : op == ReduceOp::Max ? -INFINITY : op == ReduceOp::Min ? INFINITY : 0.0;
  std::vector<double> acc(y.size(), start);
  for (int64_t f = 0; f < x.size(); ++f) {
    std::vector<int64_t> index = Unflatten(f, x.shape());
    int64_t o = 0;
    // Reduced dimensions contribute 0, so all inputs that differ only along them land in the same
    // accumulator.
    for (size_t i = 0; i < rank; ++i) o += (reduced[i] ? 0 : index[i]) * yStrides[i];
    const double v = At(x, f);
    switch (op) {
      case ReduceOp::Sum:
      case ReduceOp::Mean:
      case ReduceOp::LogSum: acc[o] += v; break;
      case ReduceOp::Max: acc[o] = std::max(acc[o], v); break;
      case ReduceOp::Min: acc[o] = std::min(acc[o], v); break;
      case ReduceOp::Prod: acc[o] *= v; break;
      case ReduceOp::L1: acc[o] += std::fabs(v); break;
      case ReduceOp::L2:
      case ReduceOp::SumSquare: acc[o] += v * v; break;
      case ReduceOp::LogSumExp: acc[o] += std::exp(v); break;
    }
  }
  // Number of inputs folded into each output, 24 / 8 = 3 for {2, 3, 4} over axis 1; an empty
  // output skips the division by zero.
  const double length = y.size() ? static_cast<double>(x.size()) / y.size() : 0.0;
  for (int64_t o = 0; o < y.size(); ++o) {
    double v = acc[o];
    // Divisions, roots and logarithms wait until the accumulation is complete, as they apply to
    // the whole sum and not to its terms.
    if (op == ReduceOp::Mean) v /= length;
    if (op == ReduceOp::L2) v = std::sqrt(v);
    if (op == ReduceOp::LogSum || op == ReduceOp::LogSumExp) v = std::log(v);
    Store(y, o, v);
  }
  return y.Reshaped(shape);
}

Tensor ArgMax(Host&, const Tensor& x, int64_t axis, bool keepdims, bool last) {
  return ArgReduce(x, axis, keepdims, last, true);
}
Tensor ArgMin(Host&, const Tensor& x, int64_t axis, bool keepdims, bool last) {
  return ArgReduce(x, axis, keepdims, last, false);
}

Tensor Hardmax(Host&, const Tensor& x, int64_t axis) {
  axis = NormalizeAxis(axis, x.rank());
  // Keeps the axis so the result can be read back at o * inner + i, and takes the first of equal
  // maxima, so each line along the axis gets a single 1. Only those ones are written; the zeros
  // rest on the new tensor's initial contents.
  Tensor index = ArgReduce(x, axis, true, false, true);
  AxisView v(x.shape(), axis);
  Tensor y(DType::F32, x.shape());
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t i = 0; i < v.inner; ++i) y.data<float>()[v.Index(o, index.data<int64_t>()[o * v.inner + i], i)] = 1.0f;
  return y;
}

Tensor CumSum(Host&, const Tensor& x, int64_t axis, bool exclusive, bool reverse) {
  axis = NormalizeAxis(axis, x.rank());
  AxisView v(x.shape(), axis);
  Tensor y(x.dtype(), x.shape());
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t i = 0; i < v.inner; ++i) {
      double sum = 0;
      for (int64_t step = 0; step < v.length; ++step) {
        // Reverse walks from the end but still stores at the element's own position.
        const int64_t at = v.Index(o, reverse ? v.length - 1 - step : step, i);
        const double value = At(x, at);
        // Adding before the store includes the element itself, adding after leaves it out. {1, 2,
        // 3} gives {1, 3, 6}, exclusive {0, 1, 3}, reverse {6, 5, 3}, and both {5, 3, 0}.
        if (!exclusive) sum += value;
        Store(y, at, sum);
        if (exclusive) sum += value;
      }
    }
  return y;
}

}  // namespace jkhost
