// ONNX graph glue on the host: the operators that make, reshape, move and
// convert tensors (Identity, Constant, Shape, Reshape, Flatten, Squeeze,
// Unsqueeze, Expand, Transpose, Concat, Split, Slice, Gather, Cast, ...).
// Any rank and any data type the host has; the reshaping ones share the
// input's buffer, the copying ones run on the host's pool.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <onnx/onnx_pb.h>

#include "broadcast.h"
#include "jkhost/errors.h"
#include "jkhost/model/op_table.h"
#include "jkhost/model/tensor_proto.h"

namespace jkhost::model {

// ---------------------------------------------------------------------------
// Strided copies.

namespace {

// T only gives the element width: callers pass unsigned integers so that the bits of a float or a
// bool move unchanged. The stride counts elements of T and may be negative or zero; a zero stride
// repeats one source element over the whole run.
template <typename T>
void CopyRun(const uint8_t* src, int64_t stride, uint8_t* dst, int64_t n) {
  const T* s = reinterpret_cast<const T*>(src);
  T* d = reinterpret_cast<T*>(dst);
  for (int64_t i = 0; i < n; ++i) d[i] = s[i * stride];
}

}  // namespace

// Copies one element of src to each place of `shape`, filling dst densely in row-major order.
// `base` and `srcStrides` count elements, not bytes; they are scaled by elementSize here. A stride
// may be negative, as SliceNode makes it for a backward step, and base must then point at the
// first element to be read, not at the lowest one.
void StridedCopy(Host& host, const void* src, int64_t base, const std::vector<int64_t>& srcStrides, void* dst,
                 const Shape& shape, size_t elementSize) {
  const BroadcastWalk walk(shape, {srcStrides});
  // An empty output ends here, before any pointer is moved by `base`.
  if (walk.count == 0) return;
  const uint8_t* s = static_cast<const uint8_t*>(src) + base * static_cast<int64_t>(elementSize);
  uint8_t* d = static_cast<uint8_t*>(dst);
  const int64_t stride = walk.strides[0].back();
  const int64_t es = static_cast<int64_t>(elementSize);
  host.ParallelFor(walk.count, kElementGrain, [&](int64_t begin, int64_t end) {
    // The output is dense, so the element number in the walk is also the position in dst. Each
    // chunk therefore starts at its own `begin`, and no two chunks write the same element.
    int64_t out = begin;
    walk.Range(begin, end, [&](const int64_t* offset, int64_t n) {
      const uint8_t* from = s + offset[0] * es;
      uint8_t* to = d + out * es;
      // With an innermost stride of 1 the whole run lies together in the source and one memcpy
      // moves it. Any other stride, such as 0 or -1, needs the element-by-element loops below.
      if (stride == 1) {
        std::memcpy(to, from, static_cast<size_t>(n * es));
      } else {
        switch (elementSize) {
          case 1: CopyRun<uint8_t>(from, stride, to, n); break;
          case 4: CopyRun<uint32_t>(from, stride, to, n); break;
          case 8: CopyRun<uint64_t>(from, stride, to, n); break;
          // Widths without a typed loop are copied by memcpy per element, slower but correct for
          // any elementSize.
          default:
            for (int64_t i = 0; i < n; ++i) std::memcpy(to + i * es, from + i * stride * es, elementSize);
        }
      }
      out += n;
    });
  });
}

namespace {

// ---------------------------------------------------------------------------
// Helpers.

int64_t NormalizeAxis(const NodeContext& node, int64_t axis, size_t rank, const char* what = "axis") {
  const int64_t r = static_cast<int64_t>(rank);
  // The valid range is [-rank, rank): with rank 4, -1 becomes 3 and 4 throws. With rank 0 no axis
  // passes, so callers can index a shape with the result without a further check.
  if (axis < -r || axis >= r)
    throw ShapeError(node.Prefix() + what + " " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
  return axis < 0 ? axis + r : axis;
}

// The values of a 1-D (or scalar) int64 / int32 input.
std::vector<int64_t> IntValues(const NodeContext& node, size_t index, const char* what) {
  const Tensor& t = node.Input(index);
  if (t.rank() > 1)
    throw ShapeError(node.Prefix() + what + " must be 1-D, has shape " + ShapeString(t.shape()));
  // A scalar input has one element and so gives a list of one value, the same as a 1-D tensor of
  // length 1.
  std::vector<int64_t> v(static_cast<size_t>(t.size()));
  if (t.dtype() == DType::I64) {
    for (int64_t i = 0; i < t.size(); ++i) v[i] = t.data<int64_t>()[i];
  } else if (t.dtype() == DType::I32) {
    // int32 values are widened one by one, so callers deal with int64 only.
    for (int64_t i = 0; i < t.size(); ++i) v[i] = t.data<int32_t>()[i];
  } else {
    throw ShapeError(node.Prefix() + what + " must be int64, is " + DTypeName(t.dtype()));
  }
  return v;
}

// A list given by an attribute before `inputSince` and by an input from then on.
std::optional<std::vector<int64_t>> AttributeOrInput(const NodeContext& node, int inputSince, const char* name,
                                                     size_t index) {
  // The result tells "not given" from "given but empty". SqueezeNode depends on this: nullopt
  // drops every axis of length 1, while an empty list drops none.
  if (node.opset() < inputSince) {
    if (!node.Has(name)) return std::nullopt;
    return node.Ints(name);
  }
  if (!node.HasInput(index)) return std::nullopt;
  return IntValues(node, index, name);
}

// ---------------------------------------------------------------------------
// Operators.

std::vector<Tensor> IdentityNode(const NodeContext& node) { return {node.Input(0)}; }

// Runs dropout in inference mode only, where the data passes through unchanged. Each way of asking
// for training mode throws, since returning the input would then give a wrong result without
// notice.
std::vector<Tensor> DropoutNode(const NodeContext& node) {
  // In these opsets a missing is_test counts as 0, which means training, so a node that leaves it
  // out is refused too.
  if (node.opset() < 7 && node.Int("is_test", 0) == 0)
    throw UnsupportedError(node.Prefix() + "training-mode dropout (is_test = 0)");
  // The training flag is an optional third input. When it is absent the node counts as inference;
  // when it is present its value must be known here and be false.
  if (const Tensor* training = node.OptionalInput(2)) {
    if (training->dtype() != DType::Bool || training->size() != 1)
      throw ShapeError(node.Prefix() + "training_mode must be a bool scalar");
    if (training->data<uint8_t>()[0]) throw UnsupportedError(node.Prefix() + "training-mode dropout");
  }
  std::vector<Tensor> out = {node.Input(0)};
  // The mask is built only when the node names a second output. Nothing is dropped, so every entry
  // is true, stored as a byte of 1.
  if (node.outputCount() > 1) {
    Tensor mask = node.NewOutput(1, DType::Bool, node.Input(0).shape());
    if (mask.bytes()) std::memset(mask.raw(), 1, mask.bytes());
    out.push_back(mask);
  }
  return out;
}

std::vector<Tensor> ConstantNode(const NodeContext& node) {
  const char* names[] = {"value", "value_float", "value_floats", "value_int", "value_ints", "value_string",
                         "value_strings", "sparse_value"};
  int given = 0;
  // Has() counts as 0 or 1, so `given` is the number of value attributes present. The checks below
  // rely on it being exactly 1: their order does not matter, and the last throw is reached only by
  // the string and sparse forms.
  for (const char* n : names) given += node.Has(n);
  if (given != 1) throw MalformedError(node.Prefix() + "needs exactly one value attribute, has " + std::to_string(given));
  if (const onnx::TensorProto* t = node.TensorAttribute("value")) {
    LoadedTensor loaded = ConvertTensor(*t, node.Prefix() + "value");
    // The converted tensor has no host part when the data type is known to ONNX but not to the
    // host, for example float16. That is reported as unsupported, not as a broken model.
    if (!loaded.host)
      throw UnsupportedError(node.Prefix() + "value of data type " + ElementTypeName(loaded.elemType));
    return {*loaded.host};
  }
  // The single-value forms give a scalar of rank 0, while the list forms give a 1-D tensor, even
  // for a list of one value.
  if (node.Has("value_float")) return {Tensor::F32({}, {node.Float("value_float", 0)})};
  if (node.Has("value_floats")) {
    std::vector<float> v = node.Floats("value_floats");
    return {Tensor::F32({static_cast<int64_t>(v.size())}, v)};
  }
  if (node.Has("value_int")) return {Tensor::I64({}, {node.Int("value_int", 0)})};
  if (node.Has("value_ints")) {
    std::vector<int64_t> v = node.Ints("value_ints");
    return {Tensor::I64({static_cast<int64_t>(v.size())}, v)};
  }
  throw UnsupportedError(node.Prefix() + "string and sparse constants");
}

// Fills a tensor of the requested shape with one repeated element. An empty shape list gives a
// scalar, and a dimension of 0 gives an empty tensor.
std::vector<Tensor> ConstantOfShapeNode(const NodeContext& node) {
  std::vector<int64_t> shape = IntValues(node, 0, "shape");
  for (int64_t d : shape)
    if (d < 0) throw ShapeError(node.Prefix() + "negative dimension in " + ShapeString(shape));
  // Without a value attribute the result is float32 zeros, so this default also sets the output's
  // data type.
  Tensor fill = Tensor::F32({1}, {0.0f});
  if (const onnx::TensorProto* t = node.TensorAttribute("value")) {
    LoadedTensor loaded = ConvertTensor(*t, node.Prefix() + "value");
    if (!loaded.host) throw UnsupportedError(node.Prefix() + "value of data type " + ElementTypeName(loaded.elemType));
    if (loaded.host->size() != 1) throw ShapeError(node.Prefix() + "value must hold one element");
    fill = *loaded.host;
  }
  Tensor y = node.NewOutput(0, fill.dtype(), shape);
  const size_t es = DTypeSize(fill.dtype());
  uint8_t* p = static_cast<uint8_t*>(y.raw());
  // The fill is copied as raw bytes, so one loop serves each data type. For an empty output the
  // loop does not run.
  for (int64_t i = 0; i < y.size(); ++i) std::memcpy(p + i * es, fill.raw(), es);
  return {y};
}

// Returns the dimensions from start up to, but not including, end. For shape (2,3,4,5) with start
// -3 and end -1 these become 1 and 3, and the result is {3,4}.
std::vector<Tensor> ShapeNode(const NodeContext& node) {
  const Shape& s = node.Input(0).shape();
  const int64_t rank = static_cast<int64_t>(s.size());
  int64_t start = node.Int("start", 0), end = node.Int("end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  // Out-of-range bounds are clamped, not refused: with rank 4, start 10 becomes 4. When start is
  // not below end the result is an empty 1-D tensor.
  start = std::clamp<int64_t>(start, 0, rank);
  end = std::clamp<int64_t>(end, 0, rank);
  std::vector<int64_t> dims;
  for (int64_t d = start; d < end; ++d) dims.push_back(s[d]);
  return {Tensor::I64({static_cast<int64_t>(dims.size())}, dims)};
}

// A scalar has size 1, and a tensor with a zero dimension has size 0.
std::vector<Tensor> SizeNode(const NodeContext& node) { return {Tensor::I64({}, {node.Input(0).size()})}; }

// Resolves the target list to concrete dimensions, then checks the element count. For input
// (2,3,4) and target {0,-1}, the 0 copies the first dimension, 2; the known product is 2, so -1
// becomes 24 / 2 = 12 and the result is (2,12).
std::vector<Tensor> ReshapeNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  std::vector<int64_t> target =
      node.opset() < 5 ? node.Ints("shape") : IntValues(node, 1, "shape");
  const bool allowZero = node.Int("allowzero", 0) != 0;
  Shape shape(target.size());
  int inferred = -1;
  int64_t known = 1;
  for (size_t d = 0; d < target.size(); ++d) {
    int64_t v = target[d];
    // A 0 takes the input's dimension at the same position, so it needs an input axis there. With
    // allowzero set it stays a real dimension of length 0.
    if (v == 0 && !allowZero) {
      if (d >= x.rank())
        throw ShapeError(node.Prefix() + "0 in shape " + ShapeString(target) + " at an axis past the input's rank");
      v = x.dim(d);
    }
    if (v == -1) {
      if (inferred >= 0) throw ShapeError(node.Prefix() + "more than one -1 in shape " + ShapeString(target));
      inferred = static_cast<int>(d);
      // The place of the -1 is left out of `known` and filled in after the loop, once all the
      // other dimensions are settled.
      continue;
    }
    if (v < 0) throw ShapeError(node.Prefix() + "negative dimension in shape " + ShapeString(target));
    shape[d] = v;
    // The product saturates at INT64_MAX instead of overflowing, which would be undefined and
    // could wrap to a count that seems to fit. Testing v == 0 first also keeps the division from
    // dividing by zero.
    known = v == 0 ? 0 : (known > INT64_MAX / v ? INT64_MAX : known * v);
  }
  if (inferred >= 0) {
    // With a known product of 0 any value for -1 would give an empty tensor, so there is no single
    // answer and the node is refused. The test also guards the remainder and the division below.
    if (known == 0 || x.size() % known != 0)
      throw ShapeError(node.Prefix() + "cannot reshape " + ShapeString(x.shape()) + " to " + ShapeString(target));
    shape[inferred] = x.size() / known;
  }
  // This is the only count check for a target without -1, and it must come before Reshaped,
  // because no elements are added or dropped.
  if (ElementCount(shape) != x.size())
    throw ShapeError(node.Prefix() + "cannot reshape " + ShapeString(x.shape()) + " to " + ShapeString(target));
  return {x.Reshaped(shape)};
}

std::vector<Tensor> FlattenNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  int64_t axis = node.Int("axis", 1);
  const int64_t rank = static_cast<int64_t>(x.rank());
  // Unlike NormalizeAxis this accepts axis == rank, since the axis is a cut between dimensions.
  // For (2,3,4), axis 3 gives (24,1), axis 0 gives (1,24) and axis -1 gives (6,4).
  if (axis < -rank || axis > rank)
    throw ShapeError(node.Prefix() + "axis " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
  if (axis < 0) axis += rank;
  // Both products start at 1, so a side of the cut that has no dimensions becomes a dimension of
  // length 1. A scalar with axis 0 gives (1,1).
  int64_t outer = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= x.dim(d);
  int64_t inner = 1;
  for (int64_t d = axis; d < rank; ++d) inner *= x.dim(d);
  return {x.Reshaped({outer, inner})};
}

std::vector<Tensor> SqueezeNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  std::optional<std::vector<int64_t>> axes = AttributeOrInput(node, 13, "axes", 1);
  std::vector<bool> drop(x.rank(), false);
  // Without axes every dimension of length 1 goes: (1,3,1) becomes (3). Given axes must each name
  // a dimension of length 1; naming one twice is harmless, as it only sets the same flag again.
  if (!axes) {
    for (size_t d = 0; d < x.rank(); ++d) drop[d] = x.dim(d) == 1;
  } else {
    for (int64_t a : *axes) {
      int64_t d = NormalizeAxis(node, a, x.rank(), "axes value");
      if (x.dim(d) != 1)
        throw ShapeError(node.Prefix() + "axis " + std::to_string(a) + " of shape " + ShapeString(x.shape()) +
                         " is not 1");
      drop[d] = true;
    }
  }
  Shape shape;
  for (size_t d = 0; d < x.rank(); ++d)
    if (!drop[d]) shape.push_back(x.dim(d));
  return {x.Reshaped(shape)};
}

std::vector<Tensor> UnsqueezeNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  std::optional<std::vector<int64_t>> axes = AttributeOrInput(node, 13, "axes", 1);
  if (!axes) throw MalformedError(node.Prefix() + "axes is required");
  // The axes refer to the output, not the input, so they are normalized against the enlarged rank.
  // For x of (3,4) and axes {0,-1} the rank is 4, the new axes are 0 and 3, and the result is
  // (1,3,4,1).
  const size_t rank = x.rank() + axes->size();
  std::vector<bool> added(rank, false);
  for (int64_t a : *axes) {
    int64_t d = NormalizeAxis(node, a, rank, "axes value");
    // Refusing repeats is also what keeps the last loop in range: exactly axes->size() places are
    // marked, so k runs over each input dimension once and never past the last.
    if (added[d]) throw ShapeError(node.Prefix() + "axis " + std::to_string(a) + " given twice");
    added[d] = true;
  }
  Shape shape;
  size_t k = 0;
  for (size_t d = 0; d < rank; ++d) shape.push_back(added[d] ? 1 : x.dim(k++));
  return {x.Reshaped(shape)};
}

std::vector<Tensor> ExpandNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  Shape target = IntValues(node, 1, "shape");
  // Input and target broadcast against each other, so the target may also hold a 1 where the input
  // is longer: (3,1) with target (2,1,6) gives (2,3,6), not (2,1,6).
  Shape shape = BroadcastShape({&x.shape(), &target}, node.Prefix());
  Tensor y = node.NewOutput(0, x.dtype(), shape);
  // The input is read through strides worked out for the output shape, so stretched axes read the
  // same elements again without a larger copy in between.
  StridedCopy(node.host(), x.raw(), 0, BroadcastStrides(x.shape(), shape), y.raw(), shape, DTypeSize(x.dtype()));
  return {y};
}

