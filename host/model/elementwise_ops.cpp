// ONNX elementwise operators on the host's pool: the arithmetic with
// broadcasting (Add, Sub, Mul, Div, Max, Min, ...) and the activations
// (Relu, LeakyRelu, Sigmoid, Tanh, Clip, HardSigmoid, HardSwish, ...).
// float32 runs 8 lanes at a time; the lane and scalar forms of every
// operation give the same bits, so the split over workers changes nothing.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "broadcast.h"
#include "jkhost/errors.h"
#include "jkhost/model/op_table.h"
#include "math/math.h"

namespace jkhost::model {

// ---------------------------------------------------------------------------
// Broadcasting.

std::vector<int64_t> Strides(const Shape& shape) {
  // Builds the strides from the last dimension backwards, each one being the stride after it times
  // that dimension's size: {2, 3, 4} gives {12, 4, 1}. Rank 0 gives an empty vector and rank 1
  // gives {1}, since the loop test fails at once for both.
  std::vector<int64_t> s(shape.size(), 1);
  for (size_t d = shape.size(); d-- > 1;) s[d - 1] = s[d] * shape[d];
  return s;
}

// Dimensions are aligned at the right and worked out one output position at a time: {3, 1} with
// {2, 1, 4} gives rank 3 and {2, 3, 4}. With no shapes, or rank 0 shapes alone, the result is the
// empty shape of a scalar.
Shape BroadcastShape(const std::vector<const Shape*>& shapes, const std::string& what) {
  size_t rank = 0;
  for (const Shape* s : shapes) rank = std::max(rank, s->size());
  Shape out(rank, 1);
  for (size_t d = 0; d < rank; ++d) {
    bool zero = false;
    for (const Shape* s : shapes) {
      // A shape shorter than the result has no dimension at this position and counts as 1 there,
      // so it neither sets nor contradicts the size.
      if (d + s->size() < rank) continue;
      const int64_t dim = (*s)[d + s->size() - rank];
      if (dim == 1) continue;
      if (dim == 0) zero = true;
      // out[d] stays 1 until some shape brings another size; from then on every size other than 1
      // must equal it. A 0 follows the same rule: beside a 1 it gives 0, beside a 3 it is refused.
      if (out[d] != 1 && out[d] != dim) {
        std::string list;
        for (const Shape* t : shapes) list += (list.empty() ? "" : " and ") + ShapeString(*t);
        throw ShapeError(what + "shapes " + list + " do not broadcast");
      }
      out[d] = dim;
    }
    if (zero) out[d] = 0;
  }
  return out;
}

// Needs shape to have no more dimensions than out, because the offset o is unsigned. Leading
// dimensions that shape lacks keep stride 0, so its elements repeat along them: {3, 1} read as {2,
// 3, 4} gives {0, 1, 0}.
std::vector<int64_t> BroadcastStrides(const Shape& shape, const Shape& out) {
  std::vector<int64_t> own = Strides(shape), s(out.size(), 0);
  for (size_t d = 0; d < shape.size(); ++d) {
    const size_t o = d + out.size() - shape.size();
    // Where both sizes are 1 the shape's own stride stays; it has no effect, as the index there is
    // always 0 and BroadcastWalk drops such dimensions.
    s[o] = shape[d] == 1 && out[o] != 1 ? 0 : own[d];
  }
  return s;
}

// Fewer and longer runs reach the inner loop after merging. For out {2, 3, 4} with operand strides
// {12, 4, 1} and {0, 0, 1}, the first two dimensions join (12 = 4 * 3 and 0 = 0 * 3), while the
// last cannot, since 0 differs from 1 * 4. The result is shape {6, 4} with strides {4, 1} and {0,
// 1}.
BroadcastWalk::BroadcastWalk(const Shape& out, const std::vector<std::vector<int64_t>>& operandStrides) {
  count = ElementCount(out);
  // Dimensions of size 1 go; neighbours that every operand walks as one go together.
  std::vector<size_t> dims;
  for (size_t d = 0; d < out.size(); ++d)
    if (out[d] != 1) dims.push_back(d);
  strides.assign(operandStrides.size(), {});
  for (size_t d : dims) {
    // The first dimension kept has no neighbour to join, and the strides are still empty then, so
    // back() must not be reached for it.
    bool merge = !shape.empty();
    // A step along the outer dimension must equal a full pass over this one in every operand; a
    // single operand that disagrees keeps the dimensions apart, because all operands share one
    // merged shape.
    for (size_t o = 0; merge && o < operandStrides.size(); ++o)
      merge = strides[o].back() == operandStrides[o][d] * out[d];
    if (merge) {
      shape.back() *= out[d];
      // The joined dimension steps by the inner stride, since the old outer stride is now covered
      // by walking past the inner size.
      for (size_t o = 0; o < operandStrides.size(); ++o) strides[o].back() = operandStrides[o][d];
    } else {
      shape.push_back(out[d]);
      for (size_t o = 0; o < operandStrides.size(); ++o) strides[o].push_back(operandStrides[o][d]);
    }
  }
  // Scalars and shapes made up of 1s leave nothing after the filter. Range and ForEachBroadcastRun
  // both read the last dimension, so one of size 1 is put in; stride 0 is enough for its single
  // element.
  if (shape.empty()) {
    shape.push_back(1);
    for (auto& s : strides) s.push_back(0);
  }
}

namespace {

// ---------------------------------------------------------------------------
// Binary operations: the scalar form and, for float32, the lane form.

struct AddF {
  // S is a template because the int32 and int64 tensors go through it too; V serves float32 alone,
  // and BinaryRun uses S for the float elements left over after the lanes.
  template <typename T> static T S(T a, T b) { return a + b; }
  static __m256 V(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
};
struct SubF {
  template <typename T> static T S(T a, T b) { return a - b; }
  static __m256 V(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
};
struct MulF {
  template <typename T> static T S(T a, T b) { return a * b; }
  static __m256 V(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
};
struct DivF {
  // On integers this truncates toward zero and must not meet a zero divisor, which DivNode rules
  // out beforehand. On floats a zero divisor gives an infinity or a NaN.
  template <typename T> static T S(T a, T b) { return a / b; }
  static __m256 V(__m256 a, __m256 b) { return _mm256_div_ps(a, b); }
};
// Max and Min propagate a NaN of either operand, as ONNX's reference does.
struct MaxF {
  template <typename T> static T S(T a, T b) {
    // a != a holds for a NaN alone, and the sum of a NaN and anything is a NaN, so the result is
    // one whichever operand held it. Integers skip the test at compile time.
    if constexpr (std::is_floating_point_v<T>) {
      if (a != a || b != b) return a + b;
    }
    return a > b ? a : b;
  }
  static __m256 V(__m256 a, __m256 b) {
    __m256 m = _mm256_max_ps(b, a);  // a > b ? a : b
    // The lane maximum yields its second operand when a lane is unordered, which would lose a NaN
    // held in b. Those lanes are therefore replaced by a + b, as in the scalar form.
    __m256 nan = _mm256_cmp_ps(a, b, _CMP_UNORD_Q);
    return _mm256_blendv_ps(m, _mm256_add_ps(a, b), nan);
  }
};
struct MinF {
  template <typename T> static T S(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      if (a != a || b != b) return a + b;
    }
    return a < b ? a : b;
  }
  static __m256 V(__m256 a, __m256 b) {
    __m256 m = _mm256_min_ps(b, a);  // a < b ? a : b
    // The same repair as in MaxF: the lane minimum alone would lose a NaN that sits in b.
    __m256 nan = _mm256_cmp_ps(a, b, _CMP_UNORD_Q);
    return _mm256_blendv_ps(m, _mm256_add_ps(a, b), nan);
  }
};

template <typename Op, typename T>
void BinaryRun(const T* a, int64_t sa, const T* b, int64_t sb, T* y, int64_t n) {
  // i runs on from the lane loop into the scalar loop: with n = 19 the lanes cover 0 to 15 and the
  // scalar form 16 to 18. Two operands that both have stride 0 take the scalar loop from the
  // start.
  int64_t i = 0;
  if constexpr (std::is_same_v<T, float>) {
    if (sa == 1 && sb == 1) {
      // Both operands are loaded before the store at the same positions, so y may be the very
      // buffer of a or b here. VariadicNode relies on this when it folds into its own output.
      for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, Op::V(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    } else if (sa == 0 && sb == 1) {
      const __m256 va = _mm256_set1_ps(*a);
      for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, Op::V(va, _mm256_loadu_ps(b + i)));
    } else if (sa == 1 && sb == 0) {
      const __m256 vb = _mm256_set1_ps(*b);
      for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, Op::V(_mm256_loadu_ps(a + i), vb));
    }
  }
  // With a stride of 0 the index stays 0 and the one broadcast element is used for the whole run.
  for (; i < n; ++i) y[i] = Op::template S<T>(a[i * sa], b[i * sb]);
}

// y = y < lo ? lo : y, keeping a NaN: a ReLU fused into the operation before it.
void ClampBelow(float* y, int64_t n, float lo) {
  int64_t i = 0;
  const __m256 vlo = _mm256_set1_ps(lo);
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(y + i);
    // The ordered comparison is false for a NaN, so the blend leaves such a lane as it was; a lane
    // maximum with lo could replace it, depending on the operand order.
    _mm256_storeu_ps(y + i, _mm256_blendv_ps(v, vlo, _mm256_cmp_ps(v, vlo, _CMP_LT_OQ)));
  }
  for (; i < n; ++i) y[i] = y[i] < lo ? lo : y[i];
}

template <typename Op, typename T>
void Binary(Host& host, const Tensor& a, const Tensor& b, Tensor& y, std::optional<float> lowerClamp = std::nullopt) {
  // The clamp follows each run directly, on the worker that has just written those elements, so no
  // second parallel pass over y is needed.
  ForEachBroadcastRun<T, T, T>(host, a, b, y, [&](const T* ra, int64_t sa, const T* rb, int64_t sb, T* ry, int64_t n) {
    BinaryRun<Op, T>(ra, sa, rb, sb, ry, n);
    if constexpr (std::is_same_v<T, float>) {
      if (lowerClamp) ClampBelow(ry, n, *lowerClamp);
    }
  }, kElementwiseGrain);
}

template <typename Op>
std::vector<Tensor> BinaryNode(const NodeContext& node) {
  const Tensor& a = node.Input(0);
  const Tensor& b = node.Input(1);
  node.RequireType(0, {DType::F32, DType::I32, DType::I64});
  // Types are not promoted: the switch below reads both operands with the type of a, so b has to
  // match it.
  if (b.dtype() != a.dtype())
    throw ShapeError(node.Prefix() + "inputs of data types " + DTypeName(a.dtype()) + " and " + DTypeName(b.dtype()));
  if (node.opset() < 7 && node.Has("broadcast") && node.Int("broadcast", 0) != 0 && node.Has("axis"))
    throw UnsupportedError(node.Prefix() + "broadcasting with the axis attribute");
  // Before opset 7 broadcasting had to be asked for. Without it the shapes must be identical, so
  // {3} with {1, 3} is refused although BroadcastShape would accept the pair.
  if (node.opset() < 7 && node.Int("broadcast", 0) == 0 && a.shape() != b.shape())
    throw ShapeError(node.Prefix() + "shapes " + ShapeString(a.shape()) + " and " + ShapeString(b.shape()) +
                     " differ and broadcast is 0");
  Shape shape = BroadcastShape({&a.shape(), &b.shape()}, node.Prefix());
  Tensor y = node.NewOutput(0, a.dtype(), shape);
  // An empty output must not reach the walk: Range takes remainders by the merged dimensions, and
  // one of them would be 0.
  if (y.size() == 0) return {y};
  // The integer calls below pass no clamp, so without this check a fused ReLU would vanish
  // silently from an integer result.
  if (node.fusedLowerClamp() && a.dtype() != DType::F32)
    throw UnsupportedError(node.Prefix() + "a fused clamp on " + DTypeName(a.dtype()));
  switch (a.dtype()) {
    case DType::F32: Binary<Op, float>(node.host(), a, b, y, node.fusedLowerClamp()); break;
    case DType::I32: Binary<Op, int32_t>(node.host(), a, b, y); break;
    case DType::I64: Binary<Op, int64_t>(node.host(), a, b, y); break;
    default: break;
  }
  return {y};
}

template <typename T>
bool HasZero(const Tensor& t) {
  // Stops at the first zero; a divisor without one is read in full on the calling thread.
  const T* p = t.data<T>();
  for (int64_t i = 0; i < t.size(); ++i)
    if (p[i] == 0) return true;
  return false;
}

std::vector<Tensor> DivNode(const NodeContext& node) {
  const Tensor& b = node.Input(1);
  // The whole divisor is checked before any work starts, since an integer division by zero is
  // undefined behaviour in C++ and could end the process from inside a worker. Float divisors are
  // not scanned.
  if ((b.dtype() == DType::I32 && HasZero<int32_t>(b)) || (b.dtype() == DType::I64 && HasZero<int64_t>(b)))
    throw ShapeError(node.Prefix() + "integer division by zero");
  return BinaryNode<DivF>(node);
}

// Max and Min take any number of inputs, folded left to right.
template <typename Op>
std::vector<Tensor> VariadicNode(const NodeContext& node) {
  if (node.inputCount() == 0) throw MalformedError(node.Prefix() + "needs at least one input");
  node.RequireType(0, {DType::F32, DType::I32, DType::I64});
  std::vector<const Shape*> shapes;
  for (size_t i = 0; i < node.inputCount(); ++i) {
    // One type for all inputs lets the fold below choose its Binary instance from the output's
    // type.
    if (node.Input(i).dtype() != node.Input(0).dtype()) throw ShapeError(node.Prefix() + "inputs of different data types");
    shapes.push_back(&node.Input(i).shape());
  }
  Shape shape = BroadcastShape(shapes, node.Prefix());
  Tensor y = node.NewOutput(0, node.Input(0).dtype(), shape);
  if (y.size() == 0) return {y};
  // y = broadcast(x0), then y = op(y, xi)
  Tensor acc = y;
  {
    // After this copy acc has the full output shape, so later steps can use it as left operand and
    // destination at once. A single input is finished here. acc shares y's buffer, which is why
    // returning y gives the folded values.
    const Tensor& x = node.Input(0);
    std::vector<int64_t> s = BroadcastStrides(x.shape(), shape);
    StridedCopy(node.host(), x.raw(), 0, s, acc.raw(), shape, DTypeSize(x.dtype()));
  }
  // Max of [1, 5], [4] and [2, 9] goes from [1, 5] to [4, 5] and then to [4, 9].
  for (size_t i = 1; i < node.inputCount(); ++i) {
    switch (acc.dtype()) {
      case DType::F32: Binary<Op, float>(node.host(), acc, node.Input(i), acc); break;
      case DType::I32: Binary<Op, int32_t>(node.host(), acc, node.Input(i), acc); break;
      case DType::I64: Binary<Op, int64_t>(node.host(), acc, node.Input(i), acc); break;
      default: break;
    }
  }
  return {y};
}

// ---------------------------------------------------------------------------
// Unary float32 operations with their parameters.

struct UnaryParams {
  // Each operation reads just its own fields: LeakyRelu alpha, HardSigmoid and HardSwish alpha and
  // beta, Clip lo and hi. The rest stay 0.
  float alpha = 0;
  float beta = 0;
  float lo = 0;
  float hi = 0;
};

struct ReluU {
  // The test is x < 0 and not a maximum with 0, so a NaN and a negative zero pass through
  // unchanged; the lane form blends on the same comparison.
  static float S(float x, const UnaryParams&) { return x < 0.0f ? 0.0f : x; }
  static __m256 V(__m256 x, const UnaryParams&) {
    return _mm256_blendv_ps(x, _mm256_setzero_ps(), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  }
};
struct LeakyReluU {
  static float S(float x, const UnaryParams& p) { return x < 0.0f ? p.alpha * x : x; }
  static __m256 V(__m256 x, const UnaryParams& p) {
    // Every lane is scaled, and the blend then keeps the product where x is negative: with alpha
    // 0.01, -2 becomes -0.02 and 3 stays 3.
    __m256 scaled = _mm256_mul_ps(x, _mm256_set1_ps(p.alpha));
    return _mm256_blendv_ps(x, scaled, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  }
};
// Clip keeps a NaN.
struct ClipU {
  static float S(float x, const UnaryParams& p) {
    // The upper bound is applied last and so wins when the bounds cross: x = 4 with lo = 5 and hi
    // = 3 becomes 5, then 3.
    float t = x < p.lo ? p.lo : x;
    return t > p.hi ? p.hi : t;
  }
  static __m256 V(__m256 x, const UnaryParams& p) {
    const __m256 lo = _mm256_set1_ps(p.lo), hi = _mm256_set1_ps(p.hi);
    __m256 t = _mm256_blendv_ps(x, lo, _mm256_cmp_ps(x, lo, _CMP_LT_OQ));
    return _mm256_blendv_ps(t, hi, _mm256_cmp_ps(t, hi, _CMP_GT_OQ));
  }
};
// max(0, min(1, alpha * x + beta)), the product rounded before the sum.
struct HardSigmoidU {
  static float S(float x, const UnaryParams& p) {
    // With alpha 0.2 and beta 0.5, x = 1 gives 0.7, x = 3 gives 1.1 and is cut to 1, and x = -3
    // gives -0.1 and is raised to 0. A NaN fails both comparisons and is returned.
    float t = p.alpha * x + p.beta;
    return t > 1.0f ? 1.0f : (t < 0.0f ? 0.0f : t);
  }
  static __m256 V(__m256 x, const UnaryParams& p) {
    __m256 t = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(p.alpha), x), _mm256_set1_ps(p.beta));
    t = _mm256_blendv_ps(t, _mm256_set1_ps(1.0f), _mm256_cmp_ps(t, _mm256_set1_ps(1.0f), _CMP_GT_OQ));
    return _mm256_blendv_ps(t, _mm256_setzero_ps(), _mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_LT_OQ));
  }
};
struct HardSwishU {
  static float S(float x, const UnaryParams& p) { return x * HardSigmoidU::S(x, p); }
  static __m256 V(__m256 x, const UnaryParams& p) { return _mm256_mul_ps(x, HardSigmoidU::V(x, p)); }
};
// 1 / (1 + e^-x)
struct SigmoidU {
  static float S(float x, const UnaryParams&) { return 1.0f / (1.0f + jk::math::ExpF32(-x)); }
  static __m256 V(__m256 x, const UnaryParams&) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // For x = 0 this gives +0 where the scalar form's -x gives -0; e to the power of either is 1,
    // so the sigmoid is 0.5 in both.
    __m256 e = jk::math::ExpF32(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(one, _mm256_add_ps(one, e));
  }
};
struct TanhU {
  static float S(float x, const UnaryParams&) { return jk::math::TanhF32(x); }
  static __m256 V(__m256 x, const UnaryParams&) { return jk::math::TanhF32(x); }
};
struct ExpU {
  static float S(float x, const UnaryParams&) { return jk::math::ExpF32(x); }
  static __m256 V(__m256 x, const UnaryParams&) { return jk::math::ExpF32(x); }
};
struct LogU {
  static float S(float x, const UnaryParams&) { return jk::math::LogF32(x); }
  static __m256 V(__m256 x, const UnaryParams&) { return jk::math::LogF32(x); }
};
struct SqrtU {
  // Uses the SSE square root, which is correctly rounded like the lane instruction. A negative x
  // gives a NaN.
  static float S(float x, const UnaryParams&) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
  static __m256 V(__m256 x, const UnaryParams&) { return _mm256_sqrt_ps(x); }
};
struct NegU {
  static float S(float x, const UnaryParams&) { return -x; }
  // -0.0f has the sign bit alone set, so the xor flips the sign of zeros as well; 0 - x would turn
  // +0 into +0.
  static __m256 V(__m256 x, const UnaryParams&) { return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f)); }
};
struct AbsU {
  static float S(float x, const UnaryParams&) { return std::fabs(x); }
  // Clears the sign bit and leaves the others, the lane counterpart of fabs.
  static __m256 V(__m256 x, const UnaryParams&) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
};
struct ReciprocalU {
  static float S(float x, const UnaryParams&) { return 1.0f / x; }
  // A true division and not the approximate reciprocal instruction, whose results would differ
  // from the scalar form.
  static __m256 V(__m256 x, const UnaryParams&) { return _mm256_div_ps(_mm256_set1_ps(1.0f), x); }
};
struct FloorU {
  static float S(float x, const UnaryParams&) { return jk::math::FloorF32(x); }
  static __m256 V(__m256 x, const UnaryParams&) { return jk::math::FloorF32(x); }
};
struct CeilU {
  static float S(float x, const UnaryParams&) { return jk::math::CeilF32(x); }
  static __m256 V(__m256 x, const UnaryParams&) { return jk::math::CeilF32(x); }
};

