// ConvJob through its exported entry and the Conv operator.
//
// Every output is checked twice: bit for bit against the operation order the
// job promises (general mode: one fma chain over the depth in increasing k
// from +0.0, zeros for padded taps, then one bias addition; direct mode: a
// chain from the bias over the in-range kernel rows, columns outside the
// input read as 0), and against a double-precision convolution within
//   |y - ref| <= (K + 2) * 2^-24 * (sum |x * w| + |bias|)
// (the rounding of a K-term chain plus the bias addition).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jkhost/ops/conv.h"
#include "kernels/conv/conv.h"
#include "test_util.h"

namespace {

using jkhost::ConvAttributes;
using jkhost::Shape;
using jkhost::Tensor;
using jk::JobId;

// A convolution problem in (depth, height, width) form; 1-D and 2-D problems
// have unit leading axes.
struct Problem {
  int64_t batch = 1, channels = 1, outChannels = 1, group = 1;
  int64_t in[3] = {1, 1, 1}, kernel[3] = {1, 1, 1}, out[3] = {1, 1, 1};
  int64_t stride[3] = {1, 1, 1}, dilation[3] = {1, 1, 1}, pad[3] = {0, 0, 0};
  bool bias = false;
  float outputMin = -std::numeric_limits<float>::infinity();
  bool direct = false;
};

struct Data {
  std::vector<float> x, w, b;
};

inline float Clamp(float v, float lo) { return v > lo ? v : lo; }

// Input value at (n, channel, z, y, x) or nullopt outside the input.
std::optional<float> At(const Problem& p, const Data& d, int64_t n, int64_t c, int64_t z, int64_t y, int64_t x) {
  if (z < 0 || z >= p.in[0] || y < 0 || y >= p.in[1] || x < 0 || x >= p.in[2]) return std::nullopt;
  return d.x[(((n * p.channels + c) * p.in[0] + z) * p.in[1] + y) * p.in[2] + x];
}

// Visits every output with its window: fn(outputIndex, m, tap) where tap(k)
// yields (input value or nullopt, weight) for k over the group's depth.
template <typename Fn>
void ForEachOutput(const Problem& p, Fn fn) {
  const int64_t cg = p.channels / p.group, mg = p.outChannels / p.group;
  const int64_t ks = p.kernel[0] * p.kernel[1] * p.kernel[2];
  int64_t index = 0;
  for (int64_t n = 0; n < p.batch; ++n)
    for (int64_t m = 0; m < p.outChannels; ++m)
      for (int64_t oz = 0; oz < p.out[0]; ++oz)
        for (int64_t oy = 0; oy < p.out[1]; ++oy)
          for (int64_t ox = 0; ox < p.out[2]; ++ox, ++index) {
            const int64_t g = m / mg;
            auto tap = [&, n, m, oz, oy, ox, g](const Data& d, int64_t k, int64_t* rowOut) {
              const int64_t c = k / ks, t = k % ks;
              const int64_t kz = t / (p.kernel[1] * p.kernel[2]), ky = t / p.kernel[2] % p.kernel[1],
                            kx = t % p.kernel[2];
              const int64_t iz = oz * p.stride[0] + kz * p.dilation[0] - p.pad[0];
              const int64_t iy = oy * p.stride[1] + ky * p.dilation[1] - p.pad[1];
              const int64_t ix = ox * p.stride[2] + kx * p.dilation[2] - p.pad[2];
              if (rowOut) *rowOut = (iz >= 0 && iz < p.in[0] && iy >= 0 && iy < p.in[1]) ? 1 : 0;
              return std::make_pair(At(p, d, n, g * cg + c, iz, iy, ix), d.w[m * cg * ks + k]);
            };
            fn(index, m, cg * ks, tap);
          }
}

// The bits the job promises.
std::vector<float> Promised(const Problem& p, const Data& d) {
  std::vector<float> y(p.batch * p.outChannels * p.out[0] * p.out[1] * p.out[2]);
  ForEachOutput(p, [&](int64_t index, int64_t m, int64_t K, auto tap) {
    float v;
    if (p.direct) {
      v = p.bias ? d.b[m] : 0.0f;
      for (int64_t k = 0; k < K; ++k) {
        int64_t rowInside = 0;
        auto [x, w] = tap(d, k, &rowInside);
        if (rowInside) v = std::fmaf(w, x.value_or(0.0f), v);
      }
    } else {
      v = 0.0f;
      for (int64_t k = 0; k < K; ++k) {
        auto [x, w] = tap(d, k, nullptr);
        v = std::fmaf(w, x.value_or(0.0f), v);
      }
      if (p.bias) v += d.b[m];
    }
    y[index] = Clamp(v, p.outputMin);
  });
  return y;
}

// Fails when some output is farther from the double-precision convolution
// than the bound above.
::testing::AssertionResult NearReference(const Problem& p, const Data& d, const float* y) {
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  int reported = 0;
  ForEachOutput(p, [&](int64_t index, int64_t m, int64_t K, auto tap) {
    double sum = p.bias ? d.b[m] : 0.0, magnitude = p.bias ? std::fabs(d.b[m]) : 0.0;
    for (int64_t k = 0; k < K; ++k) {
      auto [x, w] = tap(d, k, nullptr);
      if (!x) continue;
      sum += double(*x) * w;
      magnitude += std::fabs(double(*x) * w);
    }
    const double bound = (K + 2) * std::ldexp(1.0, -24) * magnitude;
    const double expected = std::max(sum, double(p.outputMin));
    if (!(std::fabs(y[index] - expected) <= bound) && reported++ < 5) {
      if (result) result = ::testing::AssertionFailure();
      result << "output " << index << ": " << y[index] << " vs " << expected << " (bound " << bound << ")\n";
    }
  });
  return result;
}

::testing::AssertionResult SameBits(const std::vector<float>& expected, const float* y) {
  for (size_t i = 0; i < expected.size(); ++i)
    if (jktest::Bits(expected[i]) != jktest::Bits(y[i]))
      return ::testing::AssertionFailure() << "output " << i << ": " << y[i] << " (0x" << std::hex
                                           << jktest::Bits(y[i]) << "), promised " << expected[i] << " (0x"
                                           << jktest::Bits(expected[i]) << ")";
  return ::testing::AssertionSuccess();
}

Data MakeData(const Problem& p, uint32_t seed) {
  Data d;
  const int64_t ks = p.kernel[0] * p.kernel[1] * p.kernel[2];
  d.x = jktest::RandomFloats(p.batch * p.channels * p.in[0] * p.in[1] * p.in[2], seed);
  d.w = jktest::RandomFloats(p.outChannels * (p.channels / p.group) * ks, seed + 1);
  d.b = jktest::RandomFloats(p.outChannels, seed + 2, -0.5f, 0.5f);
  return d;
}

// ---- the operator over a table of problems -----------------------------------

struct OpCase {
  const char* name;
  Shape x;                // [N, C, spatial...]
  int64_t outChannels;
  int64_t group;
  Shape kernel;
  std::vector<int64_t> strides, dilations, pads;  // ONNX form; empty: defaults
  const char* autoPad;
  bool bias;
  std::optional<float> clamp;
  bool direct;            // the host must pick the direct depthwise mode
  Shape expectOutput;     // spatial output sizes
};

const OpCase kOpCases[] = {
    // Gather routines (2-D): strides (1,1), (2,2), unequal, equal other than 1 and 2.
    {"pad1_5x5", {1, 2, 5, 5}, 3, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {5, 5}},
    {"s11_7x9", {1, 3, 7, 9}, 4, 1, {3, 3}, {1, 1}, {}, {1, 1, 1, 1}, "NOTSET", false, {}, false, {7, 9}},
    {"s22_asym", {1, 3, 9, 11}, 5, 1, {3, 3}, {2, 2}, {}, {1, 0, 0, 1}, "NOTSET", true, {}, false, {4, 5}},
    {"s12", {1, 2, 8, 13}, 3, 1, {3, 2}, {1, 2}, {}, {0, 1, 2, 0}, "NOTSET", true, {}, false, {8, 7}},
    {"s21", {1, 2, 11, 6}, 3, 1, {2, 3}, {2, 1}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {6, 6}},
    {"s33_dil2", {1, 3, 14, 15}, 4, 1, {3, 3}, {3, 3}, {2, 2}, {2, 1, 1, 2}, "NOTSET", true, {}, false, {5, 5}},
    {"dil_2x3", {1, 2, 12, 12}, 3, 1, {3, 3}, {}, {2, 3}, {1, 1, 1, 1}, "NOTSET", false, {}, false, {10, 8}},
    // Gather routines (3-D): all strides 1, width stride 2, general.
    {"3d_s111", {1, 2, 4, 5, 6}, 3, 1, {3, 3, 3}, {}, {}, {1, 1, 1, 1, 1, 1}, "NOTSET", true, {}, false, {4, 5, 6}},
    {"3d_s112", {1, 2, 5, 6, 9}, 3, 1, {2, 3, 3}, {1, 1, 2}, {}, {0, 1, 1, 1, 0, 0}, "NOTSET", true, {}, false,
     {5, 5, 4}},
    {"3d_s222", {1, 2, 7, 7, 7}, 2, 1, {3, 3, 3}, {2, 2, 2}, {}, {1, 1, 1, 1, 1, 1}, "NOTSET", false, {}, false,
     {4, 4, 4}},
    {"3d_s121", {1, 2, 5, 8, 6}, 3, 1, {3, 2, 3}, {1, 2, 1}, {1, 1, 1}, {1, 0, 1, 1, 1, 1}, "NOTSET", true, {},
     false, {5, 4, 6}},
    {"3d_s313_dil", {1, 2, 9, 6, 10}, 2, 1, {2, 2, 3}, {3, 1, 3}, {2, 1, 2}, {0, 0, 2, 1, 1, 0}, "NOTSET", true, {},
     false, {3, 6, 3}},
    // Groups, depthwise in both modes.
    {"groups2", {2, 4, 6, 7}, 6, 2, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {6, 7}},
    {"groups3_batch2", {2, 6, 9, 5}, 9, 3, {2, 2}, {2, 1}, {}, {}, "NOTSET", true, {0.0f}, false, {4, 4}},
    {"dw_direct", {1, 3, 9, 10}, 3, 3, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, true, {9, 10}},
    {"dw_direct_wide", {2, 2, 5, 70}, 2, 2, {3, 5}, {}, {}, {1, 2, 1, 2}, "NOTSET", true, {}, true, {5, 70}},
    {"dw_direct_s2", {1, 3, 11, 29}, 3, 3, {3, 3}, {3, 2}, {}, {1, 1, 0, 1}, "NOTSET", true, {}, true, {4, 15}},
    {"dw_direct_s2_k5", {1, 2, 9, 23}, 2, 2, {3, 5}, {1, 2}, {}, {1, 2, 1, 2}, "NOTSET", true, {}, true, {9, 12}},
    {"dw_direct_nobias", {1, 2, 6, 7}, 2, 2, {3, 3}, {1, 2}, {}, {1, 1, 1, 1}, "NOTSET", false, {}, true, {6, 4}},
    {"dw_direct_bigpad", {1, 2, 4, 5}, 2, 2, {3, 3}, {}, {}, {4, 3, 4, 5}, "NOTSET", true, {}, true, {10, 11}},
    {"dw_direct_1d_k11", {1, 2, 50}, 2, 2, {11}, {}, {}, {5, 5}, "NOTSET", true, {}, true, {50}},
    {"dw_direct_130", {1, 2, 3, 130}, 2, 2, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {0.0f}, true, {3, 130}},
    // Direct 3 x 3 at height stride 1: rows inside the input go four at a
    // time (pads at both borders, leftover rows, edge chunks at both ends).
    {"dw_direct_rows", {1, 2, 19, 37}, 2, 2, {3, 3}, {}, {}, {2, 1, 0, 1}, "NOTSET", true, {0.0f}, true, {19, 37}},
    {"dw_direct_rows_s12", {1, 3, 14, 33}, 3, 3, {3, 3}, {1, 2}, {}, {1, 0, 1, 1}, "NOTSET", true, {}, true, {14, 16}},
    // Small planes: the last chunk of each row stores 1 to 7 outputs (width
    // stride 1) or 1 to 3 (width stride 2), nothing past them.
    {"dw_direct_w1", {1, 3, 5, 1}, 3, 3, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, true, {5, 1}},
    {"dw_direct_w4", {1, 3, 6, 4}, 3, 3, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, true, {6, 4}},
    {"dw_direct_w6", {1, 3, 9, 6}, 3, 3, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {0.0f}, true, {9, 6}},
    {"dw_direct_7x7", {2, 4, 7, 7}, 4, 4, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {0.0f}, true, {7, 7}},
    {"dw_direct_s2_out1", {1, 3, 3, 2}, 3, 3, {3, 3}, {2, 2}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, true, {2, 1}},
    {"dw_direct_s2_out2", {1, 3, 4, 4}, 3, 3, {3, 3}, {2, 2}, {}, {1, 1, 1, 1}, "NOTSET", false, {}, true, {2, 2}},
    {"dw_direct_s2_14to7", {1, 4, 14, 14}, 4, 4, {3, 3}, {2, 2}, {}, {1, 1, 1, 1}, "NOTSET", true, {0.0f}, true, {7, 7}},
    // Direct 3 x 3 at height stride 2 in blocks of rows: border blocks, one
    // to three last rows, interior and edge chunks, pads past the kernel.
    {"dw_direct_rows_s22", {1, 2, 23, 45}, 2, 2, {3, 3}, {2, 2}, {}, {1, 1, 0, 1}, "NOTSET", true, {}, true, {11, 23}},
    {"dw_direct_rows_s21", {2, 2, 18, 37}, 2, 2, {3, 3}, {2, 1}, {}, {0, 1, 2, 1}, "NOTSET", false, {0.0f}, true, {9, 37}},
    {"dw_direct_rows_s22_bigpad", {1, 2, 5, 6}, 2, 2, {3, 3}, {2, 2}, {}, {3, 2, 4, 3}, "NOTSET", true, {}, true, {5, 5}},
    {"dw_direct_rows_nopad", {2, 2, 12, 20}, 2, 2, {3, 3}, {}, {}, {}, "NOTSET", false, {}, true, {10, 18}},
    {"dw_general_dil", {1, 3, 9, 10}, 3, 3, {3, 3}, {}, {2, 2}, {2, 2, 2, 2}, "NOTSET", true, {}, false, {9, 10}},
    {"dw_general_s3", {1, 3, 9, 10}, 3, 3, {3, 3}, {1, 3}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {9, 4}},
    {"dw_multiplier2", {1, 3, 7, 8}, 6, 3, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {7, 8}},
    {"dw_3d", {1, 3, 4, 5, 6}, 3, 3, {3, 3, 3}, {}, {}, {1, 1, 1, 1, 1, 1}, "NOTSET", true, {}, false, {4, 5, 6}},
    // 1-D.
    {"1d_s2", {2, 3, 20}, 4, 1, {5}, {2}, {}, {2, 1}, "NOTSET", true, {}, false, {10}},
    {"1d_s3_dil", {1, 3, 31}, 2, 1, {3}, {3}, {2}, {0, 2}, "NOTSET", false, {}, false, {10}},
    // Channels above 64, spatial above 120, K over several depth blocks.
    {"m80", {1, 8, 12, 12}, 80, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {12, 12}},
    {"m130_ge_n", {1, 4, 5, 5}, 130, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {5, 5}},
    {"n169", {1, 3, 13, 13}, 4, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {13, 13}},
    {"k150", {1, 6, 9, 14}, 5, 1, {5, 5}, {}, {}, {2, 2, 2, 2}, "NOTSET", true, {}, false, {9, 14}},
    {"k2304_m72", {1, 256, 4, 5}, 72, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {4, 5}},
    // A last tile of 76 positions (one lone group of 8 columns) over 20
    // channels (8 + 8 + 4 rows) and three depth blocks.
    {"ragged76_m20_k144", {1, 16, 14, 14}, 20, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {14, 14}},
    {"same_kernel_wider_than_input", {1, 2, 4, 3}, 3, 1, {7, 7}, {}, {}, {3, 3, 3, 3}, "NOTSET", true, {}, false, {4, 3}},
    // 1 x 1 x 1 with a pad after the last depth plane: the outputs past the
    // input planes read zeros, not the next channel.
    {"3d_1x1_depth_end_pad", {1, 3, 3, 4, 5}, 2, 1, {1, 1, 1}, {}, {}, {0, 0, 0, 1, 0, 0}, "NOTSET", true, {}, false,
     {4, 4, 5}},
    // 1 x 1 over full tiles and a ragged last one, two batch items.
    {"1x1_two_items", {2, 70, 13, 16}, 9, 1, {1, 1}, {}, {}, {}, "NOTSET", true, {0.0f}, false, {13, 16}},
    {"1x1_long_rows", {1, 70, 11, 24}, 9, 1, {1, 1}, {}, {}, {}, "NOTSET", true, {}, false, {11, 24}},
    // Bands of channels (130 >= 100 positions) over three depth blocks: on
    // one worker a batch takes the three bands of the plane together.
    {"channel_bands_k144", {1, 16, 10, 10}, 130, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {}, false, {10, 10}},
    {"channel_bands_two_items", {2, 8, 12, 13}, 200, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", false, {0.0f}, false,
     {12, 13}},
    // auto_pad.
    {"same_upper", {1, 2, 8, 9}, 3, 1, {4, 4}, {2, 2}, {}, {}, "SAME_UPPER", true, {}, false, {4, 5}},
    {"same_lower", {1, 2, 8, 9}, 3, 1, {4, 4}, {2, 2}, {}, {}, "SAME_LOWER", true, {}, false, {4, 5}},
    {"valid", {1, 2, 8, 9}, 3, 1, {3, 2}, {}, {}, {}, "VALID", true, {}, false, {6, 8}},
    {"same_upper_dw", {1, 4, 8, 9}, 4, 4, {4, 4}, {1, 2}, {}, {}, "SAME_UPPER", true, {}, true, {8, 5}},
    // Clamp (fused ReLU).
    {"relu", {1, 4, 10, 10}, 6, 1, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", true, {0.0f}, false, {10, 10}},
    {"clamp_neg", {1, 4, 10, 10}, 6, 2, {3, 3}, {}, {}, {1, 1, 1, 1}, "NOTSET", false, {-0.25f}, false, {10, 10}},
};

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

Problem ProblemOf(const OpCase& c, const jkhost::WindowGeometry& g) {
  Problem p;
  const size_t rank = c.x.size() - 2;
  const size_t first = 3 - rank;
  p.batch = c.x[0];
  p.channels = c.x[1];
  p.outChannels = c.outChannels;
  p.group = c.group;
  for (size_t i = 0; i < rank; ++i) {
    p.in[first + i] = g.input[i];
    p.kernel[first + i] = g.kernel[i];
    p.out[first + i] = g.output[i];
    p.stride[first + i] = g.strides[i];
    p.dilation[first + i] = g.dilations[i];
    p.pad[first + i] = g.padBegin[i];
  }
  p.bias = c.bias;
  if (c.clamp) p.outputMin = *c.clamp;
  p.direct = c.direct;
  return p;
}

// The operator's attributes and the weight shape of a case.
ConvAttributes AttributesOf(const OpCase& c) {
  ConvAttributes a;
  a.strides = c.strides;
  a.dilations = c.dilations;
  a.pads = c.pads;
  a.autoPad = c.autoPad;
  a.group = c.group;
  a.lowerClamp = c.clamp;
  return a;
}
Shape WeightShapeOf(const OpCase& c) {
  Shape wShape = {c.outChannels, c.x[1] / c.group};
  for (int64_t k : c.kernel) wShape.push_back(k);
  return wShape;
}

class ConvOpTest : public ::testing::TestWithParam<OpCase> {};

TEST_P(ConvOpTest, MatchesPromisedBitsAndReferenceUnderAnySplit) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const OpCase& c = GetParam();
  const ConvAttributes a = AttributesOf(c);
  const Shape wShape = WeightShapeOf(c);
  jkhost::WindowAttributes wa = a;
  wa.kernelShape = c.kernel;
  const Problem p = ProblemOf(c, jkhost::ComputeWindow("test", Shape(c.x.begin() + 2, c.x.end()), wa));
  ASSERT_EQ(Shape(p.out + 3 - (c.x.size() - 2), p.out + 3), c.expectOutput);

  const Data d = MakeData(p, 17);
  const Tensor x = Tensor::F32(c.x, d.x);
  const Tensor w = Tensor::F32(wShape, d.w);
  const Tensor b = Tensor::F32({c.outChannels}, d.b);
  const std::vector<float> promised = Promised(p, d);
  ASSERT_TRUE(NearReference(p, d, promised.data())) << "the promised order is a convolution";

  const jkhost::RunOptions splits[] = {jktest::Split(1, 0), jktest::Split(2, 1, true, 3), jktest::Split(7, 1, true, 5),
                                       jktest::Split(7, 2)};
  for (const jkhost::RunOptions& split : splits) {
    jkhost::Host& host = jktest::HostWith(split.workers);
    host.defaults() = split;
    const Tensor y = jkhost::Conv(host, x, w, c.bias ? &b : nullptr, a);
    host.defaults() = jkhost::RunOptions{};
    Shape expectShape = {c.x[0], c.outChannels};
    expectShape.insert(expectShape.end(), c.expectOutput.begin(), c.expectOutput.end());
    ASSERT_EQ(y.shape(), expectShape);
    EXPECT_TRUE(SameBits(promised, y.data<float>())) << split.workers << " workers";
    EXPECT_TRUE(NearReference(p, d, y.data<float>())) << split.workers << " workers";
  }
}

// The prepared form, and the channel slabs that one-shot and prepared runs
// split small records into on several workers, give the bits of the single
// record run on one worker. Batches of 3 items make the slabs span planes.
TEST_P(ConvOpTest, PreparedAndSlabRunsMatchTheSingleRecordRun) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const OpCase& c = GetParam();
  const ConvAttributes a = AttributesOf(c);
  const Shape wShape = WeightShapeOf(c);
  for (int64_t items : {c.x[0], int64_t{3}}) {
    Shape xShape = c.x;
    xShape[0] = items;
    const Tensor x = Tensor::F32(xShape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(xShape)), 31));
    Tensor w = Tensor::F32(wShape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(wShape)), 32));
    const Tensor b = Tensor::F32({c.outChannels}, jktest::RandomFloats(static_cast<size_t>(c.outChannels), 33));
    const Tensor* bias = c.bias ? &b : nullptr;
    jkhost::Host& one = jktest::HostWith(1);
    const Tensor single = jkhost::Conv(one, x, w, bias, a);

    const jkhost::PreparedConv prepared = jkhost::PrepareConv(one, w, bias, a);
    // The prepared form keeps its own copy: later changes to w do not reach it.
    const std::vector<float> kept = w.values<float>();
    std::fill(w.data<float>(), w.data<float>() + w.size(), 9.0f);
    const jkhost::RunOptions splits[] = {jktest::Split(1, 0), jktest::Split(2, 1, true, 3),
                                         jktest::Split(7, 1, true, 5), jktest::Split(7, 2)};
    for (const jkhost::RunOptions& split : splits) {
      SCOPED_TRACE(::testing::Message() << items << " items, " << split.workers << " workers");
      jkhost::Host& host = jktest::HostWith(split.workers);
      host.defaults() = split;
      for (int run = 0; run < 2; ++run) {
        const Tensor y = prepared.Run(host, x);
        ASSERT_EQ(y.shape(), single.shape());
        for (int64_t i = 0; i < y.size(); ++i)
          ASSERT_EQ(jktest::Bits(y.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "prepared, element " << i;
      }
      Tensor into(jkhost::DType::F32, single.shape());
      prepared.RunInto(host, x, into);
      std::copy(kept.begin(), kept.end(), w.data<float>());
      const Tensor once = jkhost::Conv(host, x, w, bias, a);
      std::fill(w.data<float>(), w.data<float>() + w.size(), 9.0f);
      host.defaults() = jkhost::RunOptions{};
      for (int64_t i = 0; i < single.size(); ++i) {
        ASSERT_EQ(jktest::Bits(into.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "into, element " << i;
        ASSERT_EQ(jktest::Bits(once.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "one-shot, element " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConvOpTest, ::testing::ValuesIn(kOpCases),
                         [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

// Deep records (3 x 3 over 32 channels) with an index for every worker but
// a last round of indices that leaves most workers idle (9 position bands
// on 7 workers, 2 planes of 4 channel bands) are cut into channel slabs too,
// as are records that would leave workers idle, within a plane of a group
// or of a strided window; the slabs, one-shot and prepared, give the bits of
// the single record on one worker under every worker count, fixed and
// random batch sizes.
TEST(ConvSlabs, UnevenLastRoundSlabsKeepTheSingleRecordBits) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  struct Case {
    const char* name;
    Shape x;
    int64_t outChannels, group, stride;
  };
  const Case cases[] = {
      {"m128_32x32", {1, 32, 32, 32}, 128, 1, 1},      // 9 bands of 120 positions (the last of 64)
      {"m256_two_items", {2, 32, 14, 14}, 256, 1, 1},  // 4 bands of 64 channels per plane, 2 planes
      {"m144_s2", {1, 32, 28, 28}, 144, 1, 2},         // 14 x 14 positions in 2 bands
      {"groups2_m48", {1, 64, 10, 10}, 96, 2, 1},      // one band per group's plane
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvAttributes a;
    a.kernelShape = {3, 3};
    a.pads = {1, 1, 1, 1};
    a.strides = {c.stride, c.stride};
    a.group = c.group;
    a.lowerClamp = 0.0f;
    const Shape wShape = {c.outChannels, c.x[1] / c.group, 3, 3};
    const Tensor x = Tensor::F32(c.x, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(c.x)), 41));
    const Tensor w = Tensor::F32(wShape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(wShape)), 42));
    const Tensor b = Tensor::F32({c.outChannels}, jktest::RandomFloats(static_cast<size_t>(c.outChannels), 43));
    const Tensor single = jkhost::Conv(jktest::HostWith(1), x, w, &b, a);
    const int64_t positions = single.dim(2) * single.dim(3);
    const int64_t perGroup = c.outChannels / c.group;
    const int64_t depth = c.x[1] / c.group * 9;
    ASSERT_LT(jkhost::ConvSlabChannels(perGroup, positions, depth, c.x[0] * c.group, 7), perGroup) << "splits on 7";
    ASSERT_EQ(jkhost::ConvSlabChannels(perGroup, positions, depth, c.x[0] * c.group, 1), perGroup) << "not on 1";
    const jkhost::PreparedConv prepared = jkhost::PrepareConv(jktest::HostWith(1), w, &b, a);
    for (int workers : jktest::WorkerCounts()) {
      for (const jkhost::RunOptions& split : {jktest::Split(workers, 0), jktest::Split(workers, 1, true, 9)}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers, random " << split.randomBatches);
        jkhost::Host& host = jktest::HostWith(workers);
        host.defaults() = split;
        const Tensor once = jkhost::Conv(host, x, w, &b, a);
        Tensor into(jkhost::DType::F32, single.shape());
        prepared.RunInto(host, x, into);
        host.defaults() = jkhost::RunOptions{};
        for (int64_t i = 0; i < single.size(); ++i) {
          ASSERT_EQ(jktest::Bits(once.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "one-shot, element " << i;
          ASSERT_EQ(jktest::Bits(into.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "prepared, element " << i;
        }
      }
    }
  }
}

// A depthwise run that the job computes eight planes at a time is handed
// out in whole groups of 8 planes once the default batch would be at least
// half a group (300 planes on 7 workers: batches of 8, not 6), each slice
// ending in what is left of it, with the
// bits of one worker; random batch sizes keep their own.
TEST(ConvSlabs, DepthwiseRunsHandOutWholeGroupsOfPlanes) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  for (int64_t stride : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "stride " << stride);
    ConvAttributes a;
    a.kernelShape = {3, 3};
    a.pads = {1, 1, 1, 1};
    a.strides = {stride, stride};
    a.group = 300;
    const Shape xShape = {1, 300, 7 * stride, 7 * stride};
    const Tensor x = Tensor::F32(xShape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(xShape)), 51));
    const Tensor w = Tensor::F32({300, 1, 3, 3}, jktest::RandomFloats(300 * 9, 52));
    const Tensor b = Tensor::F32({300}, jktest::RandomFloats(300, 53));
    const Tensor single = jkhost::Conv(jktest::HostWith(1), x, w, &b, a);
    jkhost::Host& host = jktest::HostWith(7);
    for (bool random : {false, true}) {
      host.defaults() = random ? jktest::Split(7, 1, true, 9) : jkhost::RunOptions{};
      const Tensor y = jkhost::Conv(host, x, w, &b, a);
      const int64_t batches = host.lastStats().batches;
      host.defaults() = jkhost::RunOptions{};
      // Batches of 6 would take at least 50 hand-outs; of 8, 6 per worker's
      // slice of 42 or 43 planes.
      if (!random) {
        EXPECT_LT(batches, 300 / 6);
      }
      for (int64_t i = 0; i < single.size(); ++i)
        ASSERT_EQ(jktest::Bits(y.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "random " << random << ", element " << i;
    }
  }
}

// On one worker, the bands of channels of a deep record are handed out a
// plane at a time (the job gathers each block of positions once for the
// bands of a batch), with the bits of one band per batch; several workers
// keep the default hand-out.
TEST(ConvSlabs, ChannelBandsOnOneWorkerGoAPlaneAtATime) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  ConvAttributes a;
  a.kernelShape = {3, 3};
  a.pads = {1, 1, 1, 1};
  const Shape xShape = {3, 16, 11, 11};
  const Tensor x = Tensor::F32(xShape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(xShape)), 61));
  const Tensor w = Tensor::F32({250, 16, 3, 3}, jktest::RandomFloats(250 * 16 * 9, 62));
  const Tensor b = Tensor::F32({250}, jktest::RandomFloats(250, 63));
  jkhost::Host& host = jktest::HostWith(1);
  host.defaults() = jktest::Split(1, 1);
  const Tensor single = jkhost::Conv(host, x, w, &b, a);
  EXPECT_EQ(host.lastStats().batches, 3 * 4);
  host.defaults() = jkhost::RunOptions{};
  const Tensor y = jkhost::Conv(host, x, w, &b, a);
  EXPECT_EQ(host.lastStats().batches, 3) << "one batch per plane of 4 bands";
  for (int64_t i = 0; i < single.size(); ++i)
    ASSERT_EQ(jktest::Bits(y.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "element " << i;
}

// Records that would leave workers idle over a plane of few position bands
// are cut into slabs of output rows (by slabs of channels) on 7 workers,
// computed into scratch planes and copied out: with padding above and below
// (symmetric and not), strides 1 and 2, a dilated window, a 1 x 1 window,
// two batch items and a clamp, the one-shot, prepared and run-together
// results give the bits of the single record on one worker under every
// worker count, fixed and random batch sizes.
TEST(ConvSlabs, RowSlabsKeepTheSingleRecordBits) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  struct Case {
    const char* name;
    Shape x;
    int64_t outChannels, kernel, stride, dilation;
    std::vector<int64_t> pads;
  };
  const Case cases[] = {
      {"m64_14", {1, 32, 14, 14}, 64, 3, 1, 1, {1, 1, 1, 1}},
      {"m64_s2_batch2", {2, 32, 28, 28}, 64, 3, 2, 1, {1, 1, 1, 1}},
      {"m48_pads_2_0", {1, 32, 13, 11}, 48, 3, 1, 1, {2, 1, 0, 1}},
      {"m40_dilated", {1, 32, 15, 12}, 40, 3, 1, 2, {2, 2, 2, 2}},
      {"m64_1x1", {1, 576, 14, 14}, 64, 1, 1, 1, {0, 0, 0, 0}},
      {"m64_s2_odd", {1, 32, 27, 27}, 64, 3, 2, 1, {0, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvAttributes a;
    a.kernelShape = {c.kernel, c.kernel};
    a.pads = c.pads;
    a.strides = {c.stride, c.stride};
    a.dilations = {c.dilation, c.dilation};
    a.lowerClamp = -0.25f;
    const Shape wShape = {c.outChannels, c.x[1], c.kernel, c.kernel};
    const Tensor x = Tensor::F32(c.x, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(c.x)), 61));
    const Tensor w = Tensor::F32(wShape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(wShape)), 62));
    const Tensor b = Tensor::F32({c.outChannels}, jktest::RandomFloats(static_cast<size_t>(c.outChannels), 63));
    const Tensor single = jkhost::Conv(jktest::HostWith(1), x, w, &b, a);
    const int64_t depth = c.x[1] * c.kernel * c.kernel;
    const jkhost::ConvSlabShape slabs = jkhost::ConvSlabs2D(c.outChannels, single.dim(2), single.dim(3), depth, c.x[0],
                                                            7, c.stride == 2 && c.kernel > 1);
    ASSERT_GT(slabs.rows, 1) << "row slabs on 7";
    ASSERT_EQ(jkhost::ConvSlabs2D(c.outChannels, single.dim(2), single.dim(3), depth, c.x[0], 1, false).rows, 1)
        << "not on 1";
    const jkhost::PreparedConv prepared = jkhost::PrepareConv(jktest::HostWith(1), w, &b, a);
    // A direct depthwise convolution run together with it.
    ConvAttributes da;
    da.pads = {1, 1, 1, 1};
    da.group = 8;
    const Tensor dx = Tensor::F32({1, 8, 9, 9}, jktest::RandomFloats(8 * 81, 64));
    const Tensor dw = Tensor::F32({8, 1, 3, 3}, jktest::RandomFloats(8 * 9, 65));
    const jkhost::PreparedConv depthwise = jkhost::PrepareConv(jktest::HostWith(1), dw, nullptr, da);
    const Tensor dSingle = depthwise.Run(jktest::HostWith(1), dx);
    for (int workers : jktest::WorkerCounts()) {
      for (const jkhost::RunOptions& split : {jktest::Split(workers, 0), jktest::Split(workers, 1, true, 13)}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers, random " << split.randomBatches);
        jkhost::Host& host = jktest::HostWith(workers);
        host.defaults() = split;
        const Tensor once = jkhost::Conv(host, x, w, &b, a);
        Tensor into(jkhost::DType::F32, single.shape());
        prepared.RunInto(host, x, into);
        Tensor together(jkhost::DType::F32, single.shape()), dTogether(jkhost::DType::F32, dSingle.shape());
        jkhost::RunPreparedConvsTogether(host, {{&depthwise, &dx, &dTogether}, {&prepared, &x, &together}});
        host.defaults() = jkhost::RunOptions{};
        for (int64_t i = 0; i < single.size(); ++i) {
          ASSERT_EQ(jktest::Bits(once.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "one-shot, element " << i;
          ASSERT_EQ(jktest::Bits(into.data<float>()[i]), jktest::Bits(single.data<float>()[i])) << "prepared, element " << i;
          ASSERT_EQ(jktest::Bits(together.data<float>()[i]), jktest::Bits(single.data<float>()[i]))
              << "run together, element " << i;
        }
        for (int64_t i = 0; i < dSingle.size(); ++i)
          ASSERT_EQ(jktest::Bits(dTogether.data<float>()[i]), jktest::Bits(dSingle.data<float>()[i]))
              << "depthwise run together, element " << i;
      }
    }
  }
}

// Prepared convolutions run together (one that splits into slabs, one that
// does not, one of two batch items, one direct depthwise) give each output
// the bits of its prepared run alone, under every worker count and random
// batch sizes; an output that overlaps another run's input is refused
// before anything runs.
TEST(ConvSlabs, RunTogetherGivesEachOutputItsBitsAlone) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  struct Part {
    Shape x, w;
    int64_t group;
  };
  const Part parts[] = {{{1, 32, 14, 14}, {256, 32, 3, 3}, 1},
                        {{1, 16, 9, 9}, {24, 16, 1, 1}, 1},
                        {{2, 8, 7, 7}, {12, 8, 3, 3}, 1},
                        {{1, 8, 11, 11}, {8, 1, 3, 3}, 8}};
  std::vector<Tensor> xs, ys, alone;
  std::vector<jkhost::PreparedConv> convs;
  for (size_t i = 0; i < std::size(parts); ++i) {
    const Part& p = parts[i];
    ConvAttributes a;
    a.pads = {1, 1, 1, 1};
    if (p.w[2] == 1) a.pads = {0, 0, 0, 0};
    a.group = p.group;
    if (i == 1) a.lowerClamp = 0.0f;
    const uint32_t seed = 50 + 3 * static_cast<uint32_t>(i);
    xs.push_back(Tensor::F32(p.x, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(p.x)), seed)));
    const Tensor w = Tensor::F32(p.w, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(p.w)), seed + 1));
    const Tensor b = Tensor::F32({p.w[0]}, jktest::RandomFloats(static_cast<size_t>(p.w[0]), seed + 2));
    convs.push_back(jkhost::PrepareConv(jktest::HostWith(1), w, &b, a));
    alone.push_back(convs.back().Run(jktest::HostWith(1), xs.back()));
  }
  for (int workers : jktest::WorkerCounts()) {
    for (const jkhost::RunOptions& split : {jktest::Split(workers, 0), jktest::Split(workers, 1, true, 11)}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, random " << split.randomBatches);
      jkhost::Host& host = jktest::HostWith(workers);
      std::vector<Tensor> outs;
      std::vector<jkhost::PreparedConvRun> runs;
      for (const Tensor& y : alone) outs.emplace_back(jkhost::DType::F32, y.shape());
      for (size_t i = 0; i < convs.size(); ++i) runs.push_back({&convs[i], &xs[i], &outs[i]});
      host.defaults() = split;
      jkhost::RunPreparedConvsTogether(host, runs);
      host.defaults() = jkhost::RunOptions{};
      for (size_t i = 0; i < convs.size(); ++i)
        for (int64_t k = 0; k < alone[i].size(); ++k)
          ASSERT_EQ(jktest::Bits(outs[i].data<float>()[k]), jktest::Bits(alone[i].data<float>()[k]))
              << "convolution " << i << ", element " << k;
    }
  }
  // The second convolution writing over the first one's input.
  Tensor y0(jkhost::DType::F32, alone[0].shape());
  Tensor over = xs[0].View(jkhost::DType::F32, alone[1].shape());
  const std::vector<float> before = xs[0].values<float>();
  EXPECT_THROW(jkhost::RunPreparedConvsTogether(jktest::HostWith(2), {{&convs[0], &xs[0], &y0}, {&convs[1], &xs[1], &over}}),
               jkhost::ShapeError);
  EXPECT_EQ(xs[0].values<float>(), before) << "nothing ran";
}

