// The Conv operator's product route (the column matrix times the transposed
// weights on MatMulJob, then bias, clamp and transpose) against the
// single-record convolution job: the same fma chain over the depth from
// +0.0, the same bias addition and clamp, so the same bits, under every
// worker count and random batch splits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "jkhost/errors.h"
#include "jkhost/ops/conv.h"
#include "test_util.h"

namespace {

using jkhost::ConvAttributes;
using jkhost::ConvRoute;
using jkhost::Shape;
using jkhost::Tensor;
using jk::JobId;

struct Case {
  const char* name;
  Shape x;  // [N, C, H, W] or [N, C, W]
  int64_t outChannels;
  Shape kernel;
  std::vector<int64_t> strides, dilations, pads;
  bool bias;
  bool relu;
};

// The two-dimensional one-group shapes of the operator tables (conv_test.cpp),
// then the small-plane layers of ResNet-18 and MobileNetV2 the route is
// chosen for, and a few it is not.
const Case kCases[] = {
    {"pad1_5x5", {1, 2, 5, 5}, 3, {3, 3}, {}, {}, {1, 1, 1, 1}, true, false},
    {"s11_7x9", {1, 3, 7, 9}, 4, {3, 3}, {1, 1}, {}, {1, 1, 1, 1}, false, false},
    {"s22_asym", {1, 3, 9, 11}, 5, {3, 3}, {2, 2}, {}, {1, 0, 0, 1}, true, false},
    {"s12", {1, 2, 8, 13}, 3, {3, 2}, {1, 2}, {}, {0, 1, 2, 0}, true, true},
    {"s21", {1, 2, 11, 6}, 3, {2, 3}, {2, 1}, {}, {1, 1, 1, 1}, true, false},
    {"s33_dil2", {1, 3, 14, 15}, 4, {3, 3}, {3, 3}, {2, 2}, {2, 1, 1, 2}, true, false},
    {"dil_2x3", {1, 2, 12, 12}, 3, {3, 3}, {}, {2, 3}, {1, 1, 1, 1}, false, true},
    {"1d_s2", {2, 3, 20}, 4, {5}, {2}, {}, {2, 1}, true, false},
    {"1d_s3_dil", {1, 3, 31}, 2, {3}, {3}, {2}, {0, 2}, false, false},
    {"m80", {1, 8, 12, 12}, 80, {3, 3}, {}, {}, {1, 1, 1, 1}, true, true},
    {"m130", {1, 4, 5, 5}, 130, {3, 3}, {}, {}, {1, 1, 1, 1}, true, false},
    {"k150", {1, 6, 9, 14}, 5, {5, 5}, {}, {}, {2, 2, 2, 2}, true, false},
    {"k2304_m72", {1, 256, 4, 5}, 72, {3, 3}, {}, {}, {1, 1, 1, 1}, true, false},
    {"kernel_wider_than_input", {1, 2, 4, 3}, 3, {7, 7}, {}, {}, {3, 3, 3, 3}, true, false},
    {"1x1_two_items", {2, 70, 13, 16}, 9, {1, 1}, {}, {}, {}, true, true},
    {"pad_beyond_kernel", {1, 3, 4, 5}, 6, {3, 3}, {}, {}, {4, 3, 4, 5}, true, true},
    // Small planes.
    {"resnet_l4_3x3_512", {1, 512, 7, 7}, 512, {3, 3}, {}, {}, {1, 1, 1, 1}, true, true},
    {"resnet_l4_3x3s2", {1, 256, 14, 14}, 512, {3, 3}, {2, 2}, {}, {1, 1, 1, 1}, false, true},
    {"resnet_l4_1x1s2", {1, 256, 14, 14}, 512, {1, 1}, {2, 2}, {}, {}, true, false},
    {"resnet_l3_3x3_256", {1, 256, 14, 14}, 256, {3, 3}, {}, {}, {1, 1, 1, 1}, true, true},
    {"mbv2_1x1_960to320", {1, 960, 7, 7}, 320, {1, 1}, {}, {}, {}, true, false},
    {"mbv2_1x1_320to1280", {1, 320, 7, 7}, 1280, {1, 1}, {}, {}, {}, true, true},
    {"mbv2_1x1_960to160", {1, 960, 7, 7}, 160, {1, 1}, {}, {}, {}, true, false},
    {"mbv2_1x1_96to576_14", {2, 96, 14, 14}, 576, {1, 1}, {}, {}, {}, true, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ConvAttributes AttributesOf(const Case& c) {
  ConvAttributes a;
  a.strides = c.strides;
  a.dilations = c.dilations;
  a.pads = c.pads;
  if (c.relu) a.lowerClamp = 0.0f;
  return a;
}

Shape WeightShapeOf(const Case& c) {
  Shape w = {c.outChannels, c.x[1]};
  w.insert(w.end(), c.kernel.begin(), c.kernel.end());
  return w;
}

Shape OutputShapeOf(jkhost::Host& host, const Tensor& x, const Tensor& w, const ConvAttributes& a) {
  return jkhost::Conv(host, x, w, nullptr, a).shape();
}

void ExpectSameBits(const Tensor& y, const Tensor& expected, const std::string& what) {
  ASSERT_EQ(y.shape(), expected.shape()) << what;
  for (int64_t i = 0; i < y.size(); ++i)
    ASSERT_EQ(jktest::Bits(y.data<float>()[i]), jktest::Bits(expected.data<float>()[i])) << what << ", element " << i;
}

class ConvProductTest : public ::testing::TestWithParam<Case> {};

// The product route, one-shot and prepared (forced, and where the rule takes
// it), gives the bits of the single-record job run on one worker.
TEST_P(ConvProductTest, GivesTheSingleRecordJobBits) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const Case& c = GetParam();
  const ConvAttributes a = AttributesOf(c);
  const Shape wShape = WeightShapeOf(c);
  const Tensor x = Tensor::F32(c.x, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(c.x)), 71));
  const Tensor w = Tensor::F32(wShape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(wShape)), 72));
  const Tensor b = Tensor::F32({c.outChannels}, jktest::RandomFloats(static_cast<size_t>(c.outChannels), 73));
  const Tensor* bias = c.bias ? &b : nullptr;
  jkhost::Host& one = jktest::HostWith(1);
  Tensor single(jkhost::DType::F32, OutputShapeOf(one, x, w, a));
  jkhost::ConvIntoVia(one, ConvRoute::Job, x, w, bias, a, single);
  const jkhost::PreparedConv prepared = jkhost::PrepareConv(one, w, bias, a);

  const jkhost::RunOptions splits[] = {jktest::Split(1, 0), jktest::Split(2, 1, true, 3), jktest::Split(7, 1, true, 5),
                                       jktest::Split(7, 2)};
  for (const jkhost::RunOptions& split : splits) {
    SCOPED_TRACE(::testing::Message() << split.workers << " workers");
    jkhost::Host& host = jktest::HostWith(split.workers);
    host.defaults() = split;
    Tensor y(jkhost::DType::F32, single.shape());
    std::fill(y.data<float>(), y.data<float>() + y.size(), std::numeric_limits<float>::quiet_NaN());
    jkhost::ConvIntoVia(host, ConvRoute::Product, x, w, bias, a, y);
    Tensor fromPrepared(jkhost::DType::F32, single.shape()), forced(jkhost::DType::F32, single.shape());
    for (int run = 0; run < 2; ++run) {  // the panels laid out, then reused
      prepared.RunInto(host, x, fromPrepared);
      prepared.RunIntoVia(host, ConvRoute::Product, x, forced);
    }
    host.defaults() = jkhost::RunOptions{};
    ExpectSameBits(y, single, "one-shot product route");
    ExpectSameBits(fromPrepared, single, "prepared, chosen route");
    ExpectSameBits(forced, single, "prepared product route");
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConvProductTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A NaN in the input reaches every output whose window covers it; the clamp
// maps it to outputMin on the product route as on the job, and to -inf
// without a clamp.
TEST(ConvProduct, NaNSumsBecomeOutputMin) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  for (bool relu : {true, false}) {
    std::vector<float> xv = jktest::RandomFloats(2 * 6 * 9, 81);
    xv[6 * 9 + 2 * 9 + 4] = std::numeric_limits<float>::quiet_NaN();  // channel 1, row 2, column 4
    const Tensor x = Tensor::F32({1, 2, 6, 9}, xv);
    const Tensor w = Tensor::F32({3, 2, 3, 3}, jktest::RandomFloats(3 * 2 * 9, 82));
    const Tensor b = Tensor::F32({3}, {0.25f, -0.5f, 1.0f});
    ConvAttributes a;
    a.pads = {1, 1, 1, 1};
    if (relu) a.lowerClamp = 0.0f;
    for (int workers : jktest::WorkerCounts()) {
      jkhost::Host& host = jktest::HostWith(workers);
      Tensor y(jkhost::DType::F32, {1, 3, 6, 9});
      jkhost::ConvIntoVia(host, ConvRoute::Product, x, w, &b, a, y);
      for (int64_t m = 0; m < 3; ++m)
        for (int64_t oy = 0; oy < 6; ++oy)
          for (int64_t ox = 0; ox < 9; ++ox) {
            const float v = y.data<float>()[(m * 6 + oy) * 9 + ox];
            if (oy >= 1 && oy <= 3 && ox >= 3 && ox <= 5)
              EXPECT_EQ(jktest::Bits(v), jktest::Bits(relu ? 0.0f : -std::numeric_limits<float>::infinity()))
                  << workers << " workers, " << m << " " << oy << "," << ox;
            else
              EXPECT_FALSE(std::isnan(v));
          }
    }
  }
}

