// More ONNX elementwise operators on the host's pool, with broadcasting:
// comparisons (Equal, Greater, Less, ...), logic (And, Or, Xor, Not), Where,
// Pow, Mod, and float functions without a lane form here (Erf, Sin, Cos,
// Elu, Softplus, Softsign, Round, Sign, ...), plus Range.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "broadcast.h"
#include "float_map.h"
#include "jkhost/errors.h"
#include "jkhost/model/op_table.h"
#include "jkhost/model/tensor_proto.h"

namespace jkhost::model {
namespace {

// y[i] = f(a[ia], b[ib]) over the broadcast of a and b.
template <typename TA, typename TB, typename TY, typename F>
void Map2(Host& host, const Tensor& a, const Tensor& b, Tensor& y, F f) {
  // The template types must match the tensors' data types, and y must already have the broadcast
  // shape; neither is checked here. sa and sb are the steps through a and b within a run, while y
  // is written without gaps.
  ForEachBroadcastRun<TA, TB, TY>(host, a, b, y,
                                  [&](const TA* ra, int64_t sa, const TB* rb, int64_t sb, TY* ry, int64_t n) {
                                    for (int64_t i = 0; i < n; ++i) ry[i] = f(ra[i * sa], rb[i * sb]);
                                  });
}

// ---------------------------------------------------------------------------
// Comparisons: float32, int32, int64 (and bool for Equal) in, bool out.

enum class Compare { Equal, Greater, Less, GreaterOrEqual, LessOrEqual };

// The switch sits outside the element loop, so each comparison gets a loop of its own with no
// branch on c per element. All five are spelled out because none is the negation of another: with
// a NaN operand, both x < z and x >= z are false.
template <typename T>
void CompareTyped(Host& host, Compare c, const Tensor& a, const Tensor& b, Tensor& y) {
  switch (c) {
    case Compare::Equal: Map2<T, T, uint8_t>(host, a, b, y, [](T x, T z) -> uint8_t { return x == z; }); break;
    case Compare::Greater: Map2<T, T, uint8_t>(host, a, b, y, [](T x, T z) -> uint8_t { return x > z; }); break;
    case Compare::Less: Map2<T, T, uint8_t>(host, a, b, y, [](T x, T z) -> uint8_t { return x < z; }); break;
    case Compare::GreaterOrEqual: Map2<T, T, uint8_t>(host, a, b, y, [](T x, T z) -> uint8_t { return x >= z; }); break;
    case Compare::LessOrEqual: Map2<T, T, uint8_t>(host, a, b, y, [](T x, T z) -> uint8_t { return x <= z; }); break;
  }
}

// The comparison is a template argument so that each operator has a plain function of its own to
// put in the table.
template <Compare C>
std::vector<Tensor> CompareNode(const NodeContext& node) {
  const Tensor& a = node.Input(0);
  const Tensor& b = node.Input(1);
  // Bool has equality but no order here, so only Equal lets it in.
  if (C == Compare::Equal) {
    node.RequireType(0, {DType::F32, DType::I32, DType::I64, DType::Bool, DType::U8});
  } else {
    node.RequireType(0, {DType::F32, DType::I32, DType::I64, DType::U8});
  }
  // Types are not promoted: int32 against int64 throws. This equality also extends the type check
  // on input 0 to input 1, and it lets one template type serve both in the switch below.
  if (a.dtype() != b.dtype())
    throw ShapeError(node.Prefix() + "inputs of data types " + DTypeName(a.dtype()) + " and " + DTypeName(b.dtype()));
  Tensor y = node.NewOutput(0, DType::Bool, BroadcastShape({&a.shape(), &b.shape()}, node.Prefix()));
  if (y.size() == 0) return {y};
  // Needs no default, because the type checks above admit only these cases. U8 and Bool are both
  // compared as single bytes.
  switch (a.dtype()) {
    case DType::F32: CompareTyped<float>(node.host(), C, a, b, y); break;
    case DType::I32: CompareTyped<int32_t>(node.host(), C, a, b, y); break;
    case DType::I64: CompareTyped<int64_t>(node.host(), C, a, b, y); break;
    case DType::U8:
    case DType::Bool: CompareTyped<uint8_t>(node.host(), C, a, b, y); break;
  }
  return {y};
}

// ---------------------------------------------------------------------------
// Logic on bool.

template <typename F>
std::vector<Tensor> LogicNode(const NodeContext& node, F f) {
  // Shared by And, Or and Xor. f receives the raw bytes of both operands and must return 0 or 1.
  node.RequireType(0, {DType::Bool});
  node.RequireType(1, {DType::Bool});
  const Tensor& a = node.Input(0);
  const Tensor& b = node.Input(1);
  Tensor y = node.NewOutput(0, DType::Bool, BroadcastShape({&a.shape(), &b.shape()}, node.Prefix()));
  if (y.size()) Map2<uint8_t, uint8_t, uint8_t>(node.host(), a, b, y, f);
  return {y};
}

// Each byte is reduced to 0 or 1 before the bitwise operator. On raw bytes, 2 & 1 would be 0
// though both operands are true.
std::vector<Tensor> AndNode(const NodeContext& node) {
  return LogicNode(node, [](uint8_t x, uint8_t z) -> uint8_t { return (x != 0) & (z != 0); });
}
std::vector<Tensor> OrNode(const NodeContext& node) {
  return LogicNode(node, [](uint8_t x, uint8_t z) -> uint8_t { return (x != 0) | (z != 0); });
}
// The reduction matters here as well: raw bytes 2 and 1 are both true, but 2 ^ 1 is 3 and would
// read as true.
std::vector<Tensor> XorNode(const NodeContext& node) {
  return LogicNode(node, [](uint8_t x, uint8_t z) -> uint8_t { return (x != 0) ^ (z != 0); });
}

// Has a single input and thus nothing to broadcast, so it splits the flat element range directly
// instead of going through LogicNode.
std::vector<Tensor> NotNode(const NodeContext& node) {
  node.RequireType(0, {DType::Bool});
  const Tensor& x = node.Input(0);
  Tensor y = node.NewOutput(0, DType::Bool, x.shape());
  const uint8_t* p = x.data<uint8_t>();
  uint8_t* q = y.data<uint8_t>();
  node.host().ParallelFor(x.size(), kElementGrain, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) q[i] = p[i] == 0;
  });
  return {y};
}