template <typename Op>
void Unary(Host& host, const Tensor& x, Tensor& y, const UnaryParams& p) {
  const float* px = x.data<float>();
  float* py = y.data<float>();
  host.ParallelFor(x.size(), kElementwiseGrain, [px, py, &p](int64_t begin, int64_t end) {
    // Local copies: with the pointers and parameters read through the
    // closure, every store could change them, and the loop would read them
    // again (and broadcast the parameters again) after each one.
    const UnaryParams q = p;
    const float* const in = px;
    float* const out = py;
    int64_t i = begin;
    // The range's start and length decide which elements fall to the lanes and which to the scalar
    // tail. V and S must therefore agree to the bit in every operation, or results would change
    // with the number of workers. Reading before writing at the same positions lets x and y share
    // a buffer.
    for (; i + 8 <= end; i += 8) _mm256_storeu_ps(out + i, Op::V(_mm256_loadu_ps(in + i), q));
    for (; i < end; ++i) out[i] = Op::S(in[i], q);
  });
}

template <typename Op>
std::vector<Tensor> RunUnary(const NodeContext& node, const UnaryParams& p) {
  node.RequireType(0, {DType::F32});
  const Tensor& x = node.Input(0);
  Tensor y = node.NewOutput(0, DType::F32, x.shape());
  Unary<Op>(node.host(), x, y, p);
  return {y};
}