// ---- the record, with guarded buffers ------------------------------------------

// A 2-D record over caller buffers, filled field by field as an engine would.
JkConvRecord Record2D(const Problem& p, const float* x, const float* w, const float* b, float* y) {
  JkConvRecord r;
  std::memset(&r, 0, sizeof r);
  r.input = x;
  r.weights = w;
  r.bias = b;
  r.output = y;
  r.hasBias = p.bias;
  r.groups = static_cast<int32_t>(p.group);
  r.inChannelsPerGroup = static_cast<int32_t>(p.channels / p.group);
  r.outChannelsPerGroup = static_cast<int32_t>(p.outChannels / p.group);
  r.spatialRank = 2;
  r.inputSpatialSize = static_cast<int32_t>(p.in[1] * p.in[2]);
  r.kernelSpatialSize = static_cast<int32_t>(p.kernel[1] * p.kernel[2]);
  r.outputSpatialSize = static_cast<int32_t>(p.out[1] * p.out[2]);
  for (int i = 0; i < 2; ++i) {
    r.inputShape[i] = static_cast<int32_t>(p.in[1 + i]);
    r.kernelShape[i] = static_cast<int32_t>(p.kernel[1 + i]);
    r.outputShape[i] = static_cast<int32_t>(p.out[1 + i]);
    r.strides[i] = static_cast<int32_t>(p.stride[1 + i]);
    r.padsBegin[i] = static_cast<int32_t>(p.pad[1 + i]);
    r.dilations[i] = static_cast<int32_t>(p.dilation[1 + i]);
  }
  r.outputMin = p.outputMin;
  r.directDepthwise = p.direct;
  r.tilesPerGroup =
      p.direct ? 1 : static_cast<int32_t>(JkConvTilesPerGroup(r.outChannelsPerGroup, r.outputSpatialSize));
  return r;
}