std::vector<Tensor> TransposeNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  const size_t rank = x.rank();
  std::vector<int64_t> perm = node.Ints("perm");
  // Without perm the axes are reversed, so (2,3,4) becomes (4,3,2).
  if (!node.Has("perm"))
    for (size_t d = 0; d < rank; ++d) perm.push_back(static_cast<int64_t>(rank - 1 - d));
  if (perm.size() != rank)
    throw ShapeError(node.Prefix() + "perm " + ShapeString(perm) + " for rank " + std::to_string(rank));
  std::vector<bool> seen(rank, false);
  // Entries are normalized in place because they index shape and strides below. By the time a
  // repeat is found some have been rewritten, so the message reads the attribute again to show
  // what the model holds.
  for (int64_t& p : perm) {
    p = NormalizeAxis(node, p, rank, "perm value");
    if (seen[p]) throw ShapeError(node.Prefix() + "perm " + ShapeString(node.Ints("perm")) + " repeats an axis");
    seen[p] = true;
  }
  const std::vector<int64_t> own = Strides(x.shape());
  Shape shape(rank);
  std::vector<int64_t> strides(rank);
  // Output axis d steps along input axis perm[d]. For x of (2,3,4) its own strides are (12,4,1);
  // with perm {2,0,1} the output is (4,2,3) and is read with strides (1,12,4).
  for (size_t d = 0; d < rank; ++d) {
    shape[d] = x.dim(perm[d]);
    strides[d] = own[perm[d]];
  }
  Tensor y = node.NewOutput(0, x.dtype(), shape);
  StridedCopy(node.host(), x.raw(), 0, strides, y.raw(), shape, DTypeSize(x.dtype()));
  return {y};
}