// The rule takes the small-plane layers the product computes faster and
// leaves the others on the job.
TEST(ConvProduct, RuleTakesTheSmallPlaneLayersOnly) {
  struct Rule {
    const char* layer;
    int64_t M, outH, outW, channels, taps;
    bool strided;
    int workers;
    bool product;
  };
  const Rule rules[] = {
      {"resnet layer4 3x3", 512, 7, 7, 512, 9, false, 1, true},
      {"resnet layer4 3x3, 4 workers", 512, 7, 7, 512, 9, false, 4, true},
      {"resnet layer4 3x3 stride 2", 512, 7, 7, 256, 9, true, 1, true},
      {"resnet layer4 3x3 stride 2, 4 workers", 512, 7, 7, 256, 9, true, 4, true},
      {"resnet layer4 1x1 stride 2", 512, 7, 7, 256, 1, true, 1, true},
      {"resnet layer4 1x1 stride 2, 4 workers", 512, 7, 7, 256, 1, true, 4, false},
      {"resnet layer4 3x3, 15 workers", 512, 7, 7, 512, 9, false, 15, false},
      {"resnet layer3 3x3", 256, 14, 14, 256, 9, false, 1, false},
      {"resnet layer1 3x3", 64, 56, 56, 64, 9, false, 1, false},
      {"mobilenet 1x1 960 to 320", 320, 7, 7, 960, 1, false, 1, false},
      {"mobilenet 1x1 320 to 1280", 1280, 7, 7, 320, 1, false, 1, false},
      {"mobilenet 1x1 960 to 160", 160, 7, 7, 960, 1, false, 1, false},
      {"mobilenet 1x1 160 to 960", 960, 7, 7, 160, 1, false, 1, false},
      {"mobilenet 1x1 96 to 576 at 14", 576, 14, 14, 96, 1, false, 1, false},
  };
  for (const Rule& r : rules)
    EXPECT_EQ(jkhost::ConvProductPays(r.M, r.outH, r.outW, r.channels, r.taps, r.strided, r.workers), r.product)
        << r.layer;
}

