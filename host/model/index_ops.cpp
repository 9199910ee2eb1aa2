// ONNX glue that indexes and tiles: GatherElements, Tile, Trilu, EyeLike,
// DepthToSpace and SpaceToDepth, the variadic Sum and Mean, PRelu, and the
// remaining float functions (IsNaN, IsInf, trigonometric and hyperbolic
// functions, Shrink). On the host's pool, any rank.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "broadcast.h"
#include "float_map.h"
#include "jkhost/errors.h"
#include "jkhost/model/op_table.h"
#include "jkhost/model/tensor_proto.h"

namespace jkhost::model {
namespace {

// Maps an axis from [-rank, rank) to [0, rank): at rank 4, -1 becomes 3 and 4 throws. Rank 0
// leaves that range empty, so every axis throws there.
int64_t Axis(const NodeContext& node, int64_t axis, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r)
    throw ShapeError(node.Prefix() + "axis " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
  return axis < 0 ? axis + r : axis;
}

// Widens one index to int64_t. Whatever is not I64 is read as int32_t, so callers rule out other
// types before they call.
int64_t IndexAt(const Tensor& t, int64_t i) {
  return t.dtype() == DType::I64 ? t.data<int64_t>()[i] : t.data<int32_t>()[i];
}

// Copies input k into a vector of int64_t; what only names the input in the error text. A rank 0
// tensor passes the rank check and gives a list of one value.
std::vector<int64_t> IntInput(const NodeContext& node, size_t k, const char* what) {
  node.RequireType(k, {DType::I64, DType::I32});
  const Tensor& t = node.Input(k);
  if (t.rank() > 1) throw ShapeError(node.Prefix() + what + " must be 1-D");
  std::vector<int64_t> v(static_cast<size_t>(t.size()));
  for (int64_t i = 0; i < t.size(); ++i) v[i] = IndexAt(t, i);
  return v;
}

// di and si count elements and es is the element size in bytes, so one copy serves any data type
// without a switch. Neither index is checked here; callers pass ones that lie inside both buffers.
void CopyElement(void* dst, int64_t di, const void* src, int64_t si, size_t es) {
  std::memcpy(static_cast<uint8_t*>(dst) + di * static_cast<int64_t>(es),
              static_cast<const uint8_t*>(src) + si * static_cast<int64_t>(es), es);
}

// ---------------------------------------------------------------------------

std::vector<Tensor> GatherElementsNode(const NodeContext& node) {
  // The output takes the shape of indices. Each output element keeps its own coordinates, except
  // that the one along axis is replaced by the value in indices.
  const Tensor& x = node.Input(0);
  const Tensor& indices = node.Input(1);
  node.RequireType(1, {DType::I64, DType::I32});
  if (indices.rank() != x.rank() || x.rank() == 0)
    throw ShapeError(node.Prefix() + "indices of rank " + std::to_string(indices.rank()) + " for data of rank " +
                     std::to_string(x.rank()));
  const int64_t axis = Axis(node, node.Int("axis", 0), x.rank());
  const int64_t dim = x.dim(axis);
  // Every index is checked before the output is made, so the parallel loop can read without bounds
  // tests. An axis of length 0 makes the range empty, and then any index at all throws.
  for (int64_t i = 0; i < indices.size(); ++i) {
    int64_t v = IndexAt(indices, i);
    if (v < -dim || v >= dim)
      throw ShapeError(node.Prefix() + "index " + std::to_string(v) + " is outside [" + std::to_string(-dim) + ", " +
                       std::to_string(dim) + ")");
  }
  // Off the axis, the output coordinate is used on x directly, so indices may be shorter than x
  // there but not longer. Along the axis its length is free, since the coordinate comes from the
  // index value.
  for (size_t d = 0; d < x.rank(); ++d)
    if (static_cast<int64_t>(d) != axis && indices.dim(d) > x.dim(d))
      throw ShapeError(node.Prefix() + "indices of shape " + ShapeString(indices.shape()) + " exceed data of shape " +
                       ShapeString(x.shape()));
  Tensor y = node.NewOutput(0, x.dtype(), indices.shape());
  const std::vector<int64_t> xs = Strides(x.shape());
  const Shape& shape = indices.shape();
  const size_t es = DTypeSize(x.dtype());
  // Slices write disjoint elements of y and only read x and indices, so they need no locking.
  node.host().ParallelFor(y.size(), kElementGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      // Peels the coordinates of i off from the last dimension and builds the offset in x on the
      // way. With x of shape {2,3}, axis 1 and indices of shape {2,2}, i = 3 is (1,1); an index of
      // -1 there becomes 2, so src = 1*3 + 2 = 5.
      int64_t rest = i, src = 0;
      for (size_t d = shape.size(); d-- > 0;) {
        int64_t c = rest % shape[d];
        // The division is needed on the axis too, although c is replaced there, or the outer
        // dimensions would get wrong coordinates.
        rest /= shape[d];
        if (static_cast<int64_t>(d) == axis) {
          c = IndexAt(indices, i);
          if (c < 0) c += dim;
        }
        src += c * xs[d];
      }
      CopyElement(y.raw(), i, x.raw(), src, es);
    }
  });
  return {y};
}