std::vector<Tensor> ConcatNode(const NodeContext& node) {
  if (node.inputCount() == 0) throw MalformedError(node.Prefix() + "needs at least one input");
  const Tensor& first = node.Input(0);
  // Below opset 4 a missing axis means 1, the default used on the next line; from opset 4 on it is
  // an error.
  if (!node.Has("axis") && node.opset() >= 4) throw MalformedError(node.Prefix() + "axis is required");
  const int64_t axis = NormalizeAxis(node, node.Int("axis", 1), first.rank());
  Shape shape = first.shape();
  // The joined axis starts at 0 because the loop adds the length of every input, the first
  // included.
  shape[axis] = 0;
  for (size_t i = 0; i < node.inputCount(); ++i) {
    const Tensor& t = node.Input(i);
    if (t.dtype() != first.dtype()) throw ShapeError(node.Prefix() + "inputs of different data types");
    bool agree = t.rank() == first.rank();
    // Dimensions are compared with the first input's on each axis but the joined one. A difference
    // in rank has already cleared `agree`, so first.dim(d) is not read past its rank.
    for (size_t d = 0; agree && d < t.rank(); ++d) agree = static_cast<int64_t>(d) == axis || t.dim(d) == first.dim(d);
    if (!agree)
      throw ShapeError(node.Prefix() + "input " + std::to_string(i) + " of shape " + ShapeString(t.shape()) +
                       " does not join " + ShapeString(first.shape()) + " along axis " + std::to_string(axis));
    shape[axis] += t.dim(axis);
  }
  Tensor y = node.NewOutput(0, first.dtype(), shape);
  // Leaving early for an empty output keeps the divisors below, outer and shape[axis], from being
  // 0.
  if (y.size() == 0) return {y};
  int64_t outer = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= shape[d];
  // The output is seen as `outer` rows, each holding one part from every input in turn. Joining
  // (2,3,4) and (2,5,4) of float32 on axis 1 gives outer 2, inner 64 / 2 / 8 = 4 and rows of 128
  // bytes, of which the inputs fill 48 and 80.
  const int64_t inner = y.size() / outer / shape[axis];
  const size_t es = DTypeSize(first.dtype());
  const int64_t rowBytes = shape[axis] * inner * static_cast<int64_t>(es);
  // Each input is copied as a strided view into its part of the output.
  int64_t at = 0;
  for (size_t i = 0; i < node.inputCount(); ++i) {
    const Tensor& t = node.Input(i);
    const int64_t part = t.dim(axis) * inner * static_cast<int64_t>(es);
    if (part > 0) {
      const uint8_t* src = static_cast<const uint8_t*>(t.raw());
      uint8_t* dst = static_cast<uint8_t*>(y.raw()) + at;
      // The grain is in rows and shrinks as the parts grow, so a chunk holds a similar amount of
      // data either way. It is at least 1 for parts larger than the whole budget.
      node.host().ParallelFor(outer, std::max<int64_t>(1, kElementGrain * 4 / std::max<int64_t>(part, 1)),
                              [&](int64_t begin, int64_t end) {
                                for (int64_t o = begin; o < end; ++o)
                                  std::memcpy(dst + o * rowBytes, src + o * part, static_cast<size_t>(part));
                              });
    }
    // `at` is the byte offset of the next input within a row, not within the whole output.
    at += part;
  }
  return {y};
}