int32_t IndexCount(const Problem& p, const JkConvRecord& r) {
  return static_cast<int32_t>(p.batch * p.group * r.tilesPerGroup);
}

// Runs the record over input x under every worker count with the splits
// that `splits` gives for it, and expects the promised bits with the guards
// around the output intact.
void ExpectPromisedEverySplit(const Problem& p, const Data& d, const float* x, const std::vector<float>& promised,
                              const std::function<std::vector<jkhost::RunOptions>(int)>& splits) {
  for (int workers : jktest::WorkerCounts())
    for (const jkhost::RunOptions& split : splits(workers)) {
      jktest::Guarded y(promised.size(), 7.0f);
      JkConvRecord r = Record2D(p, x, d.w.data(), d.b.data(), y.data());
      jktest::HostWith(workers).Run(JobId::ConvJob, r, IndexCount(p, r), split);
      EXPECT_TRUE(y.GuardsIntact()) << workers << " workers, batch " << split.batchSize;
      EXPECT_TRUE(SameBits(promised, y.data())) << workers << " workers, batch " << split.batchSize;
    }
}

Problem Make2D(int64_t c, int64_t m, int64_t group, int64_t h, int64_t w, int64_t kh, int64_t kw, int64_t sh,
               int64_t sw, int64_t ph, int64_t pw, bool bias) {
  Problem p;
  p.channels = c;
  p.outChannels = m;
  p.group = group;
  p.in[1] = h, p.in[2] = w, p.kernel[1] = kh, p.kernel[2] = kw;
  p.stride[1] = sh, p.stride[2] = sw, p.pad[1] = ph, p.pad[2] = pw;
  p.out[1] = (h + 2 * ph - kh) / sh + 1;
  p.out[2] = (w + 2 * pw - kw) / sw + 1;
  p.bias = bias;
  return p;
}

