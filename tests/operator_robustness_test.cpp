// Hostile inputs to the tensor operators: every row either is refused with
// ShapeError or UnsupportedError before a record is built, or gives the
// result ONNX defines (zero-size outputs, empty reductions). No row may crash,
// reach a kernel error, allocate a huge output or run a job whose record
// breaks its 32-bit preconditions.
//
// Shapes that would describe 2^31 elements or more are built with a zero
// dimension (no data) or come out of small operands through pads and output
// channels, so no row allocates more than a few hundred kilobytes.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "jkhost/ops/conv.h"
#include "jkhost/ops/matmul.h"
#include "jkhost/ops/pooling.h"
#include "jkhost/ops/reduce.h"
#include "test_util.h"

namespace {

using jkhost::ConvAttributes;
using jkhost::DType;
using jkhost::GemmAttributes;
using jkhost::PoolAttributes;
using jkhost::ReduceAttributes;
using jkhost::ReduceOp;
using jkhost::Shape;
using jkhost::Tensor;

// Held as int64_t so they fit Shape and attribute lists without a cast. k2To31 is one more than
// kI32Max, so the pair brackets the point where a 32-bit signed field overflows.
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t k2To31 = int64_t{1} << 31;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// As an expected value this stands for any NaN, because ExpectTensor tests such entries with
// isnan. As an attribute it is a hostile clamp or scale.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The helpers below call this inside their lambdas, so the host is fetched when a row runs and not
// while its table is being built.
jkhost::Host& H() { return jktest::HostWith(2); }

// Takes a shape and no values, so it serves wherever the outcome follows from shape and type
// alone. Tests that depend on element values use Tensor::F32 with a list.
Tensor F(Shape shape) { return Tensor(DType::F32, std::move(shape)); }
Tensor Of(DType dtype, Shape shape) { return Tensor(dtype, std::move(shape)); }

// Shape stands for ShapeError and Unsupported for UnsupportedError. The two are not
// interchangeable: a row refused with the other exception fails.
enum class Refusal { Shape, Unsupported };

// One refused call. The name is a plain pointer that is read when the row runs, so it has to
// outlive the table, as the string literals used here do. The call is stored and not run at once,
// which lets ExpectRefused put each one under its own try block.
struct Row {
  const char* name;
  Refusal want;
  std::function<void()> call;
};

// Runs every row and checks it is refused the way the row says, with a
// message; anything else (acceptance, a kernel error, another exception)
// fails the row.
void ExpectRefused(const std::vector<Row>& rows) {
  // Every check in this loop is non-fatal, so one failing row does not hide the rows after it. The
  // trace adds the row's name to whatever fails inside its iteration.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The handler for std::exception has to stay last: a base-class handler placed earlier would
    // take exceptions meant for the more specific ones, and correctly refused rows would be
    // reported as failures.
    try {
      row.call();
      // Reached only when the call returned normally. Its result is dropped, since a row in these
      // tables has no right answer except a refusal.
      ADD_FAILURE() << "accepted";
    } catch (const jkhost::UnsupportedError& e) {
      EXPECT_EQ(row.want, Refusal::Unsupported) << "UnsupportedError: " << e.what();
      EXPECT_STRNE(e.what(), "");
    } catch (const jkhost::ShapeError& e) {
      EXPECT_EQ(row.want, Refusal::Shape) << "ShapeError: " << e.what();
      EXPECT_STRNE(e.what(), "");
    } catch (const jkhost::KernelError& e) {
      // Fails whatever the row wants: a kernel error means the bad request got past the argument
      // checks and was run.
      ADD_FAILURE() << "reached a kernel: " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "other exception: " << e.what();
    }
  }
}

// ---- Conv ----------------------------------------------------------------------

ConvAttributes ConvWith(std::function<void(ConvAttributes&)> set) {
  // Starts from default attributes and lets the callback change what it needs, so a row differs
  // from a plain convolution only in the fields it sets.
  ConvAttributes a;
  set(a);
  return a;
}