// ---------------------------------------------------------------------------
// Where: condition ? X : Y, all three broadcast.

template <typename T>
void WhereTyped(Host& host, const Tensor& c, const Tensor& x, const Tensor& z, Tensor& y) {
  // The order of this list fixes the numbering below: entry 0 is the condition, 1 is X and 2 is Y,
  // both in walk.strides and in the offsets o.
  const BroadcastWalk walk(y.shape(), {BroadcastStrides(c.shape(), y.shape()), BroadcastStrides(x.shape(), y.shape()),
                                       BroadcastStrides(z.shape(), y.shape())});
  const uint8_t* pc = c.data<uint8_t>();
  const T* px = x.data<T>();
  const T* pz = z.data<T>();
  T* py = y.data<T>();
  // Strides are looked up for the walk's last dimension, along which the runs go. They are the
  // same for each run, so they are read once, outside the loop.
  const size_t last = walk.shape.size() - 1;
  const int64_t sc = walk.strides[0][last], sx = walk.strides[1][last], sz = walk.strides[2][last];
  host.ParallelFor(walk.count, kElementGrain, [&](int64_t begin, int64_t end) {
    int64_t out = begin;
    walk.Range(begin, end, [&](const int64_t* o, int64_t n) {
      // o holds where the run starts in each input, and out where it starts in y. Both branches
      // read with their own stride, so X and Y may be broadcast differently.
      for (int64_t i = 0; i < n; ++i) py[out + i] = pc[o[0] + i * sc] ? px[o[1] + i * sx] : pz[o[2] + i * sz];
      out += n;
    });
  });
}