struct TileCase {
  const char* name;
  Problem problem;
};

// The same problem with a ReLU: the lower clamp at 0.
Problem Relu(Problem p) {
  p.outputMin = 0.0f;
  return p;
}

Problem Direct(Problem p) {
  p.direct = true;
  return p;
}

// The direct mode's stated limits: a depthwise 2-D record within them is
// accepted, and each field that leaves them (a width stride the direct
// routine does not compute among them) is refused.
TEST(ConvRecord, DirectLimitsRefuseEachBrokenField) {
  const JkConvRecord base = Record2D(Direct(Make2D(2, 2, 2, 5, 14, 3, 3, 1, 2, 1, 1, true)), nullptr, nullptr,
                                     nullptr, nullptr);
  ASSERT_TRUE(JkConvDirectLimitsHold(&base));
  struct Case {
    const char* name;
    void (*breakIt)(JkConvRecord&);
  };
  const Case cases[] = {
      {"width stride 3", [](JkConvRecord& r) { r.strides[1] = 3; }},
      {"width stride 0", [](JkConvRecord& r) { r.strides[1] = 0; }},
      {"three dimensions", [](JkConvRecord& r) { r.spatialRank = 3; }},
      {"two input channels", [](JkConvRecord& r) { r.inChannelsPerGroup = 2; }},
      {"two output channels", [](JkConvRecord& r) { r.outChannelsPerGroup = 2; }},
      {"height dilation", [](JkConvRecord& r) { r.dilations[0] = 2; }},
      {"width dilation", [](JkConvRecord& r) { r.dilations[1] = 2; }},
  };
  for (const Case& c : cases) {
    JkConvRecord r = base;
    c.breakIt(r);
    EXPECT_FALSE(JkConvDirectLimitsHold(&r)) << c.name;
  }
}

TEST(ConvRecord, TilesWriteOnlyTheirOwnOutputs) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const TileCase cases[] = {
      // 130 positions, 8 channels: the second tile has nTile 10, nPad 16.
      {"n130_m8", Make2D(2, 8, 1, 10, 13, 1, 1, 1, 1, 0, 0, true)},
      // 72 channels over 36 positions: two channel tiles of 64 and 8.
      {"m72_n36", Make2D(3, 72, 1, 6, 6, 3, 3, 1, 1, 1, 1, true)},
      // Direct mode, width stride 2, output width 7: chunks of 4 + 3 outputs.
      {"direct_s2_w7", Direct(Make2D(2, 2, 2, 5, 14, 3, 3, 1, 2, 1, 1, true))},
      // Direct mode, output width 13: 8 + 5 with a masked store.
      {"direct_w13", Direct(Make2D(1, 1, 1, 4, 13, 3, 3, 1, 1, 1, 1, false))},
  };
  for (const TileCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Problem& p = tc.problem;
    const Data d = MakeData(p, 5);
    const std::vector<float> promised = Promised(p, d);
    ExpectPromisedEverySplit(p, d, d.x.data(), promised, [](int workers) {
      return std::vector<jkhost::RunOptions>{jktest::Split(workers, 1, true, 9)};
    });
  }
}

