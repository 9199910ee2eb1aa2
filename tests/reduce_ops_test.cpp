// The host's reduction, index and cumulative-sum operators, against double
// precision references.
#include "jkhost/ops/reduce.h"
#include "reduce_test_util.h"

namespace {

using namespace jkreducetest;

using jkhost::DType;
using jkhost::Tensor;

// ---- host operators -----------------------------------------------------------------

jkhost::Host& OpHost() { return jktest::HostWith(2); }

// Returns offset + scale * i for i from 0 to n - 1. The defaults give 0, 1, 2 and so on, exact in
// float up to 2^24; an n of 0 gives an empty vector.
std::vector<float> Iota(size_t n, float scale = 1.0f, float offset = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = offset + scale * static_cast<float>(i);
  return v;
}

// A double reference of a reduction over a set of axes of a row-major tensor.
std::vector<double> ReferenceReduce(jkhost::ReduceOp op, const std::vector<float>& x, const jkhost::Shape& shape,
                                    const std::vector<bool>& reduced) {
  const size_t rank = shape.size();
  // Reduced axes stay in the output shape with length 1, so input and output keep the same rank
  // and one loop over the axes can serve both.
  jkhost::Shape outShape = shape;
  for (size_t a = 0; a < rank; ++a)
    if (reduced[a]) outShape[a] = 1;
  const size_t outCount = static_cast<size_t>(jkhost::ElementCount(outShape));
  std::vector<std::vector<double>> groups(outCount);
  for (size_t e = 0; e < x.size(); ++e) {
    // Peels the row-major offset e into coordinates, last axis first, and builds the output offset
    // from the kept ones. For shape {2, 3} with axis 1 reduced, e = 4 has coordinate 1 on axis 1,
    // which is skipped, then 1 on axis 0 with stride 1, so the value joins group 1.
    size_t rest = e, o = 0, stride = 1;
    for (size_t a = rank; a-- > 0;) {
      const size_t i = rest % shape[a];
      rest /= shape[a];
      if (!reduced[a]) o += i * stride;
      stride *= outShape[a];
    }
    groups[o].push_back(x[e]);
  }
  std::vector<double> out;
  using jkhost::ReduceOp;
  for (const auto& g : groups) {
    // These starting values are also what a group without elements yields: sum 0, product 1,
    // maximum -infinity, minimum +infinity.
    double s = 0, p = 1, mx = -INFINITY, mn = INFINITY;
    for (double v : g) {
      mx = std::max(mx, v);
      mn = std::min(mn, v);
      p *= v;
    }
    // A second pass, because LogSumExp needs the finished maximum: it sums exp(v - mx), whose
    // exponents are at most 0 for finite values, so large inputs cannot overflow.
    for (double v : g) {
      if (op == ReduceOp::L1) s += std::fabs(v);
      else if (op == ReduceOp::L2 || op == ReduceOp::SumSquare) s += v * v;
      else if (op == ReduceOp::LogSumExp) s += std::exp(v - mx);
      else s += v;
    }
    switch (op) {
      case ReduceOp::Max: out.push_back(mx); break;
      case ReduceOp::Min: out.push_back(mn); break;
      case ReduceOp::Prod: out.push_back(p); break;
      case ReduceOp::Mean: out.push_back(s / g.size()); break;
      case ReduceOp::L2: out.push_back(std::sqrt(s)); break;
      case ReduceOp::LogSum: out.push_back(std::log(s)); break;
      // Adding mx back undoes the shift applied to every exponent above.
      case ReduceOp::LogSumExp: out.push_back(std::log(s) + mx); break;
      // Sum, L1 and SumSquare end here, since s already holds their result.
      default: out.push_back(s);
    }
  }
  return out;
}

TEST(ReduceOperator, AxesKeepdimsAndPassesAgainstDoubleReference) {
  using jkhost::ReduceOp;
  // All lengths except the 1 in the middle differ, so a mixed-up axis shows in the shape or the
  // values. The axis of length 1 lets the case {2} reduce without combining anything.
  const jkhost::Shape shape = {3, 4, 1, 5, 6};
  const auto x = jktest::RandomFloats(3 * 4 * 5 * 6, 21, 0.5f, 1.5f);
  const Tensor t = Tensor::F32(shape, x);
  // keptShape is the result with keepdims on; the shape without it is derived from it in the loop.
  // An empty axes list stands for every axis here.
  const struct {
    std::vector<int64_t> axes;
    jkhost::Shape keptShape;
  } axesCases[] = {
      {{4}, {3, 4, 1, 5, 1}},          {{-1, -2}, {3, 4, 1, 1, 1}},  {{1, 2, 3}, {3, 1, 1, 1, 6}},
      {{0, 3}, {1, 4, 1, 1, 6}},       {{0, 2, 4}, {1, 4, 1, 5, 1}}, {{}, {1, 1, 1, 1, 1}},
      {{2}, {3, 4, 1, 5, 6}},          {{1, 4}, {3, 1, 1, 5, 1}},
  };
  const ReduceOp ops[] = {ReduceOp::Sum,  ReduceOp::Mean, ReduceOp::Max,       ReduceOp::Min,    ReduceOp::Prod,
                          ReduceOp::L1,   ReduceOp::L2,   ReduceOp::SumSquare, ReduceOp::LogSum, ReduceOp::LogSumExp};
  for (ReduceOp op : ops) {
    for (const auto& c : axesCases) {
      for (bool keepdims : {true, false}) {
        jkhost::ReduceAttributes a;
        a.axes = c.axes;
        a.keepdims = keepdims;
        const Tensor out = jkhost::Reduce(OpHost(), op, t, a);
        // Starts as all true when no axes are listed, which is the reduce-everything default, and
        // otherwise as all false.
        std::vector<bool> reduced(shape.size(), c.axes.empty());
        // Negative axes count from the end of the rank-5 shape, so -1 marks axis 4 and -2 marks
        // axis 3.
        for (int64_t axis : c.axes) reduced[axis < 0 ? axis + 5 : axis] = true;
        jkhost::Shape expectedShape;
        // Without keepdims the reduced axes vanish rather than shrink to 1: axes {1, 4} leave {3,
        // 1, 5}. With every axis reduced the expected shape is empty and one value remains.
        for (size_t i = 0; i < shape.size(); ++i)
          if (!reduced[i] || keepdims) expectedShape.push_back(c.keptShape[i]);
        SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " axes " << c.axes.size() << " keepdims "
                                        << keepdims);
        ASSERT_EQ(out.shape(), expectedShape);
        const auto expected = ReferenceReduce(op, x, shape, reduced);
        const auto got = out.values<float>();
        ASSERT_EQ(got.size(), expected.size());
        // The tolerance is 50 units of 2^-23, about 6e-6, or 400 for products. It is absolute for
        // expected values below 1 and relative above, so results near zero, such as a logarithm,
        // do not demand an impossible precision.
        for (size_t i = 0; i < got.size(); ++i) {
          // Products of up to 360 factors in [0.5, 1.5] and sums of as many terms.
          const double bound = (op == ReduceOp::Prod ? 400 : 50) * std::ldexp(1.0, -23) * std::max(1.0, std::fabs(expected[i]));
          ASSERT_NEAR(got[i], expected[i], bound) << "output " << i;
        }
      }
    }
  }
}