// The condition must be bool, while X and Y may differ in shape but not in data type. An empty
// result returns before the walk is built.
std::vector<Tensor> WhereNode(const NodeContext& node) {
  node.RequireType(0, {DType::Bool});
  const Tensor& c = node.Input(0);
  const Tensor& x = node.Input(1);
  const Tensor& z = node.Input(2);
  if (x.dtype() != z.dtype())
    throw ShapeError(node.Prefix() + "X and Y of data types " + DTypeName(x.dtype()) + " and " + DTypeName(z.dtype()));
  Tensor y = node.NewOutput(0, x.dtype(), BroadcastShape({&c.shape(), &x.shape(), &z.shape()}, node.Prefix()));
  if (y.size() == 0) return {y};
  // Elements are only moved, not computed with, so the choice goes by size: float32 and int32
  // share the uint32_t version, and a NaN keeps its bits.
  switch (DTypeSize(x.dtype())) {
    case 1: WhereTyped<uint8_t>(node.host(), c, x, z, y); break;
    case 4: WhereTyped<uint32_t>(node.host(), c, x, z, y); break;
    case 8: WhereTyped<uint64_t>(node.host(), c, x, z, y); break;
  }
  return {y};
}

// ---------------------------------------------------------------------------
// Pow and Mod.

template <typename TB>
void PowTyped(Host& host, const Tensor& a, const Tensor& b, Tensor& y) {
  // The result is float32 whatever the type of the exponent. A negative base is fine with a whole
  // exponent, (-2)^3 = -8, but gives NaN with a fractional one such as 0.5.
  Map2<float, TB, float>(host, a, b, y, [](float x, TB e) { return static_cast<float>(std::pow(x, static_cast<float>(e))); });
}

// Unlike the comparisons, the two inputs may differ in type: the base is float32 and the switch
// below picks the template by the exponent's type alone.
std::vector<Tensor> PowNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32, DType::I32, DType::I64});
  const Tensor& a = node.Input(0);
  const Tensor& b = node.Input(1);
  Tensor y = node.NewOutput(0, DType::F32, BroadcastShape({&a.shape(), &b.shape()}, node.Prefix()));
  if (y.size() == 0) return {y};
  switch (b.dtype()) {
    case DType::F32: PowTyped<float>(node.host(), a, b, y); break;
    case DType::I32: PowTyped<int32_t>(node.host(), a, b, y); break;
    case DType::I64: PowTyped<int64_t>(node.host(), a, b, y); break;
    default: break;
  }
  return {y};
}

// C++ % takes the sign of the dividend, which is what fmod asks for: -7 and 3 give -1. Without
// fmod the divisor is added when the signs differ, so -7 and 3 give 2, and 7 and -3 give -2. The
// sum cannot overflow, since r and z then have opposite signs. z must be neither 0 nor -1 here.
template <typename T>
T IntegerMod(T x, T z, bool fmod) {
  T r = x % z;
  if (!fmod && r != 0 && ((r < 0) != (z < 0))) r += z;  // the sign of the divisor
  return r;
}

std::vector<Tensor> ModNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32, DType::I64});
  const Tensor& a = node.Input(0);
  const Tensor& b = node.Input(1);
  if (a.dtype() != b.dtype()) throw ShapeError(node.Prefix() + "inputs of different data types");
  const bool fmod = node.Int("fmod", 0) != 0;
  if (a.dtype() == DType::F32 && !fmod) throw ShapeError(node.Prefix() + "float inputs need fmod = 1");
  Tensor y = node.NewOutput(0, a.dtype(), BroadcastShape({&a.shape(), &b.shape()}, node.Prefix()));
  if (y.size() == 0) return {y};
  // The argument's value is unused; its type picks how b is read. The whole divisor is scanned up
  // front, because an integer % 0 inside the loop would be undefined behaviour.
  auto zeroIn = [&](auto tag) {
    using T = decltype(tag);
    const T* p = b.data<T>();
    for (int64_t i = 0; i < b.size(); ++i)
      if (p[i] == 0) return true;
    return false;
  };
  switch (a.dtype()) {
    case DType::F32:
      // Float needs no scan for zeros: std::fmod by 0 gives NaN. Its result has the sign of the
      // dividend, so -7.5 and 2 give -1.5.
      Map2<float, float, float>(node.host(), a, b, y, [](float x, float z) { return std::fmod(x, z); });
      break;
    case DType::I32:
      if (zeroIn(int32_t{})) throw ShapeError(node.Prefix() + "integer modulus by zero");
      // Any integer modulo -1 is 0, but computing it with % is undefined for the smallest value,
      // whose quotient does not fit the type. The case is therefore answered before IntegerMod.
      Map2<int32_t, int32_t, int32_t>(node.host(), a, b, y,
                                      [fmod](int32_t x, int32_t z) { return z == -1 ? 0 : IntegerMod(x, z, fmod); });
      break;
    case DType::I64:
      if (zeroIn(int64_t{})) throw ShapeError(node.Prefix() + "integer modulus by zero");
      // The same two guards as for int32, with the smallest int64 as the value that % -1 cannot
      // handle.
      Map2<int64_t, int64_t, int64_t>(node.host(), a, b, y,
                                      [fmod](int64_t x, int64_t z) { return z == -1 ? 0 : IntegerMod(x, z, fmod); });
      break;
    default: break;
  }
  return {y};
}