std::vector<Tensor> SplitNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  const int64_t axis = NormalizeAxis(node, node.Int("axis", 0), x.rank());
  const size_t outputs = node.outputCount();
  if (outputs == 0) throw MalformedError(node.Prefix() + "has no output");
  std::vector<int64_t> split;
  // Below opset 13 the sizes come from the attribute, with the second input as a fallback; from 13
  // on only the input counts. If no sizes are found, the list stays empty and equal parts are
  // made.
  if (node.opset() < 13) {
    split = node.Ints("split");
    if (split.empty() && node.HasInput(1)) split = IntValues(node, 1, "split");
  } else if (node.HasInput(1)) {
    split = IntValues(node, 1, "split");
  }
  const int64_t length = x.dim(axis);
  if (split.empty()) {
    int64_t parts = static_cast<int64_t>(outputs);
    if (node.Has("num_outputs") && node.Int("num_outputs", 0) != parts)
      throw ShapeError(node.Prefix() + "num_outputs differs from the number of outputs");
    // Equal parts, the last smaller when the length does not divide (opset 18).
    int64_t each = (length + parts - 1) / parts;
    // An uneven split is allowed only when the node has num_outputs; otherwise the length must
    // divide exactly.
    if (!node.Has("num_outputs") && length % parts != 0)
      throw ShapeError(node.Prefix() + "axis length " + std::to_string(length) + " does not split into " +
                       std::to_string(parts) + " equal parts");
    // `each` is rounded up and later parts take what is left. Length 7 in 3 parts gives 3, 3, 1;
    // length 2 in 4 parts gives 1, 1, 0, 0, where the max with 0 stops the last size from going
    // negative.
    for (int64_t k = 0; k < parts; ++k) split.push_back(std::max<int64_t>(0, std::min(each, length - k * each)));
  }
  if (split.size() != outputs)
    throw ShapeError(node.Prefix() + std::to_string(split.size()) + " split sizes for " + std::to_string(outputs) +
                     " outputs");
  int64_t total = 0;
  for (int64_t s : split) {
    if (s < 0) throw ShapeError(node.Prefix() + "negative split size");
    total += s;
  }
  // The sizes must cover the axis exactly. This keeps the copies below within the input, and
  // leaves no part of it out.
  if (total != length)
    throw ShapeError(node.Prefix() + "split sizes " + ShapeString(split) + " do not add up to " + std::to_string(length));
  std::vector<Tensor> out;
  const std::vector<int64_t> strides = Strides(x.shape());
  int64_t at = 0;
  for (size_t k = 0; k < outputs; ++k) {
    Shape shape = x.shape();
    shape[axis] = split[k];
    Tensor y = node.NewOutput(k, x.dtype(), shape);
    // Every part is read with the input's own strides and only the starting point moves. Splitting
    // (2,7) into 3, 3 and 1 along axis 1 gives bases 0, 3 and 6.
    StridedCopy(node.host(), x.raw(), at * strides[axis], strides, y.raw(), shape, DTypeSize(x.dtype()));
    at += split[k];
    out.push_back(y);
  }
  return out;
}