// Works backwards from each output element to its source in x, so slices can start anywhere.
// Repeats of 0 are allowed and give an empty output.
std::vector<Tensor> TileNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  std::vector<int64_t> repeats = IntInput(node, 1, "repeats");
  if (repeats.size() != x.rank())
    throw ShapeError(node.Prefix() + std::to_string(repeats.size()) + " repeats for rank " + std::to_string(x.rank()));
  Shape shape(x.rank());
  for (size_t d = 0; d < x.rank(); ++d) {
    if (repeats[d] < 0) throw ShapeError(node.Prefix() + "a negative repeat");
    // Multiplies and stores the output dimension in one step, and throws where the product does
    // not fit in int64_t.
    if (__builtin_mul_overflow(x.dim(d), repeats[d], &shape[d]))
      throw ShapeError(node.Prefix() + "repeat " + std::to_string(repeats[d]) + " of axis " + std::to_string(d) +
                       " makes more than 2^63 elements");
  }
  // The test above sees one axis at a time: two dimensions of 2^32 each pass it, though their
  // product does not fit in int64_t.
  ElementCount(shape);
  Tensor y = node.NewOutput(0, x.dtype(), shape);
  const std::vector<int64_t> xs = Strides(x.shape());
  const size_t es = DTypeSize(x.dtype());
  node.host().ParallelFor(y.size(), kElementGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      int64_t rest = i, src = 0;
      for (size_t d = shape.size(); d-- > 0;) {
        // The first remainder is the output coordinate, the second wraps it into x. With x of
        // shape {2,3} and repeats {1,2}, i = 10 has column 4, which wraps to 1, and row 1, so src
        // = 1 + 1*3 = 4. A zero dimension in x makes y empty, so the loop never divides by it.
        src += (rest % shape[d]) % x.dim(d) * xs[d];
        rest /= shape[d];
      }
      CopyElement(y.raw(), i, x.raw(), src, es);
    }
  });
  return {y};
}

// Keeps one triangle of each matrix in the last two dimensions and zeroes the rest; leading
// dimensions are a batch. Without the optional second input, k is 0 and the main diagonal is kept.
std::vector<Tensor> TriluNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  if (x.rank() < 2) throw ShapeError(node.Prefix() + "input must have rank 2 or more");
  int64_t k = 0;
  if (const Tensor* kt = node.OptionalInput(1)) {
    // Any shape with a single element is accepted for k. The type test has to come before IndexAt,
    // which does not check it.
    if (kt->size() != 1 || (kt->dtype() != DType::I64 && kt->dtype() != DType::I32))
      throw ShapeError(node.Prefix() + "k must be an int64 scalar");
    k = IndexAt(*kt, 0);
  }
  const bool upper = node.Int("upper", 1) != 0;
  Tensor y = node.NewOutput(0, x.dtype(), x.shape());
  const int64_t rows = x.dim(x.rank() - 2), cols = x.dim(x.rank() - 1);
  const size_t es = DTypeSize(x.dtype());
  node.host().ParallelFor(y.size(), kElementGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      // The remainder by rows drops the batch part: for shape {2,2,3}, i = 7 gives column 1 and
      // row 2 % 2 = 0, in the second matrix.
      const int64_t c = i % cols, r = (i / cols) % rows;
      // c - r is the number of the diagonal, 0 for the main one and positive to its right.
      // Diagonal k itself is kept in both modes, so upper with k = 1 leaves out the main diagonal
      // and lower with k = 1 includes one above it.
      const bool keep = upper ? c - r >= k : c - r <= k;
      if (keep) {
        CopyElement(y.raw(), i, x.raw(), i, es);
      } else {
        std::memset(static_cast<uint8_t*>(y.raw()) + i * static_cast<int64_t>(es), 0, es);
      }
    }
  });
  return {y};
}