// ---------------------------------------------------------------------------
// Float functions, element by element.


std::vector<Tensor> ErfNode(const NodeContext& node) {
  return FloatMapInDouble(node, [](double x) { return std::erf(x); });
}
std::vector<Tensor> SinNode(const NodeContext& node) {
  return FloatMapInDouble(node, [](double x) { return std::sin(x); });
}
std::vector<Tensor> CosNode(const NodeContext& node) {
  return FloatMapInDouble(node, [](double x) { return std::cos(x); });
}
// log1p keeps the result for very negative x: at -50, 1 + exp(x) would round to 1 even in double,
// and its logarithm to 0.
std::vector<Tensor> SoftplusNode(const NodeContext& node) {
  return FloatMapInDouble(node, [](double x) { return std::log1p(std::exp(x)); });
}
// The divisor is at least 1, so it cannot be zero. An x of -3 gives -3 / 4 = -0.75.
std::vector<Tensor> SoftsignNode(const NodeContext& node) {
  return FloatMapInDouble(node, [](double x) { return x / (1.0 + std::fabs(x)); });
}
std::vector<Tensor> RoundNode(const NodeContext& node) {
  // Halves to even, as ONNX rounds: nearbyint in the default rounding mode.
  return FloatMap(node, [](float x) { return std::nearbyint(x); });
}
// NaN fails all three comparisons and is returned as it came. -0.0 equals 0 and comes out as +0.0.
std::vector<Tensor> SignNode(const NodeContext& node) {
  return FloatMap(node, [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : (x == 0 ? 0.0f : x)); });
}
// expm1 keeps the digits that exp(x) - 1 would cancel for x close to 0. Values that are not below
// 0, NaN among them, are returned untouched.
std::vector<Tensor> EluNode(const NodeContext& node) {
  const double alpha = node.Float("alpha", 1.0f);
  return FloatMap(node, [alpha](float x) { return x < 0 ? static_cast<float>(alpha * std::expm1(static_cast<double>(x))) : x; });
}
// The scale gamma applies on both sides of 0, unlike Elu's alpha. With the defaults, 1 gives about
// 1.0507 and -1 about -1.1113. The product is formed in double and rounded once at the end.
std::vector<Tensor> SeluNode(const NodeContext& node) {
  const double alpha = node.Float("alpha", 1.67326319217681884765625f);
  const double gamma = node.Float("gamma", 1.05070102214813232421875f);
  return FloatMap(node, [=](float x) {
    return static_cast<float>(x <= 0 ? gamma * alpha * std::expm1(static_cast<double>(x)) : gamma * x);
  });
}
// The comparison is strict, so an x equal to alpha gives 0, as does NaN.
std::vector<Tensor> ThresholdedReluNode(const NodeContext& node) {
  const float alpha = node.Float("alpha", 1.0f);
  return FloatMap(node, [alpha](float x) { return x > alpha ? x : 0.0f; });
}

// ---------------------------------------------------------------------------
// Range and CastLike.