// Turns each start, end and step into a first index, a count and a step per axis, then reads the
// input as one strided view. Axes that are not named keep begin 0, step 1 and their full length.
std::vector<Tensor> SliceNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  const size_t rank = x.rank();
  std::vector<int64_t> starts, ends, axes, steps;
  // In these opsets there is no steps list, so it stays empty and is filled with ones below.
  if (node.opset() < 10) {
    starts = node.Ints("starts");
    ends = node.Ints("ends");
    axes = node.Ints("axes");
  } else {
    starts = IntValues(node, 1, "starts");
    ends = IntValues(node, 2, "ends");
    if (node.HasInput(3)) axes = IntValues(node, 3, "axes");
    if (node.HasInput(4)) steps = IntValues(node, 4, "steps");
  }
  if (ends.size() != starts.size()) throw ShapeError(node.Prefix() + "starts and ends differ in length");
  // Without axes the k-th start and end belong to axis k. If there are more of them than axes,
  // NormalizeAxis throws in the loop below.
  if (axes.empty())
    for (size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (axes.size() != starts.size() || steps.size() != starts.size())
    throw ShapeError(node.Prefix() + "starts, ends, axes and steps differ in length");
  std::vector<int64_t> begin(rank, 0), step(rank, 1);
  Shape shape = x.shape();
  std::vector<bool> seen(rank, false);
  for (size_t k = 0; k < starts.size(); ++k) {
    const int64_t d = NormalizeAxis(node, axes[k], rank, "axes value");
    if (seen[d]) throw ShapeError(node.Prefix() + "axis " + std::to_string(axes[k]) + " given twice");
    seen[d] = true;
    const int64_t dim = x.dim(d);
    // The most negative step walks as far as the next one: -s stays in range.
    const int64_t s = std::max(steps[k], -INT64_MAX);
    if (s == 0) throw ShapeError(node.Prefix() + "a step of 0");
    int64_t b = starts[k], e = ends[k];
    // A bound below -dim becomes -dim - 1, which is under both clamp ranges: it ends up as 0 for a
    // forward step and as -1 for a backward one.
    if (b < 0) b = b < -dim ? -dim - 1 : b + dim;
    if (e < 0) e = e < -dim ? -dim - 1 : e + dim;
    int64_t count;
    if (s > 0) {
      // Forward, both bounds lie in [0, dim]. With dim 10, start 1, end INT64_MAX and step 3, the
      // end becomes 10 and the count is (10 - 1 - 1) / 3 + 1 = 3, for elements 1, 4 and 7.
      b = std::clamp<int64_t>(b, 0, dim);
      e = std::clamp<int64_t>(e, 0, dim);
      count = e > b ? (e - b - 1) / s + 1 : 0;
    } else {
      // Backward, -1 stands for the place before element 0, so that element 0 can still be
      // included. With dim 5, start -1, end -6 and step -2, the bounds become 4 and -1 and the
      // count is (4 + 1 - 1) / 2 + 1 = 3, for elements 4, 2 and 0.
      b = std::clamp<int64_t>(b, -1, dim - 1);
      e = std::clamp<int64_t>(e, -1, dim - 1);
      count = b > e ? (b - e - 1) / (-s) + 1 : 0;
    }
    // An empty axis may have b at dim, one past the end, so its begin goes back to 0 and adds
    // nothing to the base offset.
    begin[d] = count > 0 ? b : 0;
    // With fewer than two elements the step is never taken; with two or more
    // |s| is below the dimension, so the stride it makes cannot overflow.
    step[d] = count > 1 ? s : 1;
    shape[d] = count;
  }
  const std::vector<int64_t> own = Strides(x.shape());
  int64_t base = 0;
  std::vector<int64_t> strides(rank);
  for (size_t d = 0; d < rank; ++d) {
    // `base` is the first element to be output. On a backward axis it is the highest one read, and
    // the negative stride walks down from it.
    base += begin[d] * own[d];
    strides[d] = own[d] * step[d];
  }
  Tensor y = node.NewOutput(0, x.dtype(), shape);
  StridedCopy(node.host(), x.raw(), base, strides, y.raw(), shape, DTypeSize(x.dtype()));
  return {y};
}