// Two-dimensional records at strides (1, 1) and (2, 2): output rows wider and
// narrower than 8 and not multiples of it, output rows as wide as the input
// rows and not, tiles that start inside an output row, bands of positions
// (channels below the positions) and of channels, depths below and above 64,
// pads 0 to 3, dilation, with NaN, infinities and -0 among the inputs and
// weights. Every output is the promised chain bit for bit, a padded tap
// included: an infinite weight times a padded +0 makes a NaN, clamped.
TEST(ConvRecord, TwoDimensionalStridesOneAndTwoKeepTheChain) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  struct Case {
    const char* name;
    Problem problem;
    int64_t dilation = 1;
  };
  const Case cases[] = {
      {"3x3_p1_same_56", Make2D(5, 6, 1, 13, 56, 3, 3, 1, 1, 1, 1, true)},
      {"3x3_p1_same_14_m70", Make2D(8, 70, 1, 14, 14, 3, 3, 1, 1, 1, 1, true)},
      {"3x3_p1_same_w5", Relu(Make2D(3, 4, 1, 30, 5, 3, 3, 1, 1, 1, 1, false))},
      {"3x3_p0_valid_w13", Make2D(9, 5, 1, 12, 15, 3, 3, 1, 1, 0, 0, true)},
      {"3x3_p2_wider_out", Make2D(2, 3, 1, 9, 11, 3, 3, 1, 1, 2, 2, false)},
      {"5x5_p2_k150", Relu(Make2D(6, 9, 1, 11, 17, 5, 5, 1, 1, 2, 2, true))},
      {"5x5_p3_w3", Make2D(2, 3, 1, 4, 3, 5, 5, 1, 1, 3, 3, true)},
      {"1x1_p0_w33", Make2D(70, 7, 1, 9, 33, 1, 1, 1, 1, 0, 0, true)},
      {"1x1_p1", Make2D(3, 4, 1, 6, 7, 1, 1, 1, 1, 1, 1, true)},
      {"3x3_s2_p1_28", Make2D(9, 10, 1, 28, 28, 3, 3, 2, 2, 1, 1, true)},
      {"3x3_s2_p0_w7", Relu(Make2D(4, 3, 1, 16, 15, 3, 3, 2, 2, 0, 0, false))},
      // Output column 7 at kernel column 2 reads the pad just past the row.
      {"3x3_s2_p1_w8", Make2D(3, 4, 1, 9, 15, 3, 3, 2, 2, 1, 1, true)},
      {"7x7_s2_p3", Make2D(3, 8, 1, 40, 38, 7, 7, 2, 2, 3, 3, true)},
      {"1x1_s2", Make2D(5, 66, 1, 9, 12, 1, 1, 2, 2, 0, 0, true)},
      {"3x3_s1_dil2", Make2D(4, 5, 1, 12, 19, 3, 3, 1, 1, 2, 2, true), 2},
      {"3x3_s2_dil2_p3", Make2D(3, 4, 1, 17, 20, 3, 3, 2, 2, 3, 3, false), 2},
      {"m80_n30_channel_band", Make2D(3, 80, 1, 5, 6, 3, 3, 1, 1, 1, 1, true)},
      // Stride 2 with at least 32 output channels: the tiles whose lanes run
      // along the output channels. Border and interior positions, tiles
      // starting mid-row, channel counts off the groups of 8 and 32, depth
      // across blocks, bias and clamp on and off.
      {"lanes_s2_m40_k81_14", Make2D(9, 40, 1, 28, 28, 3, 3, 2, 2, 1, 1, true)},
      {"lanes_s2_m33_k200_relu", Relu(Make2D(8, 33, 1, 23, 31, 5, 5, 2, 2, 2, 2, false))},
      {"lanes_s2_m96_p0_odd", Make2D(7, 96, 1, 21, 19, 3, 3, 2, 2, 0, 0, false)},
      {"lanes_s2_m200_channel_band", Relu(Make2D(5, 200, 1, 12, 12, 3, 3, 2, 2, 1, 1, true))},
      {"lanes_s2_m64_groups2", Make2D(6, 128, 2, 17, 22, 3, 3, 2, 2, 1, 1, true)},
      // Groups of 4 channels (K = 36): the lanes tiles per group.
      {"lanes_s2_m64_groups2_k36", Make2D(8, 128, 2, 17, 22, 3, 3, 2, 2, 1, 1, true)},
      {"lanes_s2_dil2_m48", Make2D(4, 48, 1, 19, 18, 3, 3, 2, 2, 2, 2, true), 2},
      {"lanes_s2_7x7_m64", Relu(Make2D(3, 64, 1, 40, 38, 7, 7, 2, 2, 3, 3, true))},
      // Rows of 300 outputs: the tiles inside one output row fit the
      // scratch, the one across two rows does not and takes the gathers.
      {"lanes_s2_7x7_w600_fallback", Make2D(2, 32, 1, 9, 600, 7, 7, 2, 2, 3, 3, true)},
      // Small "same" planes at stride 1: channel bands over 7x7 (a lone
      // group of 8 columns) with depth across blocks, position bands
      // starting mid-row, rows of 12 and of 1, a pad on one axis only, and
      // 1x1 over 7x7 with channels in two bands; the last group of 8
      // columns with 1 (49) and 4 (196 = 120 + 76) positions.
      {"small_7_m70_k180", Make2D(20, 70, 1, 7, 7, 3, 3, 1, 1, 1, 1, true)},
      {"small_7_m24_relu", Relu(Make2D(9, 24, 1, 7, 7, 3, 3, 1, 1, 1, 1, false))},
      {"small_14_m40_k90", Make2D(10, 40, 1, 14, 14, 3, 3, 1, 1, 1, 1, false)},
      {"small_12_5x5_m66", Make2D(3, 66, 1, 12, 12, 5, 5, 1, 1, 2, 2, true)},
      {"small_w1", Make2D(4, 5, 1, 9, 1, 3, 3, 1, 1, 1, 1, true)},
      {"small_1x3_p0_1", Relu(Make2D(5, 7, 1, 6, 10, 1, 3, 1, 1, 0, 1, true))},
      {"pointwise_7_m100_k70", Make2D(70, 100, 1, 7, 7, 1, 1, 1, 1, 0, 0, true)},
      // A last group of 8 columns holding 2 and 3 positions (50 and 51).
      {"small_10x5_m60_k90", Make2D(10, 60, 1, 10, 5, 3, 3, 1, 1, 1, 1, true)},
      {"small_17x3_m51_k72_relu", Relu(Make2D(8, 51, 1, 17, 3, 3, 3, 1, 1, 1, 1, false))},
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Problem p = tc.problem;
    if (tc.dilation != 1) {
      for (int i = 1; i < 3; ++i) {
        p.dilation[i] = tc.dilation;
        p.out[i] = (p.in[i] + 2 * p.pad[i] - tc.dilation * (p.kernel[i] - 1) - 1) / p.stride[i] + 1;
      }
    }
    Data d = MakeData(p, 21);
    // Special values at scattered places: each reaches some outputs only.
    for (size_t i = 3; i < d.x.size(); i += 29) d.x[i] = -0.0f;
    d.x[d.x.size() / 3] = std::numeric_limits<float>::quiet_NaN();
    d.x[d.x.size() / 2] = -inf;
    d.w[d.w.size() - 2] = inf;  // the last channel: its padded taps give NaN
    for (size_t i = 0; i < d.w.size(); i += 7) d.w[i] = -0.0f;
    const std::vector<float> promised = Promised(p, d);
    ExpectPromisedEverySplit(p, d, d.x.data(), promised, [](int workers) {
      return std::vector<jkhost::RunOptions>{jktest::Split(workers, 1, true, 11)};
    });
  }
}

// Tiles whose depth fits one block (K <= 64): the channel blocks of one
// band of positions share one gather (1 x 1 and 3 x 3 windows, bands of
// positions over two and three channel blocks, bands of channels over two
// tiles of positions); shallow strided windows over few channels (3 x 3
// over 3 channels: K = 27) take the gathered tiles rather than the lanes
// along output channels, a depth of 33 and more the lanes; width stride 2
// copies the rows of kernel columns two apart. Every output is the
// promised chain bit for bit: bias on and off, a ReLU, NaN, infinities and
// -0 among the inputs and weights, channel counts off the blocks of 4 and
// 64, last partial tiles, odd widths, pads, depths 1, 64 and 65 on either
// side of the one-block path. The input lies in a guarded buffer, so a
// read past its end faults.
TEST(ConvRecord, ShallowDepthTilesKeepTheChain) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const TileCase cases[] = {
      // 1 x 1 over 40 x 40 (1600 = 13 x 120 + 40).
      {"1x1_k16_m96_40", Make2D(16, 96, 1, 40, 40, 1, 1, 1, 1, 0, 0, true)},
      // 13 x 11 = 143: a last tile of 23 positions in 24 columns.
      {"1x1_k24_m144_13x11_relu", Relu(Make2D(24, 144, 1, 13, 11, 1, 1, 1, 1, 0, 0, false))},
      {"1x1_k1_m9_odd", Make2D(1, 9, 1, 7, 37, 1, 1, 1, 1, 0, 0, true)},
      {"1x1_k64_m70_27", Make2D(64, 70, 1, 27, 9, 1, 1, 1, 1, 0, 0, true)},
      {"1x1_k65_m70_27", Relu(Make2D(65, 70, 1, 27, 9, 1, 1, 1, 1, 0, 0, true))},
      {"1x1_k32_m192_groups2", Make2D(64, 384, 2, 14, 17, 1, 1, 1, 1, 0, 0, true)},
      // 1 x 1 over 10 x 10 with 200 channels: bands of 64 channels.
      {"1x1_k16_m200_channel_band", Make2D(16, 200, 1, 10, 10, 1, 1, 1, 1, 0, 0, false)},
      {"1x1_k16_s2", Make2D(16, 72, 1, 21, 23, 1, 1, 2, 2, 0, 0, true)},
      {"1x1_k8_p1", Relu(Make2D(8, 66, 1, 9, 19, 1, 1, 1, 1, 1, 1, true))},
      // 3 x 3 at stride 1, K = 27: three channel blocks on one gather.
      {"3x3_k27_m150", Make2D(3, 150, 1, 19, 23, 3, 3, 1, 1, 1, 1, true)},
      // 200 channels over 12 x 13: bands of channels, two tiles of positions each.
      {"3x3_k27_m200_channel_band", Make2D(3, 200, 1, 12, 13, 3, 3, 1, 1, 1, 1, false)},
      {"1x1_k20_m300_channel_band", Relu(Make2D(20, 300, 1, 13, 17, 1, 1, 1, 1, 0, 0, true))},
      // MobileNetV2's first layer at a smaller plane: 3 x 3 stride 2, 3 -> 32.
      {"3x3_s2_k27_m32", Make2D(3, 32, 1, 45, 41, 3, 3, 2, 2, 1, 1, true)},
      {"3x3_s2_k27_m96_relu", Relu(Make2D(3, 96, 1, 31, 30, 3, 3, 2, 2, 1, 1, false))},
      {"3x3_s2_k27_m40_p0", Make2D(3, 40, 1, 24, 27, 3, 3, 2, 2, 0, 0, true)},
      {"7x7_s2_k49_m64_lanes", Make2D(1, 64, 1, 30, 33, 7, 7, 2, 2, 3, 3, true)},
      {"3x3_s2_k36_m48_lanes", Relu(Make2D(4, 48, 1, 25, 26, 3, 3, 2, 2, 1, 1, true))},
      // ResNet-18's first layer at a smaller plane: 7 x 7 stride 2, 3 -> 64.
      {"7x7_s2_k147_m64", Make2D(3, 64, 1, 37, 35, 7, 7, 2, 2, 3, 3, true)},
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const TileCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Problem& p = tc.problem;
    Data d = MakeData(p, 31);
    for (size_t i = 5; i < d.x.size(); i += 31) d.x[i] = -0.0f;
    d.x[d.x.size() / 3] = std::numeric_limits<float>::quiet_NaN();
    d.x[d.x.size() - 1] = -inf;  // the last input value, at the end of the buffer
    d.w[d.w.size() - 1] = inf;
    for (size_t i = 0; i < d.w.size(); i += 5) d.w[i] = -0.0f;
    const std::vector<float> promised = Promised(p, d);
    jktest::Guarded x(d.x.size());
    std::memcpy(x.data(), d.x.data(), d.x.size() * sizeof(float));
    ExpectPromisedEverySplit(p, d, x.data(), promised, [](int workers) {
      return std::vector<jkhost::RunOptions>{jktest::Split(workers, 1, true, 13)};
    });
  }
}