// Only the shape and data type of the input matter; its values are not read. The dtype attribute,
// when present, replaces the input's type.
std::vector<Tensor> EyeLikeNode(const NodeContext& node) {
  const Tensor& x = node.Input(0);
  if (x.rank() != 2) throw ShapeError(node.Prefix() + "input must be 2-D");
  DType dtype = x.dtype();
  if (node.Has("dtype")) {
    std::optional<DType> d = HostType(static_cast<int>(node.Int("dtype", 1)));
    if (!d) throw UnsupportedError(node.Prefix() + "dtype " + ElementTypeName(static_cast<int>(node.Int("dtype", 1))));
    dtype = *d;
  }
  const int64_t k = node.Int("k", 0);
  // The loop below writes only the ones, so all other elements depend on this zero fill.
  Tensor y(dtype, x.shape());  // zero-filled
  for (int64_t r = 0; r < x.dim(0); ++r) {
    // Each row has at most one element on diagonal k. For shape {2,3} and k = 1, the ones land at
    // 0*3 + 1 = 1 and 1*3 + 2 = 5; rows whose column falls outside the matrix stay zero.
    const int64_t c = r + k;
    if (c < 0 || c >= x.dim(1)) continue;
    const int64_t i = r * x.dim(1) + c;
    switch (dtype) {
      case DType::F32: y.data<float>()[i] = 1.0f; break;
      case DType::I32: y.data<int32_t>()[i] = 1; break;
      case DType::I64: y.data<int64_t>()[i] = 1; break;
      default: y.data<uint8_t>()[i] = 1; break;
    }
  }
  return {y};
}

// DepthToSpace (DCR or CRD) and SpaceToDepth are transposes of a 6-D view.
std::vector<Tensor> SpaceDepthNode(const NodeContext& node, bool toSpace) {
  // Each branch picks a 6-D view of x and an order for its dimensions, such that merging
  // neighbouring dimensions of the permuted view gives the output shape. The data is then moved
  // once, by a strided copy.
  const Tensor& x = node.Input(0);
  if (x.rank() != 4) throw ShapeError(node.Prefix() + "input must be 4-D");
  const int64_t b = node.Int("blocksize", 0);
  // This has to precede the remainders below, which would divide by zero for the default of 0 when
  // the attribute is absent.
  if (b < 1) throw ShapeError(node.Prefix() + "blocksize must be at least 1");
  const int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
  Shape out;
  std::vector<int64_t> view, perm;
  if (toSpace) {
    if (c % (b * b)) throw ShapeError(node.Prefix() + "channels do not divide by blocksize^2");
    const bool crd = node.String("mode", "DCR") == "CRD";
    if (!crd && node.String("mode", "DCR") != "DCR") throw ShapeError(node.Prefix() + "mode must be DCR or CRD");
    out = {n, c / (b * b), h * b, w * b};
    // The modes differ in where the block sits among the channels. With 8 channels and blocksize
    // 2, output channel 1 at block row 0, block column 1 reads input channel 1*4 + 0*2 + 1 = 5 in
    // CRD, and 0*4 + 1*2 + 1 = 3 in DCR.
    if (crd) {
      view = {n, c / (b * b), b, b, h, w};
      perm = {0, 1, 4, 2, 5, 3};
    } else {
      view = {n, b, b, c / (b * b), h, w};
      perm = {0, 3, 4, 1, 5, 2};
    }
  } else {
    if (h % b || w % b) throw ShapeError(node.Prefix() + "height and width do not divide by blocksize");
    out = {n, c * b * b, h / b, w / b};
    // The block row and column move in front of the channels, which undoes the DCR layout. With 3
    // channels and blocksize 2, channel 2 at block row 1, block column 0 goes to output channel
    // 1*6 + 0*3 + 2 = 8.
    view = {n, c, h / b, b, w / b, b};
    perm = {0, 3, 5, 1, 2, 4};
  }
  const std::vector<int64_t> vs = Strides(view);
  Shape permuted(6);
  std::vector<int64_t> strides(6);
  // Carries each view dimension's size and source stride to its new place together, so walking
  // permuted in order reads x in the order y is laid out.
  for (int d = 0; d < 6; ++d) {
    permuted[d] = view[perm[d]];
    strides[d] = vs[perm[d]];
  }
  Tensor y = node.NewOutput(0, x.dtype(), out);
  StridedCopy(node.host(), x.raw(), 0, strides, y.raw(), permuted, DTypeSize(x.dtype()));
  return {y};
}
std::vector<Tensor> DepthToSpaceNode(const NodeContext& node) { return SpaceDepthNode(node, true); }
std::vector<Tensor> SpaceToDepthNode(const NodeContext& node) { return SpaceDepthNode(node, false); }