TEST(ReduceOperator, Int32NoopAndEmptySets) {
  using jkhost::ReduceOp;
  // Left at its defaults: no axes and no noop flag, so it reduces every axis and keeps them as
  // length 1.
  jkhost::ReduceAttributes all;
  // int32: wrapping sums over two separate axes, exact.
  std::vector<int32_t> xi(2 * 3 * 4);
  // The product is taken in unsigned arithmetic and cut to its low 32 bits, giving large values of
  // both signs whose squares overflow.
  for (size_t i = 0; i < xi.size(); ++i) xi[i] = static_cast<int32_t>(i * 0x12345677u);
  const Tensor ti = Tensor::I32({2, 3, 4}, xi);
  jkhost::ReduceAttributes outerAxes;
  outerAxes.axes = {0, 2};
  outerAxes.keepdims = false;
  const Tensor si = jkhost::Reduce(OpHost(), ReduceOp::SumSquare, ti, outerAxes);
  ASSERT_EQ(si.shape(), (jkhost::Shape{3}));
  // Recomputes each middle index j over the outer axes 0 and 2. The offset is row-major in {2, 3,
  // 4}: a = 1, j = 1, b = 2 gives (3 + 1) * 4 + 2 = 18. The sum is unsigned because signed
  // overflow is undefined in C++.
  for (int j = 0; j < 3; ++j) {
    uint32_t s = 0;
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 4; ++b) {
        const uint32_t v = static_cast<uint32_t>(xi[(a * 3 + j) * 4 + b]);
        s += v * v;
      }
    EXPECT_EQ(si.data<int32_t>()[j], static_cast<int32_t>(s));
  }
  // int32 input has no Mean or LogSumExp, and int64 input has no Sum; each must be refused instead
  // of converted.
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::Mean, ti, all), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::LogSumExp, ti, all), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::Sum, Tensor(DType::I64, {2}), all), jkhost::UnsupportedError);

  // noop_with_empty_axes: the input unchanged; without it every axis.
  const Tensor t = Tensor::F32({2, 2}, {1, -2, 3, 4});
  jkhost::ReduceAttributes noop;
  noop.noopWithEmptyAxes = true;
  // The -2 survives, which shows that not even the absolute value of L1 is applied. The same call
  // with `all` gives 1 + 2 + 3 + 4 = 10.
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::L1, t, noop).values<float>(), t.values<float>());
  const Tensor everything = jkhost::Reduce(OpHost(), ReduceOp::L1, t, all);
  EXPECT_EQ(everything.shape(), (jkhost::Shape{1, 1}));
  EXPECT_EQ(everything.values<float>(), std::vector<float>{10});
  // Axes of length 1 still apply the element step.
  jkhost::ReduceAttributes unit;
  unit.axes = {1};
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::L1, Tensor::F32({2, 1}, {-1, 2}), unit).values<float>(),
            (std::vector<float>{1, 2}));
  // Reductions over an empty axis give ONNX's empty-set values.
  jkhost::ReduceAttributes axis1;
  axis1.axes = {1};
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::Prod, Tensor(DType::F32, {2, 0}), axis1).values<float>(),
            (std::vector<float>{1, 1}));
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::Max, Tensor(DType::F32, {1, 0}), axis1).values<float>()[0], -kInf);
  // Here the empty axis is a kept one, so there are no outputs at all and just the shape can be
  // checked.
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::Sum, Tensor(DType::F32, {0, 3}), axis1).shape(), (jkhost::Shape{0, 1}));
  // Invalid axes.
  jkhost::ReduceAttributes bad;
  // Rank 2 allows axes -2 to 1, so 2 is out of range. In the next list 1 and -1 name the same
  // axis, and the duplicate is refused.
  bad.axes = {2};
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::Sum, t, bad), jkhost::ShapeError);
  bad.axes = {1, -1};
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::Sum, t, bad), jkhost::ShapeError);
}