// Tiles deeper than one block (K > 64) over several channel blocks: each
// depth block of a block of positions is gathered once for every channel
// block of a band of positions, and for the consecutive bands of channels of
// one plane within a batch, the partial sums kept in the output rows (and a
// ragged last group of 8 positions in the scratch). Every output is the
// promised chain bit for bit: 2 to 5 channel blocks and more than the
// scratch holds the ragged groups of (1000 channels), K just above 64 and
// several depth blocks, last tiles of 1 to 8 positions past whole groups of
// 8 and tiles of whole groups, bias on and off, a ReLU (NaN clamped), pads
// at the borders, strides 1 and 2, two groups, two batch items; under every
// worker count with single-index, random and whole-count batches (a batch
// that cuts the bands of a plane shares only within its own indices).
TEST(ConvRecord, DeepTilesShareTheirGathersAcrossChannelBlocks) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  auto batch = [](Problem p, int64_t n) {
    p.batch = n;
    return p;
  };
  const TileCase cases[] = {
      // Bands of positions (channels < positions).
      // 784 = 6 x 120 + 64: whole groups only; K = 72.
      {"3x3_k72_m128_28", Make2D(8, 128, 1, 28, 28, 3, 3, 1, 1, 1, 1, true)},
      // 437 = 3 x 120 + 77 (5 past 72); K = 144 (64, 64, 16); 200 = 3 x 64 + 8.
      {"3x3_k144_m200_ragged_relu", Relu(Make2D(16, 200, 1, 19, 23, 3, 3, 1, 1, 1, 1, false))},
      // 361 = 3 x 120 + 1; five channel blocks; K = 99.
      {"3x3_k99_m320_one_left", Make2D(11, 320, 1, 19, 19, 3, 3, 1, 1, 1, 1, true)},
      // Height stride 2: 20 x 33 = 660 = 5 x 120 + 60 (4 past 56); K = 81.
      {"3x3_s21_k81_m130", Relu(Make2D(9, 130, 1, 40, 33, 3, 3, 2, 1, 1, 1, true))},
      // Width stride 2: 33 x 20 = 660; K = 81.
      {"3x3_s12_k81_m130", Make2D(9, 130, 1, 33, 40, 3, 3, 1, 2, 1, 1, false)},
      // 5 x 5, pads 2: K = 150, 510 = 4 x 120 + 30 (6 past 24).
      {"5x5_k150_m96_p2", Make2D(6, 96, 1, 17, 30, 5, 5, 1, 1, 2, 2, false)},
      // Two groups of K = 90, 70 channels each; two batch items.
      {"3x3_k90_m70_groups2_batch2", batch(Make2D(20, 140, 2, 16, 16, 3, 3, 1, 1, 1, 1, true), 2)},
      {"1x1_k100_m130", Relu(Make2D(100, 130, 1, 12, 12, 1, 1, 1, 1, 0, 0, true))},
      // 1000 channels: more than one share of the scratch's ragged groups.
      {"1x1_k65_m1000_33", Make2D(65, 1000, 1, 33, 33, 1, 1, 1, 1, 0, 0, true)},
      // Bands of channels (channels >= positions).
      // 196 = 120 + 76 (4 past 72): four bands; K = 144.
      {"3x3_k144_m256_14", Make2D(16, 256, 1, 14, 14, 3, 3, 1, 1, 1, 1, true)},
      // 156 = 120 + 36; 200 = 3 x 64 + 8; K = 72; two batch items.
      {"3x3_k72_m200_12x13_relu_batch2", batch(Relu(Make2D(8, 200, 1, 12, 13, 3, 3, 1, 1, 1, 1, false)), 2)},
      // 8 x 8 = 64 positions, no pads: one tile of whole groups; 130 channels.
      {"3x3_k108_m130_p0", Make2D(12, 130, 1, 10, 10, 3, 3, 1, 1, 0, 0, true)},
      // Stride 2 x 1 over 9 x 12 outputs; 1100 channels: 18 bands.
      {"3x3_s21_k81_m1100", Make2D(9, 1100, 1, 17, 12, 3, 3, 2, 1, 1, 1, true)},
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const TileCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Problem& p = tc.problem;
    Data d = MakeData(p, 37);
    for (size_t i = 5; i < d.x.size(); i += 37) d.x[i] = -0.0f;
    d.x[d.x.size() / 3] = std::numeric_limits<float>::quiet_NaN();
    d.x[d.x.size() - 1] = -inf;  // the last input value, at the end of the buffer
    d.w[d.w.size() - 1] = inf;
    for (size_t i = 0; i < d.w.size(); i += 5) d.w[i] = -0.0f;
    const std::vector<float> promised = Promised(p, d);
    jktest::Guarded x(d.x.size());
    std::memcpy(x.data(), d.x.data(), d.x.size() * sizeof(float));
    ExpectPromisedEverySplit(p, d, x.data(), promised, [](int workers) {
      return std::vector<jkhost::RunOptions>{jktest::Split(workers, 1), jktest::Split(workers, 2, true, 17),
                                             jktest::Split(workers, 1 << 30)};
    });
  }
}

// Direct 3 x 3 planes taken 8 at a time, the lanes along the planes: every
// output has the bits of the one-plane walk. Plane counts off the groups of
// 8 (a last group of 6 or 7 planes, fewer left to the one-plane walk),
// groups that wrap from one batch item to the next, planes 1 to 16 wide at
// strides 1 and 2 (and a height stride of 3), pads from 0 to past the
// kernel, bands of output rows smaller than the plane, bias and clamp on
// and off, NaN, infinities and -0 among inputs, weights and biases. The
// one-plane walk computes each plane alone (DirectDepthwise), the grouped
// path the planes from a starting index on (DirectLanes, which must take
// the planes it is built for); then the exported job, under every worker
// count with fixed and random batches, gives the same bits, nothing
// written outside the output.
TEST(ConvRecord, DirectPlanesEightAtATimeKeepTheOnePlaneBits) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  struct Case {
    std::string name;
    Problem problem;
  };
  auto with = [](Problem p, int64_t batch, float outputMin) {
    p.batch = batch;
    p.outputMin = outputMin;
    return Direct(p);
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Case> cases = {
      {"mobilenet_7", with(Make2D(24, 24, 24, 7, 7, 3, 3, 1, 1, 1, 1, true), 1, 0.0f)},
      {"mobilenet_14_c21", with(Make2D(21, 21, 21, 14, 14, 3, 3, 1, 1, 1, 1, true), 1, -inf)},
      {"mobilenet_s2_28_c11", with(Make2D(11, 11, 11, 28, 28, 3, 3, 2, 2, 1, 1, true), 1, 0.0f)},
      {"batch3_c5_wraps", with(Make2D(5, 5, 5, 9, 10, 3, 3, 1, 1, 1, 1, true), 3, -0.25f)},
      {"batch2_c3_s2", with(Make2D(3, 3, 3, 11, 13, 3, 3, 2, 2, 1, 0, false), 2, -inf)},
      // Bands of output rows: 60 rows of 14, 20 rows of 16 at stride 2.
      {"bands_60x14_c10", with(Make2D(10, 10, 10, 60, 14, 3, 3, 1, 1, 1, 1, false), 1, 0.0f)},
      {"bands_s2_40x32_c9", with(Make2D(9, 9, 9, 40, 32, 3, 3, 2, 2, 1, 1, true), 1, -inf)},
      {"sh3_c12", with(Make2D(12, 12, 12, 17, 9, 3, 3, 3, 1, 1, 1, true), 1, -inf)},
      {"sh2_sw1_c8", with(Make2D(8, 8, 8, 12, 11, 3, 3, 2, 1, 0, 1, true), 1, 0.0f)},
      {"sh1_sw2_c9", with(Make2D(9, 9, 9, 8, 16, 3, 3, 1, 2, 2, 1, false), 1, -inf)},
      // Pads past the kernel: outputs whose whole window lies in the pads.
      {"bigpad_c10", with(Make2D(10, 10, 10, 4, 5, 3, 3, 1, 1, 4, 3, true), 1, -inf)},
      {"bigpad_s2_c9", with(Make2D(9, 9, 9, 5, 6, 3, 3, 2, 2, 3, 4, true), 1, 0.0f)},
      {"plane_1x1_c9", with(Make2D(9, 9, 9, 1, 1, 3, 3, 1, 1, 1, 1, true), 1, -inf)},
  };
  // Every width from 1 to 16 at strides 1 and 2, pads 0 to 2.
  for (int64_t width = 1; width <= 16; ++width)
    for (int64_t stride = 1; stride <= 2; ++stride) {
      const int64_t pad = width < 3 ? 1 + width % 2 : width % 3;
      const int64_t height = 2 + (width * 5 + stride) % 9;
      const int64_t channels = 3 + (width * 7 + stride) % 14;
      cases.push_back({"w" + std::to_string(width) + "_s" + std::to_string(stride),
                       with(Make2D(channels, channels, channels, height, width, 3, 3, stride, stride, pad, pad,
                                   width % 2 == 0),
                            1 + width % 2, width % 3 == 0 ? 0.0f : -inf)});
    }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Problem& p = tc.problem;
    Data d = MakeData(p, 31);
    for (size_t i = 2; i < d.x.size(); i += 23) d.x[i] = -0.0f;
    d.x[d.x.size() / 3] = std::numeric_limits<float>::quiet_NaN();
    d.x[d.x.size() / 2] = -inf;
    d.x[d.x.size() - 1] = inf;
    d.w[d.w.size() - 2] = inf;  // the last plane's padded taps give NaN
    for (size_t i = 0; i < d.w.size(); i += 7) d.w[i] = -0.0f;
    if (p.bias) d.b[d.b.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    const size_t outputs = static_cast<size_t>(p.batch * p.outChannels * p.out[1] * p.out[2]);

    jktest::Guarded onePlane(outputs, 7.0f);
    JkConvRecord r = Record2D(p, d.x.data(), d.w.data(), d.b.data(), onePlane.data());
    const int32_t count = IndexCount(p, r);
    for (int32_t plane = 0; plane < count; ++plane) jk::conv::DirectDepthwise(r, plane);
    ASSERT_TRUE(SameBits(Promised(p, d), onePlane.data()));

    for (int32_t begin : {0, 1, 5}) {
      if (begin >= count) continue;
      jktest::Guarded grouped(outputs, 7.0f);
      r.output = grouped.data();
      const int32_t left = jk::conv::DirectLanes(r, begin, count);
      // Whole groups of 8, then a last group of 6 or 7 planes.
      const int32_t rest = (count - begin) % 8;
      EXPECT_EQ(left, count - (rest >= jk::conv::kDirectLanesMinPlanes ? 0 : rest)) << "from plane " << begin;
      for (int32_t plane = left; plane < count; ++plane) jk::conv::DirectDepthwise(r, plane);
      EXPECT_TRUE(grouped.GuardsIntact()) << "from plane " << begin;
      const size_t skipped = static_cast<size_t>(begin) * r.outputSpatialSize;
      for (size_t i = 0; i < outputs; ++i)
        ASSERT_EQ(jktest::Bits(grouped[i]), i < skipped ? jktest::Bits(7.0f) : jktest::Bits(onePlane[i]))
            << "from plane " << begin << ", element " << i;
    }

    for (int workers : jktest::WorkerCounts()) {
      for (const jkhost::RunOptions& split : {jktest::Split(workers, 0), jktest::Split(workers, 1 << 20),
                                              jktest::Split(workers, 6, true, 13)}) {
        jktest::Guarded y(outputs, 7.0f);
        r.output = y.data();
        jktest::HostWith(workers).Run(JobId::ConvJob, r, count, split);
        EXPECT_TRUE(y.GuardsIntact()) << workers << " workers, batch " << split.batchSize;
        for (size_t i = 0; i < outputs; ++i)
          ASSERT_EQ(jktest::Bits(y[i]), jktest::Bits(onePlane[i]))
              << workers << " workers, batch " << split.batchSize << ", element " << i;
      }
    }
  }
}