// Prepared convolutions run together, some on the product route (ResNet-18's
// layer4 entry: 3 x 3 and 1 x 1 of stride 2 over one input) and one on the
// job, give each output the bits of the single-record job run.
TEST(ConvProduct, RunTogetherMixesTheRoutes) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const Tensor x = Tensor::F32({1, 256, 14, 14}, jktest::RandomFloats(256 * 196, 101));
  const Tensor small = Tensor::F32({1, 8, 9, 9}, jktest::RandomFloats(8 * 81, 102));
  ConvAttributes s2pad, s2, pad;  // ResNet's strided pair; a small 3 x 3 left on the job
  s2pad.strides = {2, 2};
  s2pad.pads = {1, 1, 1, 1};
  s2pad.lowerClamp = 0.0f;
  s2.strides = {2, 2};
  pad.pads = {1, 1, 1, 1};
  const Tensor w3 = Tensor::F32({512, 256, 3, 3}, jktest::RandomFloats(512 * 256 * 9, 103));
  const Tensor w1 = Tensor::F32({512, 256, 1, 1}, jktest::RandomFloats(512 * 256, 104));
  const Tensor ws = Tensor::F32({6, 8, 3, 3}, jktest::RandomFloats(6 * 8 * 9, 105));
  const Tensor b = Tensor::F32({512}, jktest::RandomFloats(512, 106));
  jkhost::Host& one = jktest::HostWith(1);
  ASSERT_TRUE(jkhost::ConvProductPays(512, 7, 7, 256, 9, true, 1));
  ASSERT_TRUE(jkhost::ConvProductPays(512, 7, 7, 256, 1, true, 1));
  const jkhost::PreparedConv c3 = jkhost::PrepareConv(one, w3, &b, s2pad);
  const jkhost::PreparedConv c1 = jkhost::PrepareConv(one, w1, nullptr, s2);
  Tensor e3(jkhost::DType::F32, {1, 512, 7, 7}), e1(jkhost::DType::F32, {1, 512, 7, 7}),
      es(jkhost::DType::F32, {1, 6, 9, 9});
  const Tensor bs = Tensor::F32({6}, std::vector<float>(b.data<float>(), b.data<float>() + 6));
  jkhost::ConvIntoVia(one, ConvRoute::Job, x, w3, &b, s2pad, e3);
  jkhost::ConvIntoVia(one, ConvRoute::Job, x, w1, nullptr, s2, e1);
  const jkhost::PreparedConv csb = jkhost::PrepareConv(one, ws, &bs, pad);
  jkhost::ConvIntoVia(one, ConvRoute::Job, small, ws, &bs, pad, es);
  for (int workers : jktest::WorkerCounts()) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    jkhost::Host& host = jktest::HostWith(workers);
    Tensor y3(jkhost::DType::F32, e3.shape()), y1(jkhost::DType::F32, e1.shape()), ys(jkhost::DType::F32, es.shape());
    jkhost::RunPreparedConvsTogether(host, {{&c3, &x, &y3}, {&csb, &small, &ys}, {&c1, &x, &y1}});
    ExpectSameBits(y3, e3, "3 x 3 stride 2");
    ExpectSameBits(y1, e1, "1 x 1 stride 2");
    ExpectSameBits(ys, es, "job");
  }
}