TEST(IndexOperators, ArgMaxArgMinHardmaxCumSum) {
  // Along axis 1 the four columns are (1, 5, 5), (9, 9, 0), (2, 2, 7) and (2, 3, 3). Three of them
  // tie at the maximum, so first and last selection differ: 1, 0, 2, 1 against 2, 1, 2, 2.
  const Tensor t = Tensor::F32({2, 3, 2}, {1, 9, 5, 9, 5, 0, 2, 2, 2, 3, 7, 3});
  const Tensor a = jkhost::ArgMax(OpHost(), t, 1, true, false);
  EXPECT_EQ(a.dtype(), DType::I64);
  EXPECT_EQ(a.shape(), (jkhost::Shape{2, 1, 2}));
  EXPECT_EQ(a.values<int64_t>(), (std::vector<int64_t>{1, 0, 2, 1}));
  EXPECT_EQ(jkhost::ArgMax(OpHost(), t, -2, false, true).values<int64_t>(), (std::vector<int64_t>{2, 1, 2, 2}));
  EXPECT_EQ(jkhost::ArgMax(OpHost(), t, -2, false, true).shape(), (jkhost::Shape{2, 2}));
  EXPECT_EQ(jkhost::ArgMin(OpHost(), t, 2, false, false).values<int64_t>(), (std::vector<int64_t>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(jkhost::ArgMin(OpHost(), Tensor::I32({4}, {3, 1, 1, 2}), 0, true, true).values<int64_t>(),
            (std::vector<int64_t>{2}));
  EXPECT_THROW(jkhost::ArgMax(OpHost(), t, 3, true, false), jkhost::ShapeError);
  // An axis of length 0 has no index to return, so it is an error, unlike the value reductions
  // with their empty-set results.
  EXPECT_THROW(jkhost::ArgMax(OpHost(), Tensor(DType::F32, {2, 0}), 1, true, false), jkhost::ShapeError);

  // Ties mark the first maximum, at the same positions as the ArgMax results 1, 0, 2, 1 above.
  EXPECT_EQ(jkhost::Hardmax(OpHost(), t, 1).values<float>(),
            (std::vector<float>{0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(jkhost::Hardmax(OpHost(), t, -1).values<float>(),
            (std::vector<float>{0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0}));
  EXPECT_THROW(jkhost::Hardmax(OpHost(), Tensor::I32({2}, {1, 2}), 0), jkhost::UnsupportedError);

  EXPECT_EQ(jkhost::CumSum(OpHost(), Tensor::F32({2, 3}, Iota(6)), 1, false, false).values<float>(),
            (std::vector<float>{0, 1, 3, 3, 7, 12}));
  // Axis -2 is axis 0, so each column sums over the rows. Exclusive and reverse together give row
  // 0 the sum of the rows after it, {3, 4, 5}, and the last row zeros.
  EXPECT_EQ(jkhost::CumSum(OpHost(), Tensor::I32({2, 3}, {0, 1, 2, 3, 4, 5}), -2, true, true).values<int32_t>(),
            (std::vector<int32_t>{3, 4, 5, 0, 0, 0}));
  EXPECT_THROW(jkhost::CumSum(OpHost(), Tensor::F32({2}, {1, 2}), 1, false, false), jkhost::ShapeError);
}

// Each of exclusive and reverse on its own reaches the job as itself.
TEST(IndexOperators, CumSumExclusiveAndReverseEachOnItsOwn) {
  // Asymmetric rows tell the flags apart. For the row 3, 4, 5, exclusive alone gives 0, 3, 7,
  // reverse alone 12, 9, 5, and both give 9, 5, 0, so swapped or dropped flags fail.
  const struct {
    bool exclusive, reverse;
    std::vector<float> expected;
  } cases[] = {{false, false, {0, 1, 3, 3, 7, 12}},
               {true, false, {0, 0, 1, 0, 3, 7}},
               {false, true, {3, 3, 2, 12, 9, 5}},
               {true, true, {3, 2, 0, 9, 5, 0}}};
  for (const auto& c : cases) {
    EXPECT_EQ(jkhost::CumSum(OpHost(), Tensor::F32({2, 3}, Iota(6)), 1, c.exclusive, c.reverse).values<float>(),
              c.expected)
        << "exclusive " << c.exclusive << " reverse " << c.reverse;
    // The expected values are small whole numbers, so the conversion to int32 is exact. The axis
    // is written as -1 here and as 1 above, which must mean the same.
    std::vector<int32_t> expectedI32(c.expected.begin(), c.expected.end());
    EXPECT_EQ(jkhost::CumSum(OpHost(), Tensor::I32({2, 3}, {0, 1, 2, 3, 4, 5}), -1, c.exclusive, c.reverse)
                  .values<int32_t>(),
              expectedI32)
        << "exclusive " << c.exclusive << " reverse " << c.reverse;
  }
}

}  // namespace