std::vector<Tensor> GatherNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  const Tensor& indices = node.Input(1);
  node.RequireType(1, {DType::I64, DType::I32});
  if (x.rank() == 0) throw ShapeError(node.Prefix() + "data must have rank 1 or more");
  const int64_t axis = NormalizeAxis(node, node.Int("axis", 0), x.rank());
  const int64_t dim = x.dim(axis);
  // All indices are checked and made non-negative before the output is made, so the parallel copy
  // below only reads them and has no errors to report.
  std::vector<int64_t> index(static_cast<size_t>(indices.size()));
  for (int64_t i = 0; i < indices.size(); ++i) {
    int64_t v = indices.dtype() == DType::I64 ? indices.data<int64_t>()[i] : indices.data<int32_t>()[i];
    if (v < -dim || v >= dim)
      throw ShapeError(node.Prefix() + "index " + std::to_string(v) + " is outside [" + std::to_string(-dim) + ", " +
                       std::to_string(dim) + ")");
    index[i] = v < 0 ? v + dim : v;
  }
  // The indices' shape takes the place of the gathered axis: x of (5,4) with indices of (2,3)
  // gives (2,3,4) on axis 0 and (5,2,3) on axis 1. A scalar index removes the axis.
  Shape shape(x.shape().begin(), x.shape().begin() + axis);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), x.shape().begin() + axis + 1, x.shape().end());
  Tensor y = node.NewOutput(0, x.dtype(), shape);
  // A non-empty output means there is at least one index, so r / n and r % n below cannot divide
  // by zero.
  if (y.size() == 0) return {y};
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= x.dim(d);
  for (size_t d = axis + 1; d < x.rank(); ++d) inner *= x.dim(d);
  const int64_t es = static_cast<int64_t>(DTypeSize(x.dtype()));
  const int64_t block = inner * es, n = static_cast<int64_t>(index.size());
  const uint8_t* src = static_cast<const uint8_t*>(x.raw());
  uint8_t* dst = static_cast<uint8_t*>(y.raw());
  // The unit of work is one block, the contiguous elements behind the gathered axis, so a large
  // index list is spread over the pool even when outer is 1.
  node.host().ParallelFor(outer * n, std::max<int64_t>(1, kElementGrain * 4 / std::max<int64_t>(block, 1)),
                          [&](int64_t begin, int64_t end) {
                            for (int64_t r = begin; r < end; ++r) {
                              // r numbers the output blocks: o is the outer row and k the position
                              // in the index list. With 4 indices on an axis of length 5, r = 6
                              // gives o = 1 and k = 2, and reads source block 5 + index[2].
                              const int64_t o = r / n, k = r % n;
                              std::memcpy(dst + r * block, src + (o * dim + index[k]) * block, static_cast<size_t>(block));
                            }
                          });
  return {y};
}