// Inputs are laid out as batch, channels, then spatial axes, and weights as output channels, input
// channels per group, then kernel axes. Most rows start from a 4x4 input and a 3x3 kernel, which
// are valid together, and spoil one thing, so the refusal can be tied to that one thing. Keep this
// when adding rows.
std::vector<Row> ConvRows() {
  using R = Refusal;
  // The inner lambda copies its captures because the parameters are gone by the time the row runs.
  // The operands are built inside the call, so an exception from building them is also seen by
  // ExpectRefused.
  auto conv = [](Shape x, Shape w, ConvAttributes a = {}) {
    return [=] { jkhost::Conv(H(), F(x), F(w), nullptr, a); };
  };
  // The bias is built along with the table and copied into the row. The pointer handed to Conv
  // refers to that copy, which lives as long as the row does.
  auto convBias = [](Shape x, Shape w, Tensor b) {
    return [=] { jkhost::Conv(H(), F(x), F(w), &b, {}); };
  };
  // Padding lists give the start of every spatial axis first, then the ends. For two axes, {0,
  // 32768, 0, 0} therefore adds 32768 columns on the left and nothing else.
  auto pads = [](std::vector<int64_t> p) { return ConvWith([=](ConvAttributes& a) { a.pads = p; }); };
  auto strides = [](std::vector<int64_t> s) { return ConvWith([=](ConvAttributes& a) { a.strides = s; }); };
  auto dilations = [](std::vector<int64_t> d) { return ConvWith([=](ConvAttributes& a) { a.dilations = d; }); };
  auto group = [](int64_t g) { return ConvWith([=](ConvAttributes& a) { a.group = g; }); };
  auto clamp = [](float v) { return ConvWith([=](ConvAttributes& a) { a.lowerClamp = v; }); };
  // Some numbers: the 7x7 kernel meets an input padded to 4 + 1 + 1 = 6. A 3-tap kernel with
  // dilation 2^30 spans 2 * 2^30 + 1 elements, past int32. A left pad of 32768 makes a row of
  // 32769, and 65536 output channels bring that to 2^31 + 65536 elements. Pads of 32768 and 32767
  // make each side 1 + 65535 = 65536, a plane of 2^32. The input with a 2^31 axis has batch 0, so
  // it holds no data and only the extent can be at fault.
  return {
      {"rank 2 input", R::Shape, conv({1, 4}, {1, 4})},
      {"rank 1 input", R::Shape, conv({4}, {4})},
      {"four spatial axes", R::Unsupported, conv({1, 1, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1})},
      {"int32 input", R::Unsupported, [] { jkhost::Conv(H(), Of(DType::I32, {1, 1, 4, 4}), F({1, 1, 3, 3}), nullptr, {}); }},
      {"int64 weights", R::Unsupported, [] { jkhost::Conv(H(), F({1, 1, 4, 4}), Of(DType::I64, {1, 1, 3, 3}), nullptr, {}); }},
      {"weights of lower rank", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3})},
      {"weights of higher rank", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3, 1})},
      {"weight channels differ", R::Shape, conv({1, 3, 4, 4}, {2, 2, 3, 3})},
      {"group 0", R::Shape, conv({1, 2, 4, 4}, {2, 2, 3, 3}, group(0))},
      {"group -1", R::Shape, conv({1, 2, 4, 4}, {2, 2, 3, 3}, group(-1))},
      {"group does not divide input channels", R::Shape, conv({1, 3, 4, 4}, {2, 1, 3, 3}, group(2))},
      {"group does not divide output channels", R::Shape, conv({1, 4, 4, 4}, {3, 2, 3, 3}, group(2))},
      {"group INT64_MAX", R::Shape, conv({1, 2, 4, 4}, {2, 1, 3, 3}, group(kI64Max))},
      {"bias too long", R::Shape, convBias({1, 1, 4, 4}, {2, 1, 3, 3}, F({3}))},
      {"bias of rank 2", R::Shape, convBias({1, 1, 4, 4}, {2, 1, 3, 3}, F({2, 1}))},
      {"bias empty", R::Shape, convBias({1, 1, 4, 4}, {2, 1, 3, 3}, F({0}))},
      {"int32 bias", R::Unsupported, convBias({1, 1, 4, 4}, {2, 1, 3, 3}, Of(DType::I32, {2}))},
      {"kernel larger than the padded input", R::Shape, conv({1, 1, 4, 4}, {1, 1, 7, 7}, pads({1, 1, 1, 1}))},
      {"zero-size kernel", R::Shape, conv({1, 1, 4, 4}, {1, 1, 0, 3})},
      {"kernel_shape differs from the weights", R::Shape,
       conv({1, 1, 4, 4}, {1, 1, 3, 3}, ConvWith([](ConvAttributes& a) { a.kernelShape = {2, 2}; }))},
      {"kernel_shape of one axis", R::Shape,
       conv({1, 1, 4, 4}, {1, 1, 3, 3}, ConvWith([](ConvAttributes& a) { a.kernelShape = {3}; }))},
      {"strides 0", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, strides({0, 1}))},
      {"strides -1", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, strides({1, -1}))},
      {"strides 2^31", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, strides({k2To31, 1}))},
      {"strides INT64_MAX", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, strides({1, kI64Max}))},
      {"strides of three axes", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, strides({1, 1, 1}))},
      {"dilations 0", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, dilations({0, 1}))},
      {"dilations INT64_MAX", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, dilations({kI64Max, 1}))},
      {"dilations 2^30 with a 3-tap kernel", R::Shape,
       conv({1, 1, 4, 4}, {1, 1, 3, 3}, dilations({int64_t{1} << 30, 1}))},
      {"pads -1", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, pads({0, 0, -1, 0}))},
      {"pads INT64_MIN", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, pads({kI64Min, 0, 0, 0}))},
      {"pads INT64_MAX", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, pads({0, kI64Max, 0, 0}))},
      {"pads INT32_MAX on both sides", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, pads({0, kI32Max, 0, kI32Max}))},
      {"pads of one side only", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, pads({1, 1}))},
      {"output of 2^31 elements from pads and channels", R::Shape,
       conv({1, 1, 1, 1}, {65536, 1, 1, 1}, pads({0, 32768, 0, 0}))},
      {"output plane of 2^32 from pads", R::Shape, conv({1, 1, 1, 1}, {1, 1, 1, 1}, pads({32768, 32768, 32767, 32767}))},
      {"unknown auto_pad", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, ConvWith([](ConvAttributes& a) { a.autoPad = "SAME"; }))},
      {"ceil_mode", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, ConvWith([](ConvAttributes& a) { a.ceilMode = true; }))},
      {"lowerClamp NaN", R::Shape, conv({1, 1, 4, 4}, {1, 1, 3, 3}, clamp(kNaN))},
      {"zero spatial input", R::Shape, conv({1, 1, 0, 4}, {1, 1, 1, 1})},
      {"spatial input of 2^31 with no batch", R::Shape, conv({0, 1, k2To31, 1}, {1, 1, 1, 1})},
      {"into an int32 output", R::Shape,
       [] {
         // The shape is the right one, 4 - 3 + 1 = 2 on each axis, so the element type is the only
         // reason left to refuse.
         Tensor y = Of(DType::I32, {1, 1, 2, 2});
         jkhost::ConvInto(H(), F({1, 1, 4, 4}), F({1, 1, 3, 3}), nullptr, {}, y);
       }},
      {"into an output of the wrong shape", R::Shape,
       [] {
         // The last axis is 3 where the convolution gives 2; the type and the other axes match.
         Tensor y = F({1, 1, 2, 3});
         jkhost::ConvInto(H(), F({1, 1, 4, 4}), F({1, 1, 3, 3}), nullptr, {}, y);
       }},
      {"into its own input", R::Shape,
       [] {
         // A 1x1 kernel keeps the 4x4 shape, so x would pass as an output by shape and type. What
         // remains to be refused is that input and output are the same tensor.
         Tensor x = F({1, 1, 4, 4});
         jkhost::ConvInto(H(), x, F({1, 1, 1, 1}), nullptr, {}, x);
       }},
  };
}