// Sum and Mean of any number of float32 inputs, broadcast, added left to right.
std::vector<Tensor> SumMean(const NodeContext& node, bool mean) {
  if (node.inputCount() == 0) throw MalformedError(node.Prefix() + "needs at least one input");
  std::vector<const Shape*> shapes;
  for (size_t i = 0; i < node.inputCount(); ++i) {
    node.RequireType(i, {DType::F32});
    shapes.push_back(&node.Input(i).shape());
  }
  const Shape shape = BroadcastShape(shapes, node.Prefix());
  Tensor y = node.NewOutput(0, DType::F32, shape);
  if (y.size() == 0) return {y};
  std::vector<std::vector<int64_t>> strides;
  for (size_t i = 0; i < node.inputCount(); ++i) strides.push_back(BroadcastStrides(node.Input(i).shape(), shape));
  const BroadcastWalk walk(shape, strides);
  // The last dimension comes from walk.shape, not shape, because walk.strides is indexed by the
  // walk's own dimensions. The subtraction needs the walk to have at least one.
  const size_t last = walk.shape.size() - 1, count = node.inputCount();
  float* py = y.data<float>();
  const float divisor = static_cast<float>(count);
  node.host().ParallelFor(walk.count, kElementGrain, [&](int64_t begin, int64_t end) {
    // out follows the position in y. It starts at the slice's first element and grows by the
    // length of each run, so it relies on runs arriving in order and without gaps.
    int64_t out = begin;
    walk.Range(begin, end, [&](const int64_t* o, int64_t n) {
      for (int64_t e = 0; e < n; ++e) {
        float s = node.Input(0).data<float>()[o[0] + e * walk.strides[0][last]];
        // Keep the order of the inputs: float addition depends on it. 1e8, -1e8 and 1 sum to 1,
        // but 1, 1e8 and -1e8 sum to 0, as 1 is lost next to 1e8.
        for (size_t k = 1; k < count; ++k) s += node.Input(k).data<float>()[o[k] + e * walk.strides[k][last]];
        py[out + e] = mean ? s / divisor : s;
      }
      out += n;
    });
  });
  return {y};
}
std::vector<Tensor> SumNode(const NodeContext& node) { return SumMean(node, false); }
std::vector<Tensor> MeanNode(const NodeContext& node) { return SumMean(node, true); }

// PRelu: x < 0 ? slope * x : x, the slope broadcast to x.
std::vector<Tensor> PReluNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32});
  const Tensor& x = node.Input(0);
  const Tensor& slope = node.Input(1);
  const Shape shape = BroadcastShape({&x.shape(), &slope.shape()}, node.Prefix());
  // Broadcasting works both ways, so a slope larger than x would enlarge the result. For x of
  // shape {1,3,4,4}, a slope of {3,1,1} passes and one of {2,3,4,4} throws.
  if (shape != x.shape())
    throw ShapeError(node.Prefix() + "slope of shape " + ShapeString(slope.shape()) + " does not broadcast to " +
                     ShapeString(x.shape()));
  Tensor y = node.NewOutput(0, DType::F32, shape);
  if (y.size() == 0) return {y};
  ForEachBroadcastRun<float, float, float>(
      node.host(), x, slope, y, [](const float* rx, int64_t sx, const float* rs, int64_t ss, float* ry, int64_t n) {
        for (int64_t e = 0; e < n; ++e) {
          const float v = rx[e * sx];
          // NaN and -0.0 are not below 0, so both pass through unchanged.
          ry[e] = v < 0 ? rs[e * ss] * v : v;
        }
      });
  return {y};
}

// The expression is pasted into a lambda whose parameter is named x, so it has to be written in
// terms of x.
#define JK_FLOAT_FUNCTION(Name, expr) \
  std::vector<Tensor> Name##Node(const NodeContext& node) { return FloatMapInDouble(node, [](double x) { return expr; }); }