template <typename Op>
std::vector<Tensor> UnaryNode(const NodeContext& node) {
  return RunUnary<Op>(node, {});
}

std::vector<Tensor> LeakyReluNode(const NodeContext& node) {
  UnaryParams p;
  p.alpha = node.Float("alpha", 0.01f);
  return RunUnary<LeakyReluU>(node, p);
}

std::vector<Tensor> HardSigmoidNode(const NodeContext& node) {
  UnaryParams p;
  p.alpha = node.Float("alpha", 0.2f);
  p.beta = node.Float("beta", 0.5f);
  return RunUnary<HardSigmoidU>(node, p);
}

std::vector<Tensor> HardSwishNode(const NodeContext& node) {
  UnaryParams p;
  // HardSwish has no attributes, so its slope and offset are fixed here: x = 3 gives 3 * 1 = 3,
  // and x = 1 gives 1 * (1/6 + 0.5), about 0.667.
  p.alpha = 1.0f / 6.0f;
  p.beta = 0.5f;
  return RunUnary<HardSwishU>(node, p);
}

float ScalarBound(const NodeContext& node, size_t index, float fallback) {
  // An omitted optional input means no bound on that side. A tensor of any rank is accepted as
  // long as it holds one element, so {} and {1} both work.
  const Tensor* t = node.OptionalInput(index);
  if (!t) return fallback;
  if (t->dtype() != DType::F32)
    throw UnsupportedError(node.Prefix() + "bound of data type " + DTypeName(t->dtype()));
  if (t->size() != 1) throw ShapeError(node.Prefix() + "bound of shape " + ShapeString(t->shape()) + " is not a scalar");
  return t->data<float>()[0];
}