// Direct 3 x 3 planes at width stride 2 walked 8 outputs per vector (two
// loads blended per kernel column) where those loads stay inside the row,
// 4 per vector (masked at the row edges) elsewhere: every output keeps the
// chain of the promised bits. Input widths 1 to 40 and two giving 28 outputs, pads 0 and
// 1, height strides 1 and 2 (blocks of rows inside the input, at its
// borders, one to three last rows), bias on and off, clamps at -inf, 0 and
// -0.5, NaN, infinities and -0 among inputs, weights and bias. Two planes,
// too few for the grouped path, so the one-plane walk runs in the exported
// job under every worker count with fixed and random batches. The input
// ends at a protected page (reading past the last row faults), nothing is
// written outside the output.
TEST(ConvRecord, DirectStride2PairWalkKeepsTheChain) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<int64_t> widths;
  for (int64_t w = 1; w <= 40; ++w) widths.push_back(w);
  widths.push_back(55);
  widths.push_back(58);
  std::set<int64_t> outWidths;
  for (int64_t width : widths)
    for (int64_t pad : {0, 1}) {
      if (width + 2 * pad < 3) continue;
      const int64_t sh = 1 + (width + pad) % 2;
      const int64_t height = 3 + (width * 3 + pad) % 19;
      const bool bias = (width + pad) % 3 != 0;
      Problem p = Direct(Make2D(2, 2, 2, height, width, 3, 3, sh, 2, pad, pad, bias));
      const float mins[] = {-inf, 0.0f, -0.5f};
      p.outputMin = mins[width % 3];
      outWidths.insert(p.out[2]);
      SCOPED_TRACE(testing::Message() << "width " << width << ", pad " << pad << ", height " << height
                                      << ", height stride " << sh);
      Data d = MakeData(p, static_cast<uint32_t>(width * 2 + pad));
      for (size_t i = 3; i < d.x.size(); i += 17) d.x[i] = -0.0f;
      d.x[d.x.size() / 3] = nan;
      d.x[d.x.size() / 2] = -inf;
      d.x[d.x.size() - 1] = inf;  // the last input value, before the protected page
      d.w[4] = -0.0f;
      d.w[9 + width % 9] = inf;
      if (bias && width % 4 == 0) d.b[1] = nan;
      const std::vector<float> promised = Promised(p, d);
      jktest::Guarded x(d.x.size());
      std::memcpy(x.data(), d.x.data(), d.x.size() * sizeof(float));
      for (int workers : jktest::WorkerCounts()) {
        for (const jkhost::RunOptions& split : {jktest::Split(workers, 1), jktest::Split(workers, 1, true, 7u)}) {
          jktest::Guarded y(promised.size(), 7.0f);
          JkConvRecord r = Record2D(p, x.data(), d.w.data(), d.b.data(), y.data());
          jktest::HostWith(workers).Run(JobId::ConvJob, r, IndexCount(p, r), split);
          EXPECT_TRUE(y.GuardsIntact()) << workers << " workers";
          EXPECT_TRUE(SameBits(promised, y.data())) << workers << " workers";
        }
      }
    }
  for (int64_t w : {7, 8, 9, 15, 16, 17, 28}) EXPECT_TRUE(outWidths.count(w)) << "output width " << w;
}

TEST(ConvRecord, NaNSumsBecomeOutputMin) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  for (bool direct : {false, true}) {
    Problem p = Make2D(1, 1, 1, 6, 9, 3, 3, 1, 1, 1, 1, true);
    p.direct = direct;
    p.outputMin = 0.0f;
    Data d = MakeData(p, 8);
    d.x[2 * 9 + 4] = std::numeric_limits<float>::quiet_NaN();  // inside the windows of outputs (1..3, 3..5)
    std::vector<float> y(p.out[1] * p.out[2], 7.0f);
    JkConvRecord r = Record2D(p, d.x.data(), d.w.data(), d.b.data(), y.data());
    jktest::HostWith(1).Run(JobId::ConvJob, r, IndexCount(p, r));
    for (int64_t oy = 0; oy < p.out[1]; ++oy)
      for (int64_t ox = 0; ox < p.out[2]; ++ox) {
        const float v = y[oy * p.out[2] + ox];
        const bool touched = oy >= 1 && oy <= 3 && ox >= 3 && ox <= 5;
        if (touched)
          EXPECT_EQ(jktest::Bits(v), jktest::Bits(0.0f)) << direct << " " << oy << "," << ox;
        else
          EXPECT_FALSE(std::isnan(v));
      }
  }
}

// Every output of these problems has the same sum (a NaN from the input, the
// weights or the bias; or a zero of the other sign than outputMin), so each
// position of a row must come out as the clamp says: outputMin unless
// v > outputMin. Row widths reach every step of the write-out (32, 4 and 1
// values; tiles of 120 and ragged ones) and both chunk widths of the direct
// mode.
TEST(ConvRecord, ClampAtEveryPositionOfARow) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    bool direct;
    int64_t strideW;
    float x, w, b;
    bool bias;
    float outputMin;
    uint32_t expected;
  };
  const Case cases[] = {
      {"NaN input", false, 1, nan, 0.5f, 0.25f, true, 0.0f, 0u},
      {"NaN input, no bias", false, 1, nan, 0.5f, 0.0f, false, -1.5f, jktest::Bits(-1.5f)},
      {"NaN weights", false, 1, 1.0f, nan, 0.25f, true, 2.0f, jktest::Bits(2.0f)},
      {"NaN bias", false, 1, 1.0f, 0.5f, nan, true, -1.5f, jktest::Bits(-1.5f)},
      {"+0 sums, outputMin -0", false, 1, 0.0f, 1.0f, 0.0f, false, -0.0f, 0x80000000u},
      {"direct, NaN input", true, 1, nan, 0.5f, 0.25f, true, 0.0f, 0u},
      {"direct, NaN input, stride 2", true, 2, nan, 0.5f, 0.25f, true, -1.5f, jktest::Bits(-1.5f)},
      {"direct, NaN bias", true, 1, 1.0f, 0.5f, nan, true, 2.0f, jktest::Bits(2.0f)},
      // fma(-1, +0, -0) = -0 at every tap: -0 sums against outputMin +0.
      {"direct, -0 sums, outputMin +0", true, 1, 0.0f, -1.0f, -0.0f, true, 0.0f, 0u},
      {"direct, -0 sums, outputMin +0, stride 2", true, 2, 0.0f, -1.0f, -0.0f, true, 0.0f, 0u},
  };
  for (const Case& c : cases) {
    for (int64_t width : {3, 5, 13, 39, 130, 131}) {
      SCOPED_TRACE(testing::Message() << c.name << ", input width " << width);
      // One output row per channel plane in general mode (height 1 with pads
      // 1), three in direct mode.
      Problem p = c.direct ? Direct(Make2D(2, 2, 2, 3, width, 3, 3, 1, c.strideW, 1, 1, c.bias))
                           : Make2D(2, 3, 1, 1, width, 3, 3, 1, c.strideW, 1, 1, c.bias);
      p.outputMin = c.outputMin;
      Data d;
      d.x.assign(p.batch * p.channels * p.in[1] * p.in[2], c.x);
      d.w.assign(p.outChannels * (p.channels / p.group) * 9, c.w);
      d.b.assign(p.outChannels, c.b);
      const size_t outputs = p.outChannels * p.out[1] * p.out[2];
      for (int workers : {1, 2}) {
        jktest::Guarded y(outputs, 7.0f);
        JkConvRecord r = Record2D(p, d.x.data(), d.w.data(), d.b.data(), y.data());
        jktest::HostWith(workers).Run(JobId::ConvJob, r, IndexCount(p, r), jktest::Split(workers, 1));
        EXPECT_TRUE(y.GuardsIntact());
        for (size_t i = 0; i < outputs; ++i)
          ASSERT_EQ(jktest::Bits(y[i]), c.expected) << "output " << i << " of " << outputs << ": " << y[i];
      }
    }
  }
}

TEST(ConvRecord, NoDepthGivesClampedBiasNotStaleScratch) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  jkhost::Host& host = jktest::HostWith(2);
  // Leave real products in the workers' output tiles first.
  Problem full = Make2D(4, 6, 1, 9, 9, 3, 3, 1, 1, 1, 1, false);
  const Data d = MakeData(full, 3);
  std::vector<float> scratchFiller(full.outChannels * full.out[1] * full.out[2]);
  JkConvRecord r = Record2D(full, d.x.data(), d.w.data(), d.b.data(), scratchFiller.data());
  host.Run(JobId::ConvJob, r, IndexCount(full, r), jktest::Split(2, 1));

  for (bool bias : {false, true}) {
    jktest::Guarded y(scratchFiller.size(), 7.0f);
    JkConvRecord empty = Record2D(full, d.x.data(), d.w.data(), d.b.data(), y.data());
    empty.inChannelsPerGroup = 0;
    empty.hasBias = bias;
    empty.outputMin = -0.1f;
    host.Run(JobId::ConvJob, empty, IndexCount(full, empty), jktest::Split(2, 1));
    EXPECT_TRUE(y.GuardsIntact());
    const int64_t plane = full.out[1] * full.out[2];
    for (int64_t m = 0; m < full.outChannels; ++m)
      for (int64_t i = 0; i < plane; ++i)
        ASSERT_EQ(y[m * plane + i], Clamp(bias ? d.b[m] : 0.0f, -0.1f)) << m << " " << i;
  }
}

TEST(ConvOp, ZeroInputChannelsGiveTheBias) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const Tensor x(jkhost::DType::F32, {1, 0, 4, 4});
  const Tensor w(jkhost::DType::F32, {3, 0, 3, 3});
  const Tensor b = Tensor::F32({3}, {0.5f, -2.0f, 1.25f});
  ConvAttributes a;
  a.lowerClamp = -1.0f;
  const Tensor y = jkhost::Conv(jktest::HostWith(2), x, w, &b, a);
  ASSERT_EQ(y.shape(), (Shape{1, 3, 2, 2}));
  const float expected[3] = {0.5f, -1.0f, 1.25f};
  for (int64_t i = 0; i < y.size(); ++i) EXPECT_EQ(y.data<float>()[i], expected[i / 4]);
}

TEST(ConvRecord, FailedAllocationRaisesOutOfMemory) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  jkhost::Host host(1);
  Problem p = Make2D(2, 3, 1, 5, 5, 3, 3, 1, 1, 1, 1, true);
  const Data d = MakeData(p, 4);
  std::vector<float> y(p.outChannels * p.out[1] * p.out[2]);
  JkConvRecord r = Record2D(p, d.x.data(), d.w.data(), d.b.data(), y.data());
  jkhost::FailNextMallocs(1);
  try {
    host.Run(JobId::ConvJob, r, IndexCount(p, r));
    FAIL() << "no error raised";
  } catch (const jkhost::KernelError& e) {
    EXPECT_EQ(e.typeName(), "System.OutOfMemoryException");
    EXPECT_EQ(e.message(), "");
  }
  jkhost::FailNextMallocs(0);
  // The next run allocates and computes.
  host.Run(JobId::ConvJob, r, IndexCount(p, r));
  EXPECT_TRUE(SameBits(Promised(p, d), y.data()));
}

TEST(ConvRecord, ScratchIsOneBlockPerWorkerKeptAcrossRuns) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const jkhost::MemoryStats before = jkhost::Memory(2);
  {
    jkhost::Host host(3);
    Problem p = Make2D(3, 4, 1, 20, 20, 3, 3, 1, 1, 1, 1, true);
    const Data d = MakeData(p, 6);
    std::vector<float> y(p.outChannels * p.out[1] * p.out[2]);
    JkConvRecord r = Record2D(p, d.x.data(), d.w.data(), d.b.data(), y.data());
    for (int run = 0; run < 3; ++run) host.Run(JobId::ConvJob, r, IndexCount(p, r), jktest::Split(3, 1));
    const jkhost::MemoryStats during = jkhost::Memory(2);
    EXPECT_LE(during.allocations - before.allocations, 3);
    EXPECT_EQ(during.liveBytes - before.liveBytes, (during.allocations - before.allocations) * 61440);
    EXPECT_TRUE(SameBits(Promised(p, d), y.data()));
    EXPECT_EQ(r.columnBuffer, nullptr) << "the caller's record is not written";

    // The direct mode allocates nothing.
    Problem dw = Direct(Make2D(2, 2, 2, 9, 9, 3, 3, 1, 1, 1, 1, true));
    const Data dd = MakeData(dw, 2);
    std::vector<float> yd(2 * 81);
    JkConvRecord rd = Record2D(dw, dd.x.data(), dd.w.data(), dd.b.data(), yd.data());
    jkhost::Host fresh(2);
    const int64_t allocations = jkhost::Memory(2).allocations;
    fresh.Run(JobId::ConvJob, rd, IndexCount(dw, rd));
    EXPECT_EQ(jkhost::Memory(2).allocations, allocations);
  }
  const jkhost::MemoryStats after = jkhost::Memory(2);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.badFrees, before.badFrees);
}

// ---- operator validation -------------------------------------------------------