// ---------------------------------------------------------------------------
// Cast.

std::optional<DType> CastTarget(int64_t to) { return HostType(static_cast<int>(to)); }

// Converts one value, with the rule chosen at compile time by the two types. Casting a float that
// does not fit an integer type is undefined in C++, so such values are caught before the
// static_cast.
template <typename To, typename From>
To Convert(From v) {
  if constexpr (std::is_same_v<To, uint8_t> && std::is_floating_point_v<From>) {
    // float to uint8: NaN gives 0, values saturate; a bool target is handled apart.
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<To>(v);
  } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    // Out of range and NaN are undefined in ONNX; they saturate here (NaN: 0).
    if (v != v) return 0;
    // The comparison must be >=, because the largest int64 or int32 rounds up when turned into a
    // float: INT64_MAX becomes 2^63. With > a value of exactly 2^63 would reach the cast, where it
    // does not fit.
    if (v >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    if (v <= static_cast<From>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    return static_cast<To>(v);
  } else {
    // The remaining pairs use the plain cast: integers narrowed to uint8 wrap, so 300 gives 44 and
    // -1 gives 255, and large integers are rounded when they become floats.
    return static_cast<To>(v);
  }
}

template <typename From>
void CastFrom(Host& host, const Tensor& x, Tensor& y) {
  const From* p = x.data<From>();
  const int64_t n = x.size();
  // `tag` is passed for its type only; it names the target type in a lambda that has no explicit
  // template parameters.
  auto run = [&](auto* out, auto tag) {
    using To = decltype(tag);
    host.ParallelFor(n, kElementGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) out[i] = Convert<To>(p[i]);
    });
  };
  switch (y.dtype()) {
    case DType::F32: run(y.data<float>(), float{}); break;
    case DType::I32: run(y.data<int32_t>(), int32_t{}); break;
    case DType::I64: run(y.data<int64_t>(), int64_t{}); break;
    case DType::U8: run(y.data<uint8_t>(), uint8_t{}); break;
    // Bool is stored in bytes like uint8 but has its own rule: anything other than zero is true.
    // 0.5 and 256 both give 1 here, while Convert to uint8 would turn both into 0. NaN also gives
    // 1, as it compares unequal to zero.
    case DType::Bool: {
      uint8_t* out = y.data<uint8_t>();
      host.ParallelFor(n, kElementGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) out[i] = p[i] != From(0) ? 1 : 0;
      });
      break;
    }
  }
}