std::vector<Tensor> ClipNode(const NodeContext& node) {
  UnaryParams p;
  const float inf = std::numeric_limits<float>::infinity();
  // Before opset 11 the bounds are attributes and default to the largest finite floats, which
  // turns an infinite input into a finite one. From 11 on they are inputs, and an omitted one
  // defaults to infinity, which leaves infinite inputs alone.
  if (node.opset() < 11) {
    p.lo = node.Float("min", -std::numeric_limits<float>::max());
    p.hi = node.Float("max", std::numeric_limits<float>::max());
  } else {
    p.lo = ScalarBound(node, 1, -inf);
    p.hi = ScalarBound(node, 2, inf);
  }
  // Comparisons with a NaN are false, so such a bound would simply stop clipping on its side; it
  // is refused instead.
  if (std::isnan(p.lo) || std::isnan(p.hi)) throw UnsupportedError(node.Prefix() + "a NaN bound");
  // A min above the max gives the max everywhere, as ONNX's reference does.
  return RunUnary<ClipU>(node, p);
}

// The opset ranges must agree with the handlers: axis and broadcast end at 7, where BinaryNode
// stops checking them, and min and max at 11, where ClipNode turns to inputs. LowerClampable
// belongs to entries that reach BinaryNode, which applies the fused clamp. Max and Min lack
// InPlace because VariadicNode writes its first input over the whole output before reading the
// others, which would destroy a later input sharing that buffer.
const OpEntry kElementwiseOps[] = {
    {"Add", BinaryNode<AddF>, {{"axis", 1, 7}, {"broadcast", 1, 7}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace | OpTraits::LowerClampable},
    {"Sub", BinaryNode<SubF>, {{"axis", 1, 7}, {"broadcast", 1, 7}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace | OpTraits::LowerClampable},
    {"Mul", BinaryNode<MulF>, {{"axis", 1, 7}, {"broadcast", 1, 7}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace | OpTraits::LowerClampable},
    {"Div", DivNode, {{"axis", 1, 7}, {"broadcast", 1, 7}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace | OpTraits::LowerClampable},
    {"Max", VariadicNode<MaxF>, {{"consumed_inputs", 1, 6}}},
    {"Min", VariadicNode<MinF>, {{"consumed_inputs", 1, 6}}},
    {"Relu", UnaryNode<ReluU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"LeakyRelu", LeakyReluNode, {{"alpha"}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Sigmoid", UnaryNode<SigmoidU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Tanh", UnaryNode<TanhU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Exp", UnaryNode<ExpU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Log", UnaryNode<LogU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Sqrt", UnaryNode<SqrtU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Neg", UnaryNode<NegU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Abs", UnaryNode<AbsU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Reciprocal", UnaryNode<ReciprocalU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Floor", UnaryNode<FloorU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Ceil", UnaryNode<CeilU>, {{"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"Clip", ClipNode, {{"min", 1, 11}, {"max", 1, 11}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"HardSigmoid", HardSigmoidNode, {{"alpha"}, {"beta"}, {"consumed_inputs", 1, 6}}, 1, OpTraits::InPlace},
    {"HardSwish", HardSwishNode, {}, 14, OpTraits::InPlace},
};
JK_MODEL_OPS(kElementwiseOps);

}  // namespace
}  // namespace jkhost::model