// Inputs outside a function's domain do not throw: Asin of 2 and Acosh of 0.5 give NaN, and Atanh
// of 1 gives infinity.
JK_FLOAT_FUNCTION(Tan, std::tan(x))
JK_FLOAT_FUNCTION(Asin, std::asin(x))
JK_FLOAT_FUNCTION(Acos, std::acos(x))
JK_FLOAT_FUNCTION(Atan, std::atan(x))
JK_FLOAT_FUNCTION(Sinh, std::sinh(x))
JK_FLOAT_FUNCTION(Cosh, std::cosh(x))
JK_FLOAT_FUNCTION(Asinh, std::asinh(x))
JK_FLOAT_FUNCTION(Acosh, std::acosh(x))
JK_FLOAT_FUNCTION(Atanh, std::atanh(x))
#undef JK_FLOAT_FUNCTION

std::vector<Tensor> ShrinkNode(const NodeContext& node) {
  // An x exactly at lambd or -lambd gives 0, and so does NaN, which fails both comparisons. With
  // lambd 0.5 and bias 0.25, -1 gives -0.75 and 1 gives 0.75.
  const double bias = node.Float("bias", 0.0f), lambd = node.Float("lambd", 0.5f);
  return FloatMapInDouble(node, [=](double x) { return x < -lambd ? x + bias : (x > lambd ? x - bias : 0.0); });
}

// Cannot go through FloatMap, whose output is float32; here the output is bool, stored as one byte
// of 0 or 1.
std::vector<Tensor> IsNaNNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  const Tensor& x = node.Input(0);
  Tensor y = node.NewOutput(0, DType::Bool, x.shape());
  for (int64_t i = 0; i < x.size(); ++i) y.data<uint8_t>()[i] = std::isnan(x.data<float>()[i]);
  return {y};
}

// The two attributes select which sign of infinity counts, both by default. With both at 0 the
// output is all false.
std::vector<Tensor> IsInfNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  const Tensor& x = node.Input(0);
  const bool positive = node.Int("detect_positive", 1) != 0, negative = node.Int("detect_negative", 1) != 0;
  Tensor y = node.NewOutput(0, DType::Bool, x.shape());
  for (int64_t i = 0; i < x.size(); ++i) {
    const float v = x.data<float>()[i];
    y.data<uint8_t>()[i] = std::isinf(v) && ((v > 0 && positive) || (v < 0 && negative));
  }
  return {y};
}

// The functions above have internal linkage, so this table is what makes them reachable by
// operator name. The rows marked InPlace give an output of input 0's type and shape and read
// element i of it before writing element i. IsNaN and IsInf turn float32 into bool and are not
// marked.
const OpEntry kIndexOps[] = {
    {"GatherElements", GatherElementsNode, {{"axis"}}, 11},
    {"Tile", TileNode, {}, 6},
    {"Trilu", TriluNode, {{"upper"}}, 14},
    {"EyeLike", EyeLikeNode, {{"dtype"}, {"k"}}, 9},
    {"DepthToSpace", DepthToSpaceNode, {{"blocksize"}, {"mode", 11}}},
    {"SpaceToDepth", SpaceToDepthNode, {{"blocksize"}}},
    {"Sum", SumNode, {{"consumed_inputs", 1, 6}}},
    {"Mean", MeanNode, {{"consumed_inputs", 1, 6}}},
    {"PRelu", PReluNode, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Tan", TanNode, {}, 7, OpTraits::InPlace},
    {"Asin", AsinNode, {}, 7, OpTraits::InPlace},
    {"Acos", AcosNode, {}, 7, OpTraits::InPlace},
    {"Atan", AtanNode, {}, 7, OpTraits::InPlace},
    {"Sinh", SinhNode, {}, 9, OpTraits::InPlace},
    {"Cosh", CoshNode, {}, 9, OpTraits::InPlace},
    {"Asinh", AsinhNode, {}, 9, OpTraits::InPlace},
    {"Acosh", AcoshNode, {}, 9, OpTraits::InPlace},
    {"Atanh", AtanhNode, {}, 9, OpTraits::InPlace},
    {"Shrink", ShrinkNode, {{"bias"}, {"lambd"}}, 9, OpTraits::InPlace},
    {"IsNaN", IsNaNNode, {}, 9},
    {"IsInf", IsInfNode, {{"detect_positive"}, {"detect_negative"}}, 10},
};
JK_MODEL_OPS(kIndexOps);

}  // namespace
}  // namespace jkhost::model