std::vector<Tensor> CastNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  if (!node.Has("to")) throw MalformedError(node.Prefix() + "the attribute 'to' is required");
  // Leaving saturate out is the same as 1; only another value is refused.
  if (node.Int("saturate", 1) != 1) throw UnsupportedError(node.Prefix() + "saturate = 0");
  const int64_t to = node.Int("to", 0);
  std::optional<DType> target = CastTarget(to);
  if (!target) throw UnsupportedError(node.Prefix() + "cast to " + ElementTypeName(static_cast<int>(to)));
  Tensor y = node.NewOutput(0, *target, x.shape());
  switch (x.dtype()) {
    case DType::F32: CastFrom<float>(node.host(), x, y); break;
    case DType::I32: CastFrom<int32_t>(node.host(), x, y); break;
    case DType::I64: CastFrom<int64_t>(node.host(), x, y); break;
    // A bool input is read as its stored bytes, so true, held as 1, casts to 1 or 1.0.
    case DType::U8:
    case DType::Bool: CastFrom<uint8_t>(node.host(), x, y); break;
  }
  return {y};
}

std::vector<Tensor> CastLikeNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  if (node.Int("saturate", 1) != 1) throw UnsupportedError(node.Prefix() + "saturate = 0");
  // Only the data type of the second input matters; neither its shape nor its values are read.
  Tensor y = node.NewOutput(0, node.Input(1).dtype(), x.shape());
  switch (x.dtype()) {
    case DType::F32: CastFrom<float>(node.host(), x, y); break;
    case DType::I32: CastFrom<int32_t>(node.host(), x, y); break;
    case DType::I64: CastFrom<int64_t>(node.host(), x, y); break;
    case DType::U8:
    case DType::Bool: CastFrom<uint8_t>(node.host(), x, y); break;
  }
  return {y};
}

// The numbers after an attribute name match the opset tests in the operators: "axes" with 1, 13 is
// read as an attribute only below opset 13 and as an input from then on. When one side changes,
// the other must follow. Shape and Size are marked ShapeOnly because they use the shape of their
// input and never its values.
const OpEntry kShapeOps[] = {
    {"Identity", IdentityNode, {}},
    {"Dropout", DropoutNode, {{"is_test", 1, 7}, {"ratio", 1}, {"seed", 12}, {"consumed_inputs", 1, 6}}},
    {"Constant", ConstantNode,
     {{"value"}, {"sparse_value", 11}, {"value_float", 12}, {"value_floats", 12}, {"value_int", 12},
      {"value_ints", 12}, {"value_string", 12}, {"value_strings", 12}}},
    {"ConstantOfShape", ConstantOfShapeNode, {{"value"}}, 9},
    {"Shape", ShapeNode, {{"start", 15}, {"end", 15}}, 1, OpTraits::ShapeOnly},
    {"Size", SizeNode, {}, 1, OpTraits::ShapeOnly},
    {"Reshape", ReshapeNode, {{"shape", 1, 5}, {"consumed_inputs", 1, 5}, {"allowzero", 14}}},
    {"Flatten", FlattenNode, {{"axis"}}},
    {"Squeeze", SqueezeNode, {{"axes", 1, 13}}},
    {"Unsqueeze", UnsqueezeNode, {{"axes", 1, 13}}},
    {"Expand", ExpandNode, {}, 8},
    {"Transpose", TransposeNode, {{"perm"}}},
    {"Concat", ConcatNode, {{"axis"}}},
    {"Split", SplitNode, {{"axis"}, {"split", 1, 13}, {"num_outputs", 18}}},
    {"Slice", SliceNode, {{"starts", 1, 10}, {"ends", 1, 10}, {"axes", 1, 10}}},
    {"Gather", GatherNode, {{"axis"}}},
    {"Cast", CastNode, {{"to"}, {"saturate", 19}}},
    {"CastLike", CastLikeNode, {{"saturate", 19}}, 15},
};
JK_MODEL_OPS(kShapeOps);

}  // namespace
}  // namespace jkhost::model