TEST(OperatorRobustness, ConvRefusesHostileInputs) {
  JK_REQUIRE_JOB(jk::JobId::ConvJob);
  ExpectRefused(ConvRows());
}

// ---- pooling -------------------------------------------------------------------

PoolAttributes PoolWith(std::vector<int64_t> kernel, std::function<void(PoolAttributes&)> set = {}) {
  // The kernel is a required argument because pooling has no weights to take a window size from;
  // passing an empty list is how the row without kernel_shape is made.
  PoolAttributes a;
  a.kernelShape = std::move(kernel);
  // The default callback is empty, and calling an empty std::function throws
  // std::bad_function_call, hence the test.
  if (set) set(a);
  return a;
}

std::vector<Row> PoolRows() {
  using R = Refusal;
  auto maxPool = [](Shape x, PoolAttributes a) { return [=] { jkhost::MaxPool(H(), F(x), a); }; };
  auto avgPool = [](Shape x, PoolAttributes a) { return [=] { jkhost::AveragePool(H(), F(x), a); }; };
  const PoolAttributes k3 = PoolWith({3, 3});
  // Dilations of 0 are invalid and want ShapeError, while 2 or INT64_MAX are meaningful values
  // that want UnsupportedError. A pad of 3 against a 3-wide window would let a window lie wholly
  // in padding. In the global rows 65536 * 32768 is exactly 2^31, and 2^40 * 2^40 = 2^80 does not
  // fit int64; batch 0 keeps both inputs free of data.
  return {
      {"rank 2 input", R::Shape, maxPool({4, 4}, PoolWith({2}))},
      {"four spatial axes", R::Unsupported, avgPool({1, 1, 2, 2, 2, 2}, PoolWith({1, 1, 1, 1}))},
      {"int32 input", R::Unsupported, [] { jkhost::MaxPool(H(), Of(DType::I32, {1, 1, 4, 4}), PoolWith({2, 2})); }},
      {"no kernel_shape", R::Shape, maxPool({1, 1, 4, 4}, PoolWith({}))},
      {"kernel_shape of three axes on 2-D", R::Shape, maxPool({1, 1, 4, 4}, PoolWith({2, 2, 2}))},
      {"kernel 0", R::Shape, avgPool({1, 1, 4, 4}, PoolWith({0, 2}))},
      {"kernel -3", R::Shape, maxPool({1, 1, 4, 4}, PoolWith({2, -3}))},
      {"kernel INT64_MAX", R::Shape, maxPool({1, 1, 4, 4}, PoolWith({kI64Max, 1}))},
      {"kernel larger than the padded input", R::Shape,
       avgPool({1, 1, 4, 4}, PoolWith({7, 7}, [](PoolAttributes& a) { a.pads = {1, 1, 1, 1}; }))},
      {"strides 0", R::Shape, maxPool({1, 1, 4, 4}, PoolWith({2, 2}, [](PoolAttributes& a) { a.strides = {0, 1}; }))},
      {"strides INT64_MIN", R::Shape,
       maxPool({1, 1, 4, 4}, PoolWith({2, 2}, [](PoolAttributes& a) { a.strides = {1, kI64Min}; }))},
      {"strides INT64_MAX", R::Shape,
       avgPool({1, 1, 4, 4}, PoolWith({2, 2}, [](PoolAttributes& a) { a.strides = {kI64Max, 1}; }))},
      {"strides INT32_MAX with ceil_mode", R::Shape,
       maxPool({1, 1, 4, 4}, PoolWith({2, 2}, [](PoolAttributes& a) {
                 // Rounding up by adding stride - 1 to the numerator would give (4 - 2) +
                 // 2147483646 = 2^31, one more than int32 holds, even though the output itself
                 // would be tiny.
                 a.strides = {kI32Max, kI32Max};
                 a.ceilMode = true;
               }))},
      {"dilations 2", R::Unsupported, maxPool({1, 1, 4, 4}, PoolWith({2, 2}, [](PoolAttributes& a) { a.dilations = {2, 1}; }))},
      {"dilations 0", R::Shape, maxPool({1, 1, 4, 4}, PoolWith({2, 2}, [](PoolAttributes& a) { a.dilations = {0, 1}; }))},
      {"dilations INT64_MAX", R::Unsupported,
       maxPool({1, 1, 4, 4}, PoolWith({2, 2}, [](PoolAttributes& a) { a.dilations = {1, kI64Max}; }))},
      {"pads -1", R::Shape, avgPool({1, 1, 4, 4}, PoolWith({3, 3}, [](PoolAttributes& a) { a.pads = {-1, 0, 0, 0}; }))},
      {"pads as large as the window", R::Unsupported,
       maxPool({1, 1, 4, 4}, PoolWith({3, 3}, [](PoolAttributes& a) { a.pads = {0, 3, 0, 0}; }))},
      {"pads INT64_MAX", R::Shape,
       maxPool({1, 1, 4, 4}, PoolWith({3, 3}, [](PoolAttributes& a) { a.pads = {0, 0, kI64Max, 0}; }))},
      {"pads of two values on 2-D", R::Shape, maxPool({1, 1, 4, 4}, PoolWith({3, 3}, [](PoolAttributes& a) { a.pads = {1, 1}; }))},
      {"unknown auto_pad", R::Shape, maxPool({1, 1, 4, 4}, PoolWith({3, 3}, [](PoolAttributes& a) { a.autoPad = "valid"; }))},
      // count_include_pad = 1 pads the input first: a padded input of 2^31
      // elements or more is refused before anything is allocated.
      {"count_include_pad 1 padding past 2^31 elements", R::Shape,
       avgPool({1, 1, 1, 1}, PoolWith({1, 1}, [](PoolAttributes& a) {
                 // Each side becomes 1 + 40000 + 40000 = 80001, and 80001 squared is about 6.4 *
                 // 10^9 elements, well over 2^31, from an input of one element.
                 a.countIncludePad = 1;
                 a.pads = {40000, 40000, 40000, 40000};
               }))},
      {"count_include_pad 2", R::Shape, avgPool({1, 1, 4, 4}, PoolWith({3, 3}, [](PoolAttributes& a) { a.countIncludePad = 2; }))},
      {"storage_order 1", R::Unsupported, maxPool({1, 1, 4, 4}, PoolWith({3, 3}, [](PoolAttributes& a) { a.storageOrder = 1; }))},
      {"storage_order on AveragePool", R::Shape, avgPool({1, 1, 4, 4}, PoolWith({3, 3}, [](PoolAttributes& a) { a.storageOrder = 1; }))},
      {"zero spatial input", R::Shape, maxPool({1, 1, 0, 4}, PoolWith({1, 1}))},
      {"spatial input of 2^31 with no batch", R::Shape, avgPool({0, 1, k2To31, 1}, PoolWith({1, 1}))},
      {"3-D output of 2^33 elements from one input element", R::Shape,
       maxPool({1, 1, 1, 1, 1}, PoolWith({2048, 2048, 2048}, [](PoolAttributes& a) {
                 // Each axis is padded to 1 + 2047 + 2047 = 4095, which leaves 4095 - 2048 + 1 =
                 // 2048 window positions, and 2048 cubed is 2^33. The pads stay one below the
                 // window size, so the rule on pads as large as the window does not apply.
                 a.pads = {2047, 2047, 2047, 2047, 2047, 2047};
               }))},
      {"GlobalMaxPool rank 2", R::Shape, [] { jkhost::GlobalMaxPool(H(), F({4, 4})); }},
      {"GlobalAveragePool int32", R::Unsupported, [] { jkhost::GlobalAveragePool(H(), Of(DType::I32, {1, 1, 4})); }},
      {"GlobalMaxPool zero spatial", R::Shape, [] { jkhost::GlobalMaxPool(H(), F({1, 1, 3, 0})); }},
      {"GlobalAveragePool rows of 2^31", R::Shape, [] { jkhost::GlobalAveragePool(H(), F({0, 1, 65536, 32768})); }},
      {"GlobalMaxPool rows past int64", R::Shape,
       [] { jkhost::GlobalMaxPool(H(), F({0, 1, int64_t{1} << 40, int64_t{1} << 40})); }},
  };
}