TEST(ConvOp, RejectsInvalidShapesAndAttributes) {
  jkhost::Host& host = jktest::HostWith(1);
  const Tensor x(jkhost::DType::F32, {1, 4, 6, 6});
  const Tensor w(jkhost::DType::F32, {6, 2, 3, 3});
  const Tensor bias(jkhost::DType::F32, {6});
  ConvAttributes g2;
  g2.group = 2;
  struct Bad {
    const char* name;
    Tensor x, w;
    std::optional<Tensor> b;
    ConvAttributes a;
  };
  auto with = [&](auto edit) {
    ConvAttributes a = g2;
    edit(a);
    return a;
  };
  const Bad shapeErrors[] = {
      {"rank 2", Tensor(jkhost::DType::F32, {4, 6}), w, {}, g2},
      {"weight rank", x, Tensor(jkhost::DType::F32, {6, 2, 3}), {}, g2},
      {"group 0", x, w, {}, with([](ConvAttributes& a) { a.group = 0; })},
      {"group does not divide C", x, w, {}, with([](ConvAttributes& a) { a.group = 3; })},
      {"group does not divide M", x, Tensor(jkhost::DType::F32, {5, 2, 3, 3}), {}, g2},
      {"channels per group", x, Tensor(jkhost::DType::F32, {6, 4, 3, 3}), {}, g2},
      {"bias length", x, w, Tensor(jkhost::DType::F32, {5}), g2},
      {"kernel_shape mismatch", x, w, {}, with([](ConvAttributes& a) { a.kernelShape = {3, 2}; })},
      {"strides count", x, w, {}, with([](ConvAttributes& a) { a.strides = {1}; })},
      {"zero stride", x, w, {}, with([](ConvAttributes& a) { a.strides = {1, 0}; })},
      {"negative pad", x, w, {}, with([](ConvAttributes& a) { a.pads = {0, 0, -1, 0}; })},
      {"window too large", x, Tensor(jkhost::DType::F32, {6, 2, 7, 3}), {}, g2},
      {"unknown auto_pad", x, w, {}, with([](ConvAttributes& a) { a.autoPad = "SAME"; })},
      {"ceil_mode", x, w, {}, with([](ConvAttributes& a) { a.ceilMode = true; })},
      {"NaN clamp", x, w, {}, with([](ConvAttributes& a) { a.lowerClamp = std::nanf(""); })},
      {"huge pad", x, w, {}, with([](ConvAttributes& a) { a.pads = {0, 0, int64_t(1) << 31, 0}; })},
      {"huge dilation", x, w, {}, with([](ConvAttributes& a) { a.dilations = {1, int64_t(1) << 40}; })},
      {"padded input past 2^31", x, w, {},
       with([](ConvAttributes& a) { a.pads = {0, 0, (int64_t(1) << 31) - 10, 0}; })},
  };
  for (const Bad& c : shapeErrors) {
    EXPECT_THROW(jkhost::Conv(host, c.x, c.w, c.b ? &*c.b : nullptr, c.a), jkhost::ShapeError) << c.name;
  }
  const Bad unsupported[] = {
      {"4-D spatial", Tensor(jkhost::DType::F32, {1, 4, 3, 3, 3, 3}), Tensor(jkhost::DType::F32, {6, 2, 1, 1, 1, 1}),
       {}, g2},
      {"int32 input", Tensor(jkhost::DType::I32, {1, 4, 6, 6}), w, {}, g2},
      {"int32 weights", x, Tensor(jkhost::DType::I32, {6, 2, 3, 3}), {}, g2},
      {"int32 bias", x, w, Tensor(jkhost::DType::I32, {6}), g2},
  };
  for (const Bad& c : unsupported) {
    EXPECT_THROW(jkhost::Conv(host, c.x, c.w, c.b ? &*c.b : nullptr, c.a), jkhost::UnsupportedError) << c.name;
  }
  // The valid form of the same operands runs.
  EXPECT_EQ(jkhost::Conv(host, x, w, &bias, g2).shape(), (Shape{1, 6, 4, 4}));
}

TEST(ConvOp, EmptyBatchRunsNothing) {
  const Tensor x(jkhost::DType::F32, {0, 2, 5, 5});
  const Tensor w(jkhost::DType::F32, {3, 2, 3, 3});
  const Tensor y = jkhost::Conv(jktest::HostWith(1), x, w, nullptr, ConvAttributes{});
  EXPECT_EQ(y.shape(), (Shape{0, 3, 3, 3}));
}

// The epilogue (residual added, then Clip's clamp) applied as the ranges
// finish gives, bit for bit, the convolution alone followed by v = conv + r;
// t = v < lo ? lo : v; t > hi ? hi : t, on every plan: bands along
// positions and along channels, channel slabs, row slabs (7 workers), the
// direct depthwise planes, three dimensions, several groups, run alone,
// prepared and run together, under every worker count and random batches.
// Inputs and residuals hold NaN, infinities and zeros of both signs.
TEST(ConvEpilogue, MatchesTheConvolutionThenAddAndClip) {
  JK_REQUIRE_JOB(JobId::ConvJob);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Shape x, w;
    int64_t group;
    int64_t pad;
  };
  const Case cases[] = {
      {"along_positions", {1, 8, 20, 20}, {16, 8, 3, 3}, 1, 1},
      {"position_bands_of_four_planes", {2, 8, 20, 20}, {16, 4, 3, 3}, 2, 1},
      {"along_channels", {1, 16, 5, 5}, {96, 16, 1, 1}, 1, 0},
      {"row_slabs", {1, 32, 14, 14}, {64, 32, 3, 3}, 1, 1},
      {"channel_slabs", {1, 32, 14, 14}, {256, 32, 3, 3}, 1, 1},
      {"direct_depthwise", {2, 8, 11, 13}, {8, 1, 3, 3}, 8, 1},
      {"three_d", {1, 4, 5, 6, 7}, {6, 4, 3, 3, 3}, 1, 1},
      {"groups_batch2", {2, 8, 7, 7}, {12, 4, 3, 3}, 2, 1},
      {"product_route_7x7", {1, 256, 7, 7}, {256, 256, 3, 3}, 1, 1},
  };
  struct Bounds {
    bool residual;
    float lo, hi;
    std::optional<float> lowerClamp;  // the convolution's own
  };
  const Bounds bounds[] = {{false, 0.0f, 6.0f, {}}, {true, -inf, inf, {}}, {true, 0.0f, inf, {}},
                           {true, -0.5f, 0.5f, {}}, {true, 1.0f, -1.0f, {}}, {true, 0.0f, 6.0f, 0.0f}};
  auto special = [&](std::vector<float> v, uint32_t every) {
    const float odd[] = {nan, inf, -inf, -0.0f, 0.0f, 1e30f, -1e30f};
    for (size_t i = 0; i < v.size(); i += every) v[i] = odd[(i / every) % std::size(odd)];
    return v;
  };
  for (const Bounds& bd : bounds) {
    std::vector<Tensor> xs, rs, expected;
    std::vector<jkhost::PreparedConv> convs;
    std::vector<jkhost::ConvEpilogue> epilogues;
    std::vector<Tensor> ws, bs;
    std::vector<ConvAttributes> attrs;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const uint32_t seed = 300 + 5 * static_cast<uint32_t>(i);
      ConvAttributes a;
      a.group = c.group;
      a.pads.assign(2 * (c.x.size() - 2), c.pad);
      a.lowerClamp = bd.lowerClamp;
      attrs.push_back(a);
      xs.push_back(Tensor::F32(c.x, special(jktest::RandomFloats(size_t(jkhost::ElementCount(c.x)), seed), 97)));
      ws.push_back(Tensor::F32(c.w, jktest::RandomFloats(size_t(jkhost::ElementCount(c.w)), seed + 1)));
      bs.push_back(Tensor::F32({c.w[0]}, special(jktest::RandomFloats(size_t(c.w[0]), seed + 2), 5)));
      const Tensor plain = jkhost::Conv(jktest::HostWith(1), xs[i], ws[i], &bs[i], a);
      rs.push_back(Tensor::F32(plain.shape(), special(jktest::RandomFloats(size_t(plain.size()), seed + 3, -4, 4), 13)));
      Tensor want(jkhost::DType::F32, plain.shape());
      for (int64_t k = 0; k < plain.size(); ++k) {
        const float v = bd.residual ? plain.data<float>()[k] + rs[i].data<float>()[k] : plain.data<float>()[k];
        const float t = v < bd.lo ? bd.lo : v;
        want.data<float>()[k] = t > bd.hi ? bd.hi : t;
      }
      expected.push_back(std::move(want));
      convs.push_back(jkhost::PrepareConv(jktest::HostWith(1), ws[i], &bs[i], a));
    }
    for (size_t i = 0; i < std::size(cases); ++i) epilogues.push_back({bd.residual ? &rs[i] : nullptr, bd.lo, bd.hi});
    for (int workers : jktest::WorkerCounts()) {
      for (const jkhost::RunOptions& split : {jktest::Split(workers, 0), jktest::Split(workers, 1, true, 17)}) {
        SCOPED_TRACE(::testing::Message() << "residual " << bd.residual << ", [" << bd.lo << ", " << bd.hi << "], "
                                          << workers << " workers, random " << split.randomBatches);
        jkhost::Host& host = jktest::HostWith(workers);
        host.defaults() = split;
        std::vector<Tensor> into, prepared, together;
        std::vector<jkhost::PreparedConvRun> runs;
        for (size_t i = 0; i < std::size(cases); ++i) {
          into.emplace_back(jkhost::DType::F32, expected[i].shape());
          jkhost::ConvInto(host, xs[i], ws[i], &bs[i], attrs[i], into[i], epilogues[i]);
          prepared.emplace_back(jkhost::DType::F32, expected[i].shape());
          convs[i].RunInto(host, xs[i], prepared[i], epilogues[i]);
          together.emplace_back(jkhost::DType::F32, expected[i].shape());
        }
        for (size_t i = 0; i < std::size(cases); ++i) runs.push_back({&convs[i], &xs[i], &together[i], &epilogues[i]});
        jkhost::RunPreparedConvsTogether(host, runs);
        host.defaults() = jkhost::RunOptions{};
        for (size_t i = 0; i < std::size(cases); ++i) {
          SCOPED_TRACE(cases[i].name);
          for (int64_t k = 0; k < expected[i].size(); ++k) {
            const uint32_t want = jktest::Bits(expected[i].data<float>()[k]);
            ASSERT_EQ(jktest::Bits(into[i].data<float>()[k]), want) << "ConvInto, element " << k;
            ASSERT_EQ(jktest::Bits(prepared[i].data<float>()[k]), want) << "prepared, element " << k;
            ASSERT_EQ(jktest::Bits(together[i].data<float>()[k]), want) << "run together, element " << k;
          }
        }
      }
    }
  }
}

// A residual of another shape or type, one that overlaps the output, and a
// NaN bound are refused before anything runs.
TEST(ConvEpilogue, RefusesABadResidualOrBound) {
  const Tensor x = Tensor::F32({1, 2, 5, 5}, jktest::RandomFloats(50, 1));
  const Tensor w = Tensor::F32({3, 2, 1, 1}, jktest::RandomFloats(6, 2));
  Tensor y(jkhost::DType::F32, {1, 3, 5, 5});
  const Tensor wrongShape(jkhost::DType::F32, {1, 3, 5, 4});
  const Tensor wrongType(jkhost::DType::I32, {1, 3, 5, 5});
  const Tensor same = y.View(jkhost::DType::F32, y.shape());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const jkhost::ConvEpilogue bad[] = {{&wrongShape}, {&wrongType}, {&same}, {nullptr, nan, 1.0f}, {nullptr, 0.0f, nan}};
  for (const jkhost::ConvEpilogue& e : bad)
    EXPECT_THROW(jkhost::ConvInto(jktest::HostWith(2), x, w, nullptr, ConvAttributes{}, y, e), jkhost::ShapeError);
}

}  // namespace