template <typename T>
std::vector<Tensor> RangeTyped(const NodeContext& node, DType dtype) {
  // Accepts any shape that holds exactly one element. T must match the inputs' data type, which
  // RangeNode has checked for all three.
  auto scalar = [&](size_t k) {
    const Tensor& t = node.Input(k);
    if (t.size() != 1) throw ShapeError(node.Prefix() + "start, limit and delta must be scalars");
    return t.data<T>()[0];
  };
  const T start = scalar(0), limit = scalar(1), delta = scalar(2);
  if (delta == 0) throw ShapeError(node.Prefix() + "a delta of 0");
  // The limit itself is left out. Start 10, limit 4 and delta -2 give ceil(-6 / -2) = 3 elements:
  // 10, 8, 6. Working in double keeps the division fractional for integer types, so 0 to 5 by 2
  // gives ceil(2.5) = 3.
  const double n = std::ceil((static_cast<double>(limit) - static_cast<double>(start)) / static_cast<double>(delta));
  // Written as a negation so that NaN, from a NaN input for instance, is refused too. It has to
  // precede the cast below, which is undefined for a double outside int64_t.
  if (!(n < 1e12)) throw ShapeError(node.Prefix() + "too many elements");
  // A delta that points away from the limit makes n negative, which gives an empty output and not
  // an error.
  const int64_t count = n > 0 ? static_cast<int64_t>(n) : 0;
  Tensor y = node.NewOutput(0, dtype, {count});
  // Each element is computed from start and not from the one before, so float rounding errors do
  // not build up along the range.
  for (int64_t i = 0; i < count; ++i) y.data<T>()[i] = static_cast<T>(start + static_cast<T>(i) * delta);
  return {y};
}

// The three inputs must share one type, since RangeTyped reads them all as T. The default case
// below can only be int64, after the type check.
std::vector<Tensor> RangeNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32, DType::I64});
  const DType d = node.Input(0).dtype();
  if (node.Input(1).dtype() != d || node.Input(2).dtype() != d)
    throw ShapeError(node.Prefix() + "start, limit and delta of different data types");
  switch (d) {
    case DType::F32: return RangeTyped<float>(node, d);
    case DType::I32: return RangeTyped<int32_t>(node, d);
    default: return RangeTyped<int64_t>(node, d);
  }
}

// Rows marked InPlace are those with one tensor input, whose output has its type and shape. The
// broadcasting operators are not marked: their output can be larger than input 0, and for
// comparisons it also has another type.
const OpEntry kLogicOps[] = {
    {"Equal", CompareNode<Compare::Equal>, {}, 1, OpTraits::None},
    {"Greater", CompareNode<Compare::Greater>, {}, 1, OpTraits::None},
    {"Less", CompareNode<Compare::Less>, {}, 1, OpTraits::None},
    {"GreaterOrEqual", CompareNode<Compare::GreaterOrEqual>, {}, 12, OpTraits::None},
    {"LessOrEqual", CompareNode<Compare::LessOrEqual>, {}, 12, OpTraits::None},
    {"And", AndNode, {}, 1, OpTraits::None},
    {"Or", OrNode, {}, 1, OpTraits::None},
    {"Xor", XorNode, {}, 1, OpTraits::None},
    {"Not", NotNode, {}, 1, OpTraits::InPlace},
    {"Where", WhereNode, {}, 9, OpTraits::None},
    {"Pow", PowNode, {}, 1, OpTraits::None},
    {"Mod", ModNode, {{"fmod"}}, 10, OpTraits::None},
    {"Erf", ErfNode, {}, 9, OpTraits::InPlace},
    {"Sin", SinNode, {}, 7, OpTraits::InPlace},
    {"Cos", CosNode, {}, 7, OpTraits::InPlace},
    {"Softplus", SoftplusNode, {}, 1, OpTraits::InPlace},
    {"Softsign", SoftsignNode, {}, 1, OpTraits::InPlace},
    {"Round", RoundNode, {}, 11, OpTraits::InPlace},
    {"Sign", SignNode, {}, 9, OpTraits::InPlace},
    {"Elu", EluNode, {{"alpha"}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Selu", SeluNode, {{"alpha"}, {"gamma"}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"ThresholdedRelu", ThresholdedReluNode, {{"alpha"}}, 10, OpTraits::InPlace},
    {"Range", RangeNode, {}, 11, OpTraits::None},
};
JK_MODEL_OPS(kLogicOps);

}  // namespace
}  // namespace jkhost::model