TEST(OperatorRobustness, PoolingRefusesHostileInputs) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::AveragePool3DJob);
  ExpectRefused(PoolRows());
}

// ---- reductions ----------------------------------------------------------------

ReduceAttributes Axes(std::vector<int64_t> axes, bool keepdims = true) {
  // Axes are stored as given, negative, repeated or out of range, so that Reduce is what has to
  // judge them.
  ReduceAttributes a;
  a.axes = std::move(axes);
  a.keepdims = keepdims;
  return a;
}

std::vector<Row> ReduceRows() {
  using R = Refusal;
  // The tensor is built while the table is, outside the try block in ExpectRefused. Tensor itself
  // therefore has to accept every shape used here, including {0, 2^31}, which holds no elements.
  auto reduce = [](ReduceOp op, Tensor x, ReduceAttributes a) { return [=] { jkhost::Reduce(H(), op, x, a); }; };
  // Axis -2 of a rank 2 tensor is axis 0, so {0, -2} names one axis twice. Reducing {0, 2^62, 4}
  // over axis 0 would leave {1, 2^62, 4}, which is 2^64 elements and wraps to 0 in 64 bits. The
  // unknown operation is tried on an empty tensor as well, because it must be refused even when
  // there is nothing to reduce. ArgMin over an empty axis is refused since no index exists to
  // return, unlike a sum or maximum, which has a defined empty result.
  return {
      {"int64 input", R::Unsupported, reduce(ReduceOp::Sum, Of(DType::I64, {2, 3}), Axes({0}))},
      {"int32 mean", R::Unsupported, reduce(ReduceOp::Mean, Of(DType::I32, {2, 3}), Axes({0}))},
      {"int32 log-sum-exp", R::Unsupported, reduce(ReduceOp::LogSumExp, Of(DType::I32, {2, 3}), Axes({0}))},
      {"uint8 max", R::Unsupported, reduce(ReduceOp::Max, Of(DType::U8, {2, 3}), Axes({1}))},
      {"axis equal to the rank", R::Shape, reduce(ReduceOp::Sum, F({2, 3}), Axes({2}))},
      {"axis below -rank", R::Shape, reduce(ReduceOp::Max, F({2, 3}), Axes({-3}))},
      {"axis INT64_MIN", R::Shape, reduce(ReduceOp::L2, F({2, 3}), Axes({kI64Min}))},
      {"axis INT64_MAX", R::Shape, reduce(ReduceOp::Prod, F({2, 3}), Axes({kI64Max}))},
      {"axis repeated", R::Shape, reduce(ReduceOp::Sum, F({2, 3}), Axes({1, 1}))},
      {"axis repeated through a negative", R::Shape, reduce(ReduceOp::LogSum, F({2, 3}), Axes({0, -2}))},
      {"axis of a scalar", R::Shape, reduce(ReduceOp::Min, F({}), Axes({0}))},
      {"empty reduction with an output of 2^31", R::Shape, reduce(ReduceOp::Sum, F({0, k2To31}), Axes({0}))},
      {"empty reduction with an output past int64", R::Shape,
       reduce(ReduceOp::Max, F({0, int64_t{1} << 62, 4}), Axes({0}))},
      {"unknown reduction", R::Unsupported, reduce(static_cast<ReduceOp>(99), F({2, 3}), Axes({0}))},
      {"unknown reduction of an empty tensor", R::Unsupported, reduce(static_cast<ReduceOp>(99), F({0, 3}), Axes({0}))},
      {"ArgMax of a scalar", R::Shape, [] { jkhost::ArgMax(H(), F({}), 0, true, false); }},
      {"ArgMax axis out of range", R::Shape, [] { jkhost::ArgMax(H(), F({2, 3}), 2, true, false); }},
      {"ArgMin axis INT64_MIN", R::Shape, [] { jkhost::ArgMin(H(), F({2, 3}), kI64Min, false, true); }},
      {"ArgMin over an empty axis", R::Shape, [] { jkhost::ArgMin(H(), F({2, 0}), 1, true, false); }},
      {"ArgMax int64", R::Unsupported, [] { jkhost::ArgMax(H(), Of(DType::I64, {2, 3}), 0, true, false); }},
      {"Hardmax int32", R::Unsupported, [] { jkhost::Hardmax(H(), Of(DType::I32, {2, 3}), 1); }},
      {"Hardmax of a scalar", R::Shape, [] { jkhost::Hardmax(H(), F({}), 0); }},
      {"Hardmax axis -3 of rank 2", R::Shape, [] { jkhost::Hardmax(H(), F({2, 3}), -3); }},
      {"CumSum of a scalar", R::Shape, [] { jkhost::CumSum(H(), F({}), 0, false, false); }},
      {"CumSum axis out of range", R::Shape, [] { jkhost::CumSum(H(), F({2, 3}), 2, true, true); }},
      {"CumSum bool", R::Unsupported, [] { jkhost::CumSum(H(), Of(DType::Bool, {4}), 0, false, false); }},
  };
}