// Grouped, depthwise and three-dimensional convolutions are the job's.
TEST(ConvProduct, RefusesWhatItDoesNotCompute) {
  jkhost::Host& host = jktest::HostWith(1);
  ConvAttributes grouped;
  grouped.group = 2;
  const Tensor x = Tensor::F32({1, 4, 5, 5}, jktest::RandomFloats(100, 91));
  const Tensor w = Tensor::F32({4, 2, 3, 3}, jktest::RandomFloats(72, 92));
  Tensor y(jkhost::DType::F32, {1, 4, 3, 3});
  EXPECT_THROW(jkhost::ConvIntoVia(host, ConvRoute::Product, x, w, nullptr, grouped, y), jkhost::UnsupportedError);
  const Tensor x3 = Tensor::F32({1, 2, 3, 4, 5}, jktest::RandomFloats(120, 93));
  const Tensor w3 = Tensor::F32({2, 2, 1, 1, 1}, jktest::RandomFloats(4, 94));
  Tensor y3(jkhost::DType::F32, {1, 2, 3, 4, 5});
  EXPECT_THROW(jkhost::ConvIntoVia(host, ConvRoute::Product, x3, w3, nullptr, ConvAttributes{}, y3),
               jkhost::UnsupportedError);
}

}  // namespace