TEST(OperatorRobustness, ReductionsRefuseHostileInputs) {
  JK_REQUIRE_JOB(jk::JobId::ReduceSumF32Job);
  JK_REQUIRE_JOB(jk::JobId::ArgMaxF32Job);
  ExpectRefused(ReduceRows());
}

// ---- MatMul and Gemm -----------------------------------------------------------

std::vector<Row> MatMulRows() {
  using R = Refusal;
  // Operands are built when the row runs. The rows with 2^40 extents pair them with a zero
  // dimension, so they describe huge outputs without holding data.
  auto matmul = [](Shape a, Shape b) { return [=] { jkhost::MatMul(H(), F(a), F(b)); }; };
  auto gemm = [](Shape a, Shape b, GemmAttributes g = {}) { return [=] { jkhost::Gemm(H(), F(a), F(b), nullptr, g); }; };
  // C is copied into the row, and Gemm receives a pointer to that copy.
  auto gemmC = [](Shape a, Shape b, Tensor c) { return [=] { jkhost::Gemm(H(), F(a), F(b), &c, {}); }; };
  // Nine alternating batch axes of 2 and 1 broadcast to only 512 elements, so the number of axes
  // is what gets refused. An output of 2^32 wants UnsupportedError from both operators, but one of
  // 2^80 wants ShapeError from MatMul and UnsupportedError from Gemm. Under transA the 2x3 operand
  // becomes 3x2, so inner sizes 2 and 3 clash. For MatMulInto, oversized dimensions want
  // UnsupportedError even with null pointers, while a null pointer at size 2 wants ShapeError, so
  // the size has to be judged before the pointers.
  return {
      {"MatMul of a scalar", R::Shape, matmul({}, {3})},
      {"MatMul int32", R::Unsupported, [] { jkhost::MatMul(H(), Of(DType::I32, {2, 3}), F({3, 2})); }},
      {"MatMul inner dimensions differ", R::Shape, matmul({2, 3}, {4, 2})},
      {"MatMul vectors of different lengths", R::Shape, matmul({3}, {4})},
      {"MatMul batches do not broadcast", R::Shape, matmul({2, 2, 3}, {3, 3, 2})},
      {"MatMul empty batch against a batch of 5", R::Shape, matmul({0, 2, 3}, {5, 3, 2})},
      {"MatMul with nine batch dimensions that cannot merge", R::Unsupported,
       matmul({2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 1}, {1, 2, 1, 2, 1, 2, 1, 2, 1, 1, 1})},
      {"MatMul output of 2^32 from two vectors", R::Unsupported, matmul({65536, 1}, {1, 65536})},
      {"MatMul output past int64", R::Shape, matmul({int64_t{1} << 40, 0}, {0, int64_t{1} << 40})},
      {"Gemm of rank 3", R::Shape, gemm({1, 2, 3}, {3, 2})},
      {"Gemm of rank 1", R::Shape, gemm({3}, {3, 2})},
      {"Gemm inner dimensions differ under transA", R::Shape,
       gemm({2, 3}, {3, 2}, GemmAttributes{1.0f, 1.0f, true, false})},
      {"Gemm int64 C", R::Unsupported, [] {
         // Two elements broadcast over the 2x2 output, so only the element type is wrong.
         Tensor c = Of(DType::I64, {2});
         jkhost::Gemm(H(), F({2, 3}), F({3, 2}), &c, {});
       }},
      {"Gemm C of rank 3", R::Shape, gemmC({2, 3}, {3, 2}, F({1, 2, 2}))},
      {"Gemm C of 3 columns for 2", R::Shape, gemmC({2, 3}, {3, 2}, F({2, 3}))},
      {"Gemm empty C", R::Shape, gemmC({2, 3}, {3, 2}, F({0}))},
      {"Gemm output of 2^32", R::Unsupported, gemm({65536, 1}, {1, 65536})},
      {"MatMulInto negative size", R::Shape, [] { jkhost::MatMulInto(H(), nullptr, nullptr, nullptr, -1, 2, 2, false, false, false); }},
      {"MatMulInto null output", R::Shape, [] {
         // Four floats fill a 2x2 matrix, which makes both operands valid and leaves the null
         // output as the only fault.
         std::vector<float> a(4), b(4);
         jkhost::MatMulInto(H(), a.data(), b.data(), nullptr, 2, 2, 2, false, false, false);
       }},
      {"MatMulInto null operand", R::Shape, [] {
         // The second operand and the output are valid 2x2 buffers, so the refusal has to come
         // from the null first operand.
         std::vector<float> b(4), c(4);
         jkhost::MatMulInto(H(), nullptr, b.data(), c.data(), 2, 2, 2, false, false, false);
       }},
      {"MatMulInto sizes of 2^32 whose products wrap to 0", R::Unsupported,
       [] { jkhost::MatMulInto(H(), nullptr, nullptr, nullptr, int64_t{1} << 32, int64_t{1} << 32, int64_t{1} << 32,
                               false, false, false); }},
      {"MatMulInto transposed sizes of 2^32", R::Unsupported, [] {
         // A real output pointer rules out the null output as the cause. The buffer has only four
         // floats, so the call must be refused before anything is written. Multiplying two sizes
         // of 2^32 gives 2^64, which wraps to 0 and could pass for an empty matrix.
         std::vector<float> c(4);
         jkhost::MatMulInto(H(), nullptr, nullptr, c.data(), int64_t{1} << 32, int64_t{1} << 32, int64_t{1} << 32,
                            true, true, false);
       }},
      {"Gemm output of 2^80 from empty operands", R::Unsupported,
       gemm({int64_t{1} << 40, 0}, {0, int64_t{1} << 40})},
      {"MatMulInto output of 2^32", R::Unsupported,
       [] { jkhost::MatMulInto(H(), nullptr, nullptr, nullptr, 65536, 65536, 0, false, false, false); }},
  };
}

TEST(OperatorRobustness, MatMulRefusesHostileInputs) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  ExpectRefused(MatMulRows());
}

// ---- the results ONNX defines for degenerate inputs ------------------------------

void ExpectTensor(const Tensor& y, const Shape& shape, const std::vector<float>& values) {
  // The fatal checks leave only this helper, so the test goes on with its next case. Their order
  // matters: the type is confirmed before the values are read as float.
  ASSERT_EQ(y.shape(), shape);
  ASSERT_EQ(y.dtype(), DType::F32);
  const std::vector<float> got = y.values<float>();
  // Guards the indexing below, which runs over the expected list and would read past the end of a
  // shorter result.
  ASSERT_EQ(got.size(), values.size());
  // NaN never compares equal to itself, so an expected NaN is matched by any NaN. Other entries
  // are compared through jktest::Bits and not with float equality.
  for (size_t i = 0; i < values.size(); ++i)
    if (std::isnan(values[i])) EXPECT_TRUE(std::isnan(got[i])) << i;
    else EXPECT_EQ(jktest::Bits(got[i]), jktest::Bits(values[i])) << i << ": " << got[i] << " for " << values[i];
}

// The counterpart of the refusal tables: these inputs are empty or extreme yet well defined, so
// they must be accepted. The cases share one host, and each sits in its own scope so that its
// trace ends with it.
TEST(OperatorRobustness, DegenerateInputsGiveTheOnnxResult) {
  JK_REQUIRE_JOB(jk::JobId::ConvJob);
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::ReduceSumF32Job);
  jkhost::Host& host = H();
  {
    SCOPED_TRACE("Conv with no batch item");
    // The spatial size is still worked out, 4 - 3 + 1 = 2, although no element exists. With an
    // empty value list the check comes down to shape and type.
    ExpectTensor(jkhost::Conv(host, F({0, 3, 4, 4}), F({2, 3, 3, 3}), nullptr, {}), {0, 2, 2, 2}, {});
  }
  {
    SCOPED_TRACE("Conv with no output channel");
    ExpectTensor(jkhost::Conv(host, F({1, 3, 4, 4}), F({0, 3, 3, 3}), nullptr, {}), {1, 0, 2, 2}, {});
  }
  {
    SCOPED_TRACE("Conv over no input channel: the bias");
    // With no input channel every output is an empty sum plus the bias. Each channel is a 2x2
    // plane, so 1.5 appears four times, followed by four times -2.
    Tensor b = Tensor::F32({2}, {1.5f, -2.0f});
    ExpectTensor(jkhost::Conv(host, F({1, 0, 3, 3}), F({2, 0, 2, 2}), &b, {}), {1, 2, 2, 2},
                 {1.5f, 1.5f, 1.5f, 1.5f, -2.0f, -2.0f, -2.0f, -2.0f});
  }
  {
    SCOPED_TRACE("grouped 1-D and 3-D Conv over no input channel: zeros");
    ConvAttributes a;
    // Zero input channels divide evenly by 3, and each group then owns 0 of them, which is why the
    // weights have 0 as their second dimension. The three output channels fall one to each group.
    a.group = 3;
    // 5 - 2 + 1 = 4 positions for 3 channels give 12 zeros.
    ExpectTensor(jkhost::Conv(host, F({1, 0, 5}), F({3, 0, 2}), nullptr, a), {1, 3, 4}, std::vector<float>(12, 0.0f));
    // The spatial axes shrink to 2, 2 and 1, so the result holds 2 * 3 * 2 * 2 * 1 = 24 zeros.
    ExpectTensor(jkhost::Conv(host, F({2, 0, 2, 3, 2}), F({3, 0, 1, 2, 2}), nullptr, a), {2, 3, 2, 2, 1},
                 std::vector<float>(24, 0.0f));
  }
  {
    SCOPED_TRACE("Conv with lowerClamp +inf");
    ConvAttributes a;
    // An infinite lower bound is legal, unlike the NaN bound in ConvRows. It raises every output
    // to +inf, including the one computed from a NaN input, so the weights need no particular
    // values.
    a.lowerClamp = kInf;
    ExpectTensor(jkhost::Conv(host, Tensor::F32({1, 1, 1, 2}, {1.0f, kNaN}), F({1, 1, 1, 1}), nullptr, a), {1, 1, 1, 2},
                 {kInf, kInf});
  }
  {
    SCOPED_TRACE("MaxPool with no batch item");
    ExpectTensor(jkhost::MaxPool(host, F({0, 2, 5, 5}), PoolWith({2, 2})), {0, 2, 4, 4}, {});
  }
  {
    SCOPED_TRACE("GlobalAveragePool with no channel");
    ExpectTensor(jkhost::GlobalAveragePool(host, F({3, 0, 7})), {3, 0, 1}, {});
  }
  {
    SCOPED_TRACE("ReduceSum over an empty axis");
    // The sum of nothing is 0. The reduced axis stays with size 1, so there is one zero for each
    // of the three columns.
    ExpectTensor(jkhost::Reduce(host, ReduceOp::Sum, F({0, 3}), Axes({0})), {1, 3}, {0.0f, 0.0f, 0.0f});
  }
  {
    SCOPED_TRACE("ReduceMax over an empty axis, keepdims 0");
    // Axis -1 means axis 1 here, and with keepdims off it disappears, leaving two rows. The
    // maximum of nothing is -inf, the value that any other would replace.
    ExpectTensor(jkhost::Reduce(host, ReduceOp::Max, F({2, 0}), Axes({-1}, false)), {2}, {-kInf, -kInf});
  }
  {
    SCOPED_TRACE("ReduceLogSumExp of an empty tensor over a kept axis");
    // The empty axis is not the one being reduced, so the output is empty too and no identity
    // value appears in it.
    ExpectTensor(jkhost::Reduce(host, ReduceOp::LogSumExp, F({0, 4}), Axes({1})), {0, 1}, {});
  }
  {
    SCOPED_TRACE("CumSum of an empty tensor");
    ExpectTensor(jkhost::CumSum(host, F({3, 0}), -1, true, false), {3, 0}, {});
  }
  {
    SCOPED_TRACE("MatMul with an empty inner dimension: zeros");
    // Each of the 2 * 3 outputs is a sum over no products. The operands hold no data, yet the
    // result has six elements that must be written.
    ExpectTensor(jkhost::MatMul(host, F({2, 0}), F({0, 3})), {2, 3}, std::vector<float>(6, 0.0f));
  }
  {
    SCOPED_TRACE("MatMul with an empty batch");
    // A batch of 1 broadcasts to 0, so the result is empty. MatMulRows holds the contrasting case:
    // 0 against 5 does not broadcast and is refused.
    ExpectTensor(jkhost::MatMul(host, F({1, 2, 3}), F({0, 3, 4})), {0, 2, 4}, {});
  }
  {
    SCOPED_TRACE("Gemm with an empty inner dimension: beta * C");
    // C broadcasts along the rows, so each row is 0.5 * {1, -3} = {0.5, -1.5}. An alpha of 2 has
    // no effect because the product is zero.
    Tensor c = Tensor::F32({2}, {1.0f, -3.0f});
    ExpectTensor(jkhost::Gemm(host, F({2, 0}), F({0, 2}), &c, GemmAttributes{2.0f, 0.5f, false, false}), {2, 2},
                 {0.5f, -1.5f, 0.5f, -1.5f});
  }
  {
    SCOPED_TRACE("Gemm with alpha NaN and beta +inf");
    // Non-finite scales are accepted and follow float arithmetic: NaN * 1 + inf * 2 is NaN, and
    // with alpha 1 the same sum, 1 + inf * 2, is +inf.
    Tensor c = Tensor::F32({1}, {2.0f});
    ExpectTensor(jkhost::Gemm(host, Tensor::F32({1, 1}, {1.0f}), Tensor::F32({1, 1}, {1.0f}), &c,
                              GemmAttributes{kNaN, kInf, false, false}),
                 {1, 1}, {kNaN});
    ExpectTensor(jkhost::Gemm(host, Tensor::F32({1, 1}, {1.0f}), Tensor::F32({1, 1}, {1.0f}), &c,
                              GemmAttributes{1.0f, kInf, false, false}),
                 {1, 1}, {kInf});
  }
  {
    SCOPED_TRACE("MatMulInto with an empty inner dimension clears C");
    // Filled with 7 so that a call which returns early without touching the output fails the
    // check.
    std::vector<float> c(6, 7.0f);
    // The sizes are 2 rows, 3 columns and an inner size of 0. Null operands are accepted here
    // because they have no elements, whereas a null operand at inner size 2 is refused in
    // MatMulRows.
    jkhost::MatMulInto(host, nullptr, nullptr, c.data(), 2, 3, 0, false, false, false);
    for (float v : c) EXPECT_EQ(v, 0.0f);
  }
}

}  // namespace
