// Pooling: the four jobs against a plain double-precision reference, their
// empty-window and NaN rules, and the ONNX operators built on them.
//
// Maxima are compared bit for bit: the reference folds each window in the
// jobs' order with the jobs' rule. Averages of non-empty windows must satisfy
//   |y - mean| <= (count + 1) * 2^-24 * mean(|x|)
// (float sums in any order plus the rounded reciprocal and the product);
// empty windows are compared bit for bit.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "jkhost/ops/pooling.h"
#include "jobkernels/records/spatial.h"
#include "test_util.h"

namespace {

using jkhost::PoolAttributes;
using jkhost::Tensor;
using jktest::Bits;

constexpr uint32_t kMostNegativeBits = 0xFF7FFFFFu;  // -3.4028235e38
constexpr uint32_t kEmptyNaNBits = 0xFFC00000u;
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Kind { Max, Average };

// Sizes on three axes (depth, height, width); 2-D cases have depth 1.
struct Geometry {
  int dims = 2;
  int64_t planes = 1;
  int in[3] = {1, 1, 1};
  int out[3] = {1, 1, 1};
  int k[3] = {1, 1, 1};
  int s[3] = {1, 1, 1};
  int p[3] = {0, 0, 0};
  int64_t InputCount() const { return planes * in[0] * in[1] * in[2]; }
  int64_t OutputCount() const { return planes * out[0] * out[1] * out[2]; }
};

// The expected value of every output, as the jobs define it.
std::vector<float> Reference(Kind kind, const Geometry& g, const std::vector<float>& x, std::vector<double>* bound) {
  std::vector<float> y(g.OutputCount());
  if (bound) bound->assign(y.size(), 0.0);
  size_t o = 0;
  for (int64_t pl = 0; pl < g.planes; ++pl)
    for (int od = 0; od < g.out[0]; ++od)
      for (int oh = 0; oh < g.out[1]; ++oh)
        for (int ow = 0; ow < g.out[2]; ++ow, ++o) {
          int lo[3], hi[3];
          const int at[3] = {od, oh, ow};
          for (int a = 0; a < 3; ++a) {
            int start = at[a] * g.s[a] - g.p[a];
            lo[a] = std::max(start, 0);
            hi[a] = std::min(start + g.k[a], g.in[a]);
          }
          if (hi[0] <= lo[0] || hi[1] <= lo[1]) {
            y[o] = jktest::FromBits(kind == Kind::Max ? kMostNegativeBits : kEmptyNaNBits);
            continue;
          }
          if (hi[2] <= lo[2]) {
            y[o] = kind == Kind::Max ? jktest::FromBits(kMostNegativeBits) : 0.0f;
            continue;
          }
          double m = -3.4028234663852886e38, sum = 0, sumAbs = 0;
          int64_t count = 0;
          for (int d = lo[0]; d < hi[0]; ++d)
            for (int h = lo[1]; h < hi[1]; ++h)
              for (int w = lo[2]; w < hi[2]; ++w) {
                double v = x[((pl * g.in[0] + d) * g.in[1] + h) * g.in[2] + w];
                m = m > v ? m : v;
                sum += v;
                sumAbs += std::fabs(v);
                ++count;
              }
          if (kind == Kind::Max) {
            y[o] = static_cast<float>(m);
          } else {
            y[o] = static_cast<float>(sum / count);
            if (bound) (*bound)[o] = (count + 1) * 0x1p-24 * sumAbs / count;
          }
        }
  return y;
}

// Runs the job of `kind` over the first `count` outputs.
void RunJob(Kind kind, const Geometry& g, const float* x, float* y, int32_t count, const jkhost::RunOptions& options) {
  jkhost::Host& host = jktest::HostWith(options.workers);
  if (g.dims == 3) {
    JkPool3DRecord r{x,      y,      g.in[0], g.in[1], g.in[2], g.out[0], g.out[1], g.out[2], g.k[0],
                     g.k[1], g.k[2], g.s[0],  g.s[1],  g.s[2],  g.p[0],   g.p[1],   g.p[2]};
    host.Run(kind == Kind::Max ? jk::JobId::MaxPool3DJob : jk::JobId::AveragePool3DJob, r, count, options);
  } else {
    JkPool2DRecord r{x, y, g.in[1], g.in[2], g.out[1], g.out[2], g.k[1], g.k[2], g.s[1], g.s[2], g.p[1], g.p[2]};
    host.Run(kind == Kind::Max ? jk::JobId::MaxPool2DJob : jk::JobId::AveragePool2DJob, r, count, options);
  }
}

::testing::AssertionResult Matches(Kind kind, const std::vector<float>& expected, const std::vector<double>& bound,
                                   const jktest::Guarded& y, size_t count) {
  if (!y.GuardsIntact()) return y.GuardsIntact();
  for (size_t i = 0; i < count; ++i) {
    const float e = expected[i], v = y[i];
    const bool exact = kind == Kind::Max || std::isnan(e) || bound[i] == 0.0;
    if (exact ? Bits(v) != Bits(e) : !(std::fabs(double(v) - e) <= bound[i]))
      return ::testing::AssertionFailure() << "output " << i << ": got " << v << " (0x" << std::hex << Bits(v)
                                           << "), expected " << e << " (0x" << Bits(e) << ")" << std::dec;
  }
  return ::testing::AssertionSuccess();
}

// Inputs for the maximum: random values with NaNs, infinities and zeros of
// both signs mixed in; `nonPositive` makes zero the usual window maximum, so
// that which zero comes last matters; `nan` false leaves the NaNs out.
std::vector<float> MaxInput(size_t n, uint32_t seed, bool nonPositive, bool nan = true) {
  std::vector<float> x = jktest::RandomFloats(n, seed, -1.0f, nonPositive ? 0.0f : 1.0f);
  std::mt19937 rng(seed * 7 + 1);
  for (float& v : x) {
    unsigned r = rng() % 100;
    if (r < 3) v = nan ? kNaN : -kInf;
    else if (r < 8) v = -kInf;
    else if (r < 20) v = -0.0f;
    else if (r < 28) v = 0.0f;
  }
  return x;
}

struct PoolCase {
  const char* name;
  Geometry g;
};
void PrintTo(const PoolCase& c, std::ostream* out) { *out << c.name; }

Geometry Make2D(int64_t planes, int h, int w, int kh, int kw, int sh, int sw, int ph, int pw, int oh = 0, int ow = 0) {
  Geometry g;
  g.planes = planes;
  g.in[1] = h, g.in[2] = w, g.k[1] = kh, g.k[2] = kw, g.s[1] = sh, g.s[2] = sw, g.p[1] = ph, g.p[2] = pw;
  g.out[1] = oh ? oh : (h + 2 * ph - kh) / sh + 1;
  g.out[2] = ow ? ow : (w + 2 * pw - kw) / sw + 1;
  return g;
}

Geometry Make3D(int64_t planes, int d, int h, int w, int kd, int kh, int kw, int sd, int sh, int sw, int pd, int ph,
                int pw) {
  Geometry g = Make2D(planes, h, w, kh, kw, sh, sw, ph, pw);
  g.dims = 3;
  g.in[0] = d, g.k[0] = kd, g.s[0] = sd, g.p[0] = pd;
  g.out[0] = (d + 2 * pd - kd) / sd + 1;
  return g;
}

// Ragged widths so that 16-, 8- and 4-wide groups and single outputs all
// occur, for kernel widths 2, 3 and others; windows
// of 8 to 40 columns for the vector row sums; 1-D and 3-D; pads past the
// window so that empty windows occur.
const PoolCase kCases[] = {
    {"3x3_s1_p1_ragged", Make2D(3, 9, 13, 3, 3, 1, 1, 1, 1)},
    {"3x3_s2_p1_wide", Make2D(4, 11, 37, 3, 3, 2, 2, 1, 1)},
    {"3x3_s1_p1_wide", Make2D(2, 6, 41, 3, 3, 1, 1, 1, 1)},
    {"2x2_s1_wide", Make2D(2, 5, 30, 2, 2, 1, 1, 0, 0)},
    {"2x5_s2_wide", Make2D(2, 4, 53, 2, 5, 1, 2, 0, 2)},
    {"2x2_s2", Make2D(4, 8, 8, 2, 2, 2, 2, 0, 0)},
    {"5x4_s3_p2x1", Make2D(2, 12, 29, 5, 4, 3, 3, 2, 1)},
    {"1x40_long_rows", Make2D(3, 2, 45, 1, 40, 1, 1, 0, 0)},
    {"12x20_s1_p3x5", Make2D(2, 16, 24, 12, 20, 1, 1, 3, 5)},
    {"1d_k3_s2", Make2D(5, 1, 50, 1, 3, 1, 2, 0, 1)},
    {"1d_k17_s1", Make2D(2, 1, 60, 1, 17, 1, 1, 0, 8)},
    {"pads_past_window", Make2D(2, 6, 6, 3, 3, 1, 1, 4, 4, 12, 12)},
    {"3d_2x3x3_s122_p1", Make3D(2, 5, 7, 19, 2, 3, 3, 1, 2, 2, 1, 1, 1)},
    {"3d_3x2x2_s2", Make3D(3, 6, 6, 6, 3, 2, 2, 2, 2, 2, 0, 0, 0)},
    {"3d_pad_front_past_window", Make3D(1, 3, 4, 20, 2, 2, 3, 1, 1, 1, 2, 0, 1)},
    // Runs whose inner outputs number 5 (two overlapping groups of 4), 35
    // (16, 16 and a group of 8 moved back) and 58 (three of 16, 8 and one
    // moved back), for widths 3 and 2 and both strides.
    {"3x3_s2_p1_five_inner", Make2D(3, 7, 13, 3, 3, 2, 2, 1, 1)},
    {"2x2_s2_long_rows", Make2D(2, 4, 70, 2, 2, 2, 2, 0, 0)},
    {"3x3_s1_p1_long_rows", Make2D(2, 5, 60, 3, 3, 1, 1, 1, 1)},
    {"2x3_s1_long_rows", Make2D(2, 4, 61, 2, 3, 1, 1, 0, 0)},
    // Rows whose first windows reach one or two columns left of the row,
    // with eight or more windows from there: the left-padded group.
    {"3x3_s1_p2_left_group", Make2D(2, 6, 21, 3, 3, 1, 1, 2, 2)},
    {"3x3_s2_p2_left_group", Make2D(2, 7, 33, 3, 3, 2, 2, 2, 2)},
    {"2x2_s2_p1_left_group", Make2D(3, 5, 40, 2, 2, 2, 2, 1, 1)},
    {"2x2_s1_p1_left_group", Make2D(2, 4, 17, 2, 2, 1, 1, 1, 1)},
};

class PoolJobTest : public ::testing::TestWithParam<PoolCase> {};

void CheckAllSplits(Kind kind, const Geometry& g, const std::vector<float>& x) {
  std::vector<double> bound;
  const std::vector<float> expected = Reference(kind, g, x, &bound);
  const int32_t total = static_cast<int32_t>(g.OutputCount());
  for (int workers : jktest::WorkerCounts()) {
    for (int split = 0; split < 3; ++split) {
      jkhost::RunOptions options = split == 0   ? jktest::Split(workers, total)
                                   : split == 1 ? jktest::Split(workers, 5)
                                                : jktest::Split(workers, 9, true, 17 * workers + split);
      jktest::Guarded y(total);
      RunJob(kind, g, x.data(), y.data(), total, options);
      EXPECT_TRUE(Matches(kind, expected, bound, y, total)) << "workers " << workers << ", split " << split;
    }
  }
  // A run that ends in the middle of an output row of the last plane writes
  // exactly its own outputs.
  const int32_t partial = total - g.out[2] - 3 > 0 ? total - g.out[2] - 3 : total / 2;
  jktest::Guarded y(partial);
  RunJob(kind, g, x.data(), y.data(), partial, jktest::Split(2, 7, true, 99));
  EXPECT_TRUE(Matches(kind, expected, bound, y, partial)) << "first " << partial << " outputs";
}

TEST_P(PoolJobTest, MaximumMatchesReferenceBitForBit) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::MaxPool3DJob);
  const Geometry& g = GetParam().g;
  for (bool nonPositive : {false, true}) {
    SCOPED_TRACE(nonPositive ? "non-positive input" : "mixed input");
    CheckAllSplits(Kind::Max, g, MaxInput(g.InputCount(), 11 + nonPositive, nonPositive));
  }
}

TEST_P(PoolJobTest, AverageMatchesReferenceWithinBound) {
  JK_REQUIRE_JOB(jk::JobId::AveragePool2DJob);
  JK_REQUIRE_JOB(jk::JobId::AveragePool3DJob);
  const Geometry& g = GetParam().g;
  CheckAllSplits(Kind::Average, g, jktest::RandomFloats(g.InputCount(), 5, -1.0f, 1.0f));
}

INSTANTIATE_TEST_SUITE_P(Shapes, PoolJobTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

std::vector<float> RunOnce(Kind kind, const Geometry& g, const std::vector<float>& x) {
  jktest::Guarded y(g.OutputCount());
  RunJob(kind, g, x.data(), y.data(), static_cast<int32_t>(g.OutputCount()), jktest::Split(1, 1000));
  EXPECT_TRUE(y.GuardsIntact());
  return std::vector<float>(y.data(), y.data() + g.OutputCount());
}

TEST(PoolJobs, AverageTopLeftDividesByValidCount) {
  JK_REQUIRE_JOB(jk::JobId::AveragePool2DJob);
  const Geometry g = Make2D(1, 4, 4, 3, 3, 1, 1, 1, 1);
  std::vector<float> x(16);
  for (int i = 0; i < 16; ++i) x[i] = float(i + 1);
  std::vector<float> y = RunOnce(Kind::Average, g, x);
  EXPECT_EQ(y[0], (1 + 2 + 5 + 6) / 4.0f);
  EXPECT_EQ(y[5], (1 + 2 + 3 + 5 + 6 + 7 + 9 + 10 + 11) * (1.0f / 9.0f));
  // Wide rows, where the left windows are computed in a group with the
  // inner ones: each still divides by its own count (small integers: exact).
  for (int stride : {1, 2}) {
    const Geometry wide = Make2D(1, 4, 24, 3, 3, 1, stride, 1, 1);
    std::vector<float> v(96);
    for (int i = 0; i < 96; ++i) v[i] = float(i + 1);
    std::vector<float> z = RunOnce(Kind::Average, wide, v);
    EXPECT_EQ(z[0], (1 + 2 + 25 + 26) / 4.0f) << "stride " << stride;
    const int c = stride;  // output 1 starts at column stride - 1
    const float full = float((c) + (c + 1) + (c + 2) + (c + 24) + (c + 25) + (c + 26));
    EXPECT_EQ(z[1], full * (1.0f / 6.0f)) << "stride " << stride;
  }
}

// The average is sum x (1 / count), a product with the rounded reciprocal:
// for a sum of 5 over 3 elements that is 1.66666675, where 5 / 3 would round
// to 1.66666663. Every window of 3 consecutive elements of (1, 2, 2, 1, 2, 2,
// ...) sums to 5 exactly, so each output of these rows, whether computed
// alone (short rows) or in a group (long rows, strides 1 and 2), must have
// those bits.
TEST(PoolJobs, AverageMultipliesByTheRoundedReciprocal) {
  JK_REQUIRE_JOB(jk::JobId::AveragePool2DJob);
  JK_REQUIRE_JOB(jk::JobId::AveragePool3DJob);
  const float expected = 5.0f * (1.0f / 3.0f);
  ASSERT_NE(Bits(expected), Bits(5.0f / 3.0f));
  for (int stride : {1, 2}) {
    for (int width : {4, 5, 9, 41}) {
      for (int dims : {2, 3}) {
        Geometry g = Make2D(2, 1, width, 1, 3, 1, stride, 0, 0);
        g.dims = dims;
        std::vector<float> x(g.InputCount());
        for (size_t i = 0; i < x.size(); ++i) x[i] = i % 3 == 0 ? 1.0f : 2.0f;
        const std::vector<float> y = RunOnce(Kind::Average, g, x);
        for (size_t i = 0; i < y.size(); ++i)
          ASSERT_EQ(Bits(y[i]), Bits(expected)) << "stride " << stride << " width " << width << " dims " << dims
                                                << " output " << i << ": " << y[i];
      }
    }
  }
}

// ---- whole output rows ------------------------------------------------------

// The average of every output when each run of the job holds whole output
// rows, in the order the jobs add for windows of 2 or 3 columns with column
// stride 1 or 2 (2-D geometry): the outputs whose windows lie wholly inside
// the row, when there are at least four of them, and the first outputs of a
// row whose windows reach one or two columns left of it, when eight or more
// inner ones follow, add each window row first (a column left of the row
// entering as +0.0) and then add it to the running sum; every other output
// adds element by element. Each divides by its own count.
std::vector<float> WholeRowAverages(const Geometry& g, const std::vector<float>& x) {
  const int kw = g.k[2], sw = g.s[2], width = g.in[2], n = g.out[2];
  const int firstStart = -g.p[2];
  int lo = n, hi = n;
  if (n >= 4) {
    const int first = firstStart >= 0 ? 0 : (-firstStart + sw - 1) / sw;
    const int room = width - kw - firstStart;
    const int last = std::min(room < 0 ? 0 : room / sw + 1, n);
    if (last - first >= 4) lo = first, hi = last;
  }
  const bool leftGroup = hi - lo >= 8 && firstStart < 0 && firstStart > -kw;
  std::vector<float> y(g.OutputCount());
  size_t o = 0;
  for (int64_t pl = 0; pl < g.planes; ++pl)
    for (int oh = 0; oh < g.out[1]; ++oh)
      for (int ow = 0; ow < n; ++ow, ++o) {
        const int hStart = oh * g.s[1] - g.p[1];
        const int h0 = std::max(hStart, 0), h1 = std::min(hStart + g.k[1], g.in[1]);
        const int ws = firstStart + ow * sw;
        const int c0 = std::max(ws, 0), c1 = std::min(ws + kw, width);
        if (h1 <= h0) {
          y[o] = jktest::FromBits(kEmptyNaNBits);
          continue;
        }
        if (c1 <= c0) {
          y[o] = 0.0f;
          continue;
        }
        const float* plane = x.data() + pl * g.in[1] * width;
        const bool grouped = (ow >= lo && ow < hi) || (leftGroup && ow < lo);
        float s = 0.0f;
        for (int h = h0; h < h1; ++h) {
          const float* row = plane + h * width;
          if (grouped) {
            float r = ws < 0 ? 0.0f : row[ws];
            for (int c = ws + 1; c < ws + kw; ++c) r = r + (c < 0 ? 0.0f : row[c]);
            s = s + r;
          } else {
            for (int c = c0; c < c1; ++c) s = s + row[c];
          }
        }
        y[o] = s * (1.0f / static_cast<float>((c1 - c0) * (h1 - h0)));
      }
  return y;
}

// Shapes whose rows take the grouped paths, 3 x 3 stride 2 above all: odd
// widths, pads at both borders, windows cut by the bottom and right borders
// (output sizes rounded up), two columns of left pad, rows with fewer than
// eight inner outputs, the other small windows. 14 planes, so that with 1, 2
// or 7 workers every worker's share starts at a row.
const PoolCase kWholeRowCases[] = {
    {"3x3_s2_p1_odd_width", Make2D(14, 11, 37, 3, 3, 2, 2, 1, 1)},
    {"3x3_s2_p1_even", Make2D(14, 16, 40, 3, 3, 2, 2, 1, 1)},
    {"3x3_s2_rounded_up", Make2D(14, 12, 40, 3, 3, 2, 2, 0, 0, 6, 20)},
    {"3x3_s2_p1_rounded_up", Make2D(14, 10, 35, 3, 3, 2, 2, 1, 1, 6, 18)},
    {"3x3_s2_p2", Make2D(14, 9, 45, 3, 3, 2, 2, 2, 2)},
    {"3x3_s2_p1_few_inner", Make2D(14, 9, 17, 3, 3, 2, 2, 1, 1)},
    {"3x3_s2_p1_eight_inner", Make2D(14, 7, 19, 3, 3, 2, 2, 1, 1)},
    {"3x3_s2_p1_112", Make2D(14, 20, 112, 3, 3, 2, 2, 1, 1)},
    {"3x3_s2_pad_top_only", Make2D(14, 9, 33, 3, 3, 2, 2, 2, 0)},
    {"3x3_s1_p1", Make2D(14, 7, 29, 3, 3, 1, 1, 1, 1)},
    {"2x2_s2_p1", Make2D(14, 8, 37, 2, 2, 2, 2, 1, 1)},
    {"3x2_s2x1", Make2D(14, 9, 31, 3, 2, 2, 1, 1, 1)},
    // The 3-D jobs with one slice take the 2-D paths.
    {"3d_one_slice_3x3_s2_p1", Make3D(14, 1, 11, 37, 1, 3, 3, 1, 2, 2, 0, 1, 1)},
    // More strips than one pass over the rows takes (550 outputs, 70 strips
    // of 8), and more output rows than one block (69 rows, no pad; 67 rows,
    // pad 1 with the left strip); rows narrower than one strip.
    {"3x3_s2_p1_two_tiles", Make2D(14, 5, 1100, 3, 3, 2, 2, 1, 1)},
    {"3x3_s2_two_blocks", Make2D(14, 140, 21, 3, 3, 2, 2, 0, 0)},
    {"3x3_s2_p1_two_blocks", Make2D(14, 133, 19, 3, 3, 2, 2, 1, 1)},
    {"3x3_s2_p1_width_7", Make2D(14, 9, 7, 3, 3, 2, 2, 1, 1)},
};

class PoolWholeRowTest : public ::testing::TestWithParam<PoolCase> {};

// The batch splits whose batches hold whole output rows: every output of an
// average keeps the bits of the order above, on every worker count.
TEST_P(PoolWholeRowTest, AverageKeepsItsOrder) {
  JK_REQUIRE_JOB(jk::JobId::AveragePool2DJob);
  JK_REQUIRE_JOB(jk::JobId::AveragePool3DJob);
  const Geometry& g = GetParam().g;
  const std::vector<float> x = jktest::RandomFloats(g.InputCount(), 41, -1.0f, 1.0f);
  const std::vector<float> expected = WholeRowAverages(g, x);
  const int32_t total = static_cast<int32_t>(g.OutputCount());
  const int32_t rowLength = g.out[2], planeLength = g.out[1] * g.out[2];
  for (int workers : jktest::WorkerCounts()) {
    for (int32_t batch : {total, rowLength, 3 * rowLength, planeLength + rowLength}) {
      jktest::Guarded y(total);
      RunJob(Kind::Average, g, x.data(), y.data(), total, jktest::Split(workers, batch));
      ASSERT_TRUE(y.GuardsIntact());
      for (int32_t i = 0; i < total; ++i)
        ASSERT_EQ(Bits(y[i]), Bits(expected[i])) << "workers " << workers << ", batch " << batch << ", output " << i
                                                 << ": got " << y[i] << ", expected " << expected[i];
    }
  }
}

// Without NaNs the maximum may take each window row's maximum once for the
// two output rows that share it; with zeros of both signs and -inf mixed in,
// the results keep the bits of the element-by-element order on every split.
TEST_P(PoolWholeRowTest, MaximumWithoutNaNMatchesReferenceBitForBit) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::MaxPool3DJob);
  const Geometry& g = GetParam().g;
  for (bool nonPositive : {false, true}) {
    SCOPED_TRACE(nonPositive ? "non-positive input" : "mixed input");
    CheckAllSplits(Kind::Max, g, MaxInput(g.InputCount(), 13 + nonPositive, nonPositive, false));
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PoolWholeRowTest, ::testing::ValuesIn(kWholeRowCases),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

// Rows wholly in the top padding, columns wholly in the left padding, slices
// wholly in the front padding.
TEST(PoolJobs, EmptyWindowValues) {
  JK_REQUIRE_JOB(jk::JobId::AveragePool3DJob);
  Geometry top = Make2D(1, 5, 5, 3, 3, 1, 1, 3, 0, 1, 3);
  Geometry left = Make2D(1, 5, 5, 3, 3, 1, 1, 0, 3, 2, 1);
  Geometry front = Make3D(1, 2, 3, 3, 2, 1, 1, 1, 1, 1, 2, 0, 0);
  front.out[0] = 1;
  for (Kind kind : {Kind::Max, Kind::Average}) {
    const uint32_t outer = kind == Kind::Max ? kMostNegativeBits : kEmptyNaNBits;
    const uint32_t columns = kind == Kind::Max ? kMostNegativeBits : 0u;
    for (float v : RunOnce(kind, top, std::vector<float>(25, 1.0f))) EXPECT_EQ(Bits(v), outer);
    for (float v : RunOnce(kind, left, std::vector<float>(25, 1.0f))) EXPECT_EQ(Bits(v), columns);
    for (float v : RunOnce(kind, front, std::vector<float>(18, 1.0f))) EXPECT_EQ(Bits(v), outer);
  }
}

// -inf everywhere, on the 8-wide, 4-wide and single paths and on long rows.
TEST(PoolJobs, MaximumOfMinusInfinityIsMostNegativeFinite) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  for (const Geometry& g : {Make2D(2, 5, 23, 3, 3, 1, 1, 1, 1), Make2D(1, 3, 40, 2, 3, 2, 2, 0, 0),
                            Make2D(1, 2, 50, 2, 33, 1, 5, 0, 0)}) {
    for (float v : RunOnce(Kind::Max, g, std::vector<float>(g.InputCount(), -kInf))) EXPECT_EQ(Bits(v), kMostNegativeBits);
  }
}

// The running value takes a NaN up and drops it at the next element.
TEST(PoolJobs, MaximumNaNCountsOnlyWhenLast) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  const Geometry g = Make2D(1, 1, 5, 1, 3, 1, 1, 0, 0);
  std::vector<float> y = RunOnce(Kind::Max, g, {3.0f, kNaN, 1.0f, 2.0f, kNaN});
  EXPECT_EQ(y[0], 1.0f);  // 3, NaN, 1
  EXPECT_EQ(y[1], 2.0f);  // NaN, 1, 2
  EXPECT_TRUE(std::isnan(y[2]));  // 1, 2, NaN
  // The same in a long row, where the vector path must give way.
  const Geometry wide = Make2D(1, 1, 40, 1, 40, 1, 1, 0, 0);
  std::vector<float> x(40, 0.5f);
  x[3] = 9.0f;
  x[20] = kNaN;
  EXPECT_EQ(RunOnce(Kind::Max, wide, x)[0], 0.5f);
  x[39] = kNaN;
  EXPECT_TRUE(std::isnan(RunOnce(Kind::Max, wide, x)[0]));
}

// One NaN at each position of the input in turn, among zeros of both signs:
// wherever it lies (first or last column of a row, a row that two output rows
// share, a border), every output keeps the element-by-element order, in
// which the NaN resets the running value.
TEST(PoolJobs, MaximumWithOneNaNAnywhere) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  // The last two: output rows in two blocks, and strips in two passes.
  for (const Geometry& g : {Make2D(2, 9, 37, 3, 3, 2, 2, 1, 1), Make2D(1, 8, 34, 3, 3, 2, 2, 0, 0, 4, 17),
                            Make2D(1, 133, 19, 3, 3, 2, 2, 1, 1), Make2D(1, 3, 1100, 3, 3, 2, 2, 1, 1)}) {
    std::vector<float> x = MaxInput(g.InputCount(), 17, true, false);
    for (float& v : x) v = v > -1.0f ? v : -0.5f;  // no -inf: a reset to a value below the running one shows
    for (size_t at = 0; at < x.size(); ++at) {
      const float saved = x[at];
      x[at] = kNaN;
      const std::vector<float> expected = Reference(Kind::Max, g, x, nullptr);
      for (int32_t batch : {static_cast<int32_t>(g.OutputCount()), g.out[2] * 2}) {
        jktest::Guarded y(g.OutputCount());
        RunJob(Kind::Max, g, x.data(), y.data(), static_cast<int32_t>(g.OutputCount()), jktest::Split(1, batch));
        ASSERT_TRUE(Matches(Kind::Max, expected, {}, y, g.OutputCount())) << "NaN at " << at << ", batch " << batch;
      }
      x[at] = saved;
    }
  }
}

// ---- operators ------------------------------------------------------------

PoolAttributes Attrs(std::vector<int64_t> kernel, std::vector<int64_t> strides = {}, std::vector<int64_t> pads = {},
                     std::string autoPad = "NOTSET", bool ceil = false) {
  PoolAttributes a;
  a.kernelShape = std::move(kernel);
  a.strides = std::move(strides);
  a.pads = std::move(pads);
  a.autoPad = std::move(autoPad);
  a.ceilMode = ceil;
  return a;
}

struct OperatorCase {
  const char* name;
  jkhost::Shape input;
  PoolAttributes attributes;
  jkhost::Shape output;
  std::vector<int> padBegin;  // leading pads the operator must place
};
void PrintTo(const OperatorCase& c, std::ostream* out) { *out << c.name; }

const OperatorCase kOperatorCases[] = {
    {"floor", {1, 2, 9, 9}, Attrs({3, 3}, {2, 2}, {1, 1, 1, 1}), {1, 2, 5, 5}, {1, 1}},
    {"ceil_adds_window", {1, 1, 6, 6}, Attrs({3, 3}, {2, 2}, {}, "NOTSET", true), {1, 1, 3, 3}, {0, 0}},
    // The extra window of ceil_mode would start in the end padding: dropped.
    {"ceil_drops_window", {1, 1, 5, 5}, Attrs({2, 2}, {3, 3}, {0, 0, 1, 1}, "NOTSET", true), {1, 1, 2, 2}, {0, 0}},
    // At the boundary: the extra window would start exactly at the end pad
    // (position 4 of 4 inputs), so it is dropped too.
    {"ceil_drops_window_at_boundary", {1, 1, 4, 4}, Attrs({2, 2}, {2, 2}, {0, 0, 1, 1}, "NOTSET", true), {1, 1, 2, 2},
     {0, 0}},
    // One input more and no pad: the extra window starts on the last input, kept.
    {"ceil_keeps_window_on_last_input", {1, 1, 5, 5}, Attrs({2, 2}, {2, 2}, {}, "NOTSET", true), {1, 1, 3, 3},
     {0, 0}},
    {"valid_ignores_ceil", {1, 1, 6, 7}, Attrs({3, 3}, {2, 2}, {}, "VALID", true), {1, 1, 2, 3}, {0, 0}},
    {"same_upper", {1, 1, 8, 7}, Attrs({3, 3}, {2, 2}, {}, "SAME_UPPER"), {1, 1, 4, 4}, {0, 1}},
    {"same_lower", {1, 1, 8, 7}, Attrs({3, 3}, {2, 2}, {}, "SAME_LOWER"), {1, 1, 4, 4}, {1, 1}},
    {"1d", {2, 3, 10}, Attrs({3}, {1}, {1, 1}), {2, 3, 10}, {1}},
    {"1d_ceil", {1, 2, 11}, Attrs({4}, {3}, {0, 0}, "NOTSET", true), {1, 2, 4}, {0}},
    {"3d_same_upper", {1, 2, 5, 6, 7}, Attrs({2, 3, 3}, {2, 2, 2}, {}, "SAME_UPPER"), {1, 2, 3, 3, 4}, {0, 0, 1}},
    {"3d_pads", {2, 1, 4, 5, 6}, Attrs({3, 2, 2}, {1, 2, 2}, {1, 0, 1, 1, 1, 0}), {2, 1, 4, 3, 3}, {1, 0, 1}},
};

class PoolOperatorTest : public ::testing::TestWithParam<OperatorCase> {};

// The output shape, and the values for the leading pads that ONNX places.
TEST_P(PoolOperatorTest, ShapeAndValues) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::AveragePool3DJob);
  const OperatorCase& c = GetParam();
  const size_t n = c.input.size() - 2;
  Tensor x = Tensor::F32(c.input, jktest::RandomFloats(jkhost::ElementCount(c.input), 3));
  Geometry g;
  g.dims = n == 3 ? 3 : 2;
  g.planes = c.input[0] * c.input[1];
  for (size_t i = 0; i < n; ++i) {
    const size_t axis = 3 - n + i;
    g.in[axis] = static_cast<int>(c.input[2 + i]);
    g.out[axis] = static_cast<int>(c.output[2 + i]);
    g.k[axis] = static_cast<int>(c.attributes.kernelShape[i]);
    g.s[axis] = c.attributes.strides.empty() ? 1 : static_cast<int>(c.attributes.strides[i]);
    g.p[axis] = c.padBegin[i];
  }
  for (Kind kind : {Kind::Max, Kind::Average}) {
    Tensor y = kind == Kind::Max ? jkhost::MaxPool(jktest::HostWith(2), x, c.attributes)
                                 : jkhost::AveragePool(jktest::HostWith(2), x, c.attributes);
    ASSERT_EQ(y.shape(), c.output);
    std::vector<double> bound;
    std::vector<float> expected = Reference(kind, g, x.values<float>(), &bound);
    for (size_t i = 0; i < expected.size(); ++i) {
      if (kind == Kind::Max) {
        EXPECT_EQ(Bits(y.data<float>()[i]), Bits(expected[i])) << i;
      } else {
        EXPECT_NEAR(y.data<float>()[i], expected[i], bound[i]) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolOperatorTest, ::testing::ValuesIn(kOperatorCases),
                         [](const ::testing::TestParamInfo<OperatorCase>& info) { return std::string(info.param.name); });

TEST(PoolOperators, GlobalPoolsOverEverySpatialAxis) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::AveragePool2DJob);
  jkhost::Host& host = jktest::HostWith(7);
  for (const jkhost::Shape& shape : {jkhost::Shape{2, 3, 9, 11}, jkhost::Shape{1, 2, 3, 4, 5, 2}, jkhost::Shape{3, 1, 70}}) {
    const int64_t planes = shape[0] * shape[1], length = jkhost::ElementCount(shape) / planes;
    const std::vector<float> specials = MaxInput(jkhost::ElementCount(shape), 21, false);
    const std::vector<float> plain = jktest::RandomFloats(jkhost::ElementCount(shape), 22);
    Tensor ymax = jkhost::GlobalMaxPool(host, Tensor::F32(shape, specials));
    Tensor yavg = jkhost::GlobalAveragePool(host, Tensor::F32(shape, plain));
    jkhost::Shape expectedShape(shape.size(), 1);
    expectedShape[0] = shape[0], expectedShape[1] = shape[1];
    ASSERT_EQ(ymax.shape(), expectedShape);
    ASSERT_EQ(yavg.shape(), expectedShape);
    for (int64_t p = 0; p < planes; ++p) {
      float m = -3.4028235e38f;
      double sum = 0, sumAbs = 0;
      for (int64_t i = 0; i < length; ++i) {
        const float v = specials[p * length + i];
        m = m > v ? m : v;
        sum += plain[p * length + i];
        sumAbs += std::fabs(plain[p * length + i]);
      }
      EXPECT_EQ(Bits(ymax.data<float>()[p]), Bits(m)) << jkhost::ShapeString(shape) << " plane " << p;
      EXPECT_NEAR(yavg.data<float>()[p], sum / length, (length + 1) * 0x1p-24 * sumAbs / length);
    }
  }
}

// The operators wake workers in proportion to the window elements they
// visit: the small pools of a network run on one worker, large ones on
// several, with the same results.
TEST(PoolOperators, WorkersFollowTheWork) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::AveragePool2DJob);
  jkhost::Host& host = jktest::HostWith(7);
  struct Case {
    jkhost::Shape shape;
    bool global;
    bool several;  // more than one worker expected
  };
  const Case cases[] = {
      {{1, 512, 7, 7}, true, false},     // a classifier head
      {{1, 8, 56, 56}, false, false},    // 3 x 3 stride 2 over 8 x 28 x 28 outputs
      {{2, 16, 128, 128}, true, true},   // 2^19 elements
      {{1, 64, 112, 112}, false, true},  // 3 x 3 stride 2 pad 1 over 64 x 56 x 56 outputs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(jkhost::ShapeString(c.shape));
    const Tensor specials = Tensor::F32(c.shape, MaxInput(jkhost::ElementCount(c.shape), 31, false));
    const Tensor plain = Tensor::F32(c.shape, jktest::RandomFloats(jkhost::ElementCount(c.shape), 32));
    const PoolAttributes a = Attrs({3, 3}, {2, 2}, {1, 1, 1, 1});
    Geometry g = c.global ? Make2D(c.shape[0] * c.shape[1], 1, static_cast<int>(c.shape[2] * c.shape[3]), 1,
                                   static_cast<int>(c.shape[2] * c.shape[3]), 1, 1, 0, 0)
                          : Make2D(c.shape[0] * c.shape[1], static_cast<int>(c.shape[2]), static_cast<int>(c.shape[3]),
                                   3, 3, 2, 2, 1, 1);
    for (Kind kind : {Kind::Max, Kind::Average}) {
      const Tensor& x = kind == Kind::Max ? specials : plain;
      Tensor y = c.global ? (kind == Kind::Max ? jkhost::GlobalMaxPool(host, x) : jkhost::GlobalAveragePool(host, x))
                          : (kind == Kind::Max ? jkhost::MaxPool(host, x, a) : jkhost::AveragePool(host, x, a));
      const size_t workers = host.lastStats().batchesPerWorker.size();
      if (c.several) {
        EXPECT_GT(workers, 1u);
      } else {
        EXPECT_EQ(workers, 1u);
      }
      std::vector<double> bound;
      const std::vector<float> expected = Reference(kind, g, x.values<float>(), &bound);
      ASSERT_EQ(static_cast<size_t>(y.size()), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        if (kind == Kind::Max) {
          ASSERT_EQ(Bits(y.data<float>()[i]), Bits(expected[i])) << i;
        } else {
          ASSERT_NEAR(y.data<float>()[i], expected[i], bound[i]) << i;
        }
      }
    }
  }
}

struct Refusal {
  const char* name;
  bool average;
  PoolAttributes attributes;
  bool unsupported;  // UnsupportedError, else ShapeError
  const char* mentions;
};
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

PoolAttributes With(PoolAttributes a, void (*change)(PoolAttributes&)) {
  change(a);
  return a;
}

const Refusal kRefusals[] = {
    {"dilations", false, With(Attrs({3, 3}), [](PoolAttributes& a) { a.dilations = {2, 2}; }), true, "dilations"},
    {"count_include_pad", true, With(Attrs({3, 3}), [](PoolAttributes& a) { a.countIncludePad = 2; }), false,
     "count_include_pad"},
    {"storage_order", false, With(Attrs({3, 3}), [](PoolAttributes& a) { a.storageOrder = 1; }), true, "storage_order"},
    {"pad_as_large_as_window", true, Attrs({2, 2}, {1, 1}, {2, 0, 0, 0}), true, "pads"},
    {"end_pad_as_large_as_window", false, Attrs({2, 2}, {1, 1}, {0, 0, 0, 2}), true, "pads"},
    {"window_larger_than_input", false, Attrs({9, 3}), false, "window"},
    {"kernel_rank", false, Attrs({3}), false, "kernel_shape"},
    {"stride_too_large", false, Attrs({1, 1}, {int64_t{1} << 31, 1}), false, "2^31"},
    {"pad_too_large", true, Attrs({1, 1}, {}, {int64_t{1} << 31, 0, 0, 0}), false, "2^31"},
    {"auto_pad_value", false, Attrs({3, 3}, {}, {}, "SAME"), false, "auto_pad"},
};

class PoolRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(PoolRefusalTest, NamesTheAttribute) {
  const Refusal& r = GetParam();
  Tensor x(jkhost::DType::F32, {1, 2, 6, 6});
  jktest::ExpectRefused(
      [&] {
        r.average ? jkhost::AveragePool(jktest::HostWith(1), x, r.attributes)
                  : jkhost::MaxPool(jktest::HostWith(1), x, r.attributes);
      },
      r.unsupported, r.mentions);
}

INSTANTIATE_TEST_SUITE_P(Attributes, PoolRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(PoolOperators, RefusesInputsTheJobsCannotTake) {
  jkhost::Host& host = jktest::HostWith(1);
  EXPECT_THROW(jkhost::MaxPool(host, Tensor(jkhost::DType::I32, {1, 1, 4, 4}), Attrs({2, 2})), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::MaxPool(host, Tensor(jkhost::DType::F32, {4, 4}), Attrs({2, 2})), jkhost::ShapeError);
  EXPECT_THROW(jkhost::GlobalAveragePool(host, Tensor(jkhost::DType::F32, {4, 4})), jkhost::ShapeError);
  EXPECT_THROW(jkhost::AveragePool(host, Tensor(jkhost::DType::F32, {1, 1, 2, 2, 2, 2}), Attrs({1, 1, 1, 1})),
               jkhost::UnsupportedError);
  // No elements: an empty result, no job run.
  Tensor y = jkhost::MaxPool(host, Tensor(jkhost::DType::F32, {0, 3, 4, 4}), Attrs({2, 2}, {2, 2}));
  EXPECT_EQ(y.shape(), (jkhost::Shape{0, 3, 2, 2}));
}

// The Into forms write every element of the given tensor with the bits of
// the allocating forms, and refuse a tensor of the wrong type or shape, or
// one that overlaps the input, writing nothing.
TEST(PoolOperators, IntoFormsGiveTheAllocatingFormsBits) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::AveragePool3DJob);
  const jkhost::Shape shape = {2, 3, 13, 11};
  const Tensor specials = Tensor::F32(shape, MaxInput(jkhost::ElementCount(shape), 41, false));
  const Tensor plain = Tensor::F32(shape, jktest::RandomFloats(jkhost::ElementCount(shape), 42));
  const Tensor volume = Tensor::F32({1, 2, 5, 6, 7}, jktest::RandomFloats(2 * 5 * 6 * 7, 43));
  PoolAttributes withPad = Attrs({3, 3}, {2, 2}, {1, 1, 1, 1});
  withPad.countIncludePad = 1;
  for (int workers : jktest::WorkerCounts()) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    jkhost::Host& host = jktest::HostWith(workers);
    struct Form {
      const char* name;
      std::function<Tensor()> fresh;
      std::function<void(Tensor&)> into;
    };
    const PoolAttributes a = Attrs({3, 3}, {2, 2}, {1, 1, 1, 1});
    const PoolAttributes a3 = Attrs({2, 3, 3}, {2, 2, 2}, {}, "SAME_UPPER");
    const Form forms[] = {
        {"MaxPool", [&] { return jkhost::MaxPool(host, specials, a); },
         [&](Tensor& y) { jkhost::MaxPoolInto(host, specials, a, y); }},
        {"AveragePool", [&] { return jkhost::AveragePool(host, plain, a); },
         [&](Tensor& y) { jkhost::AveragePoolInto(host, plain, a, y); }},
        {"AveragePool count_include_pad", [&] { return jkhost::AveragePool(host, plain, withPad); },
         [&](Tensor& y) { jkhost::AveragePoolInto(host, plain, withPad, y); }},
        {"AveragePool 3-D", [&] { return jkhost::AveragePool(host, volume, a3); },
         [&](Tensor& y) { jkhost::AveragePoolInto(host, volume, a3, y); }},
        {"GlobalMaxPool", [&] { return jkhost::GlobalMaxPool(host, specials); },
         [&](Tensor& y) { jkhost::GlobalMaxPoolInto(host, specials, y); }},
        {"GlobalAveragePool", [&] { return jkhost::GlobalAveragePool(host, plain); },
         [&](Tensor& y) { jkhost::GlobalAveragePoolInto(host, plain, y); }},
    };
    for (const Form& f : forms) {
      SCOPED_TRACE(f.name);
      const Tensor expected = f.fresh();
      Tensor y = Tensor::F32(expected.shape(), std::vector<float>(expected.size(), std::nanf("")));
      f.into(y);
      for (int64_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(Bits(y.data<float>()[i]), Bits(expected.data<float>()[i])) << i;
      jkhost::Shape longer = expected.shape();
      ++longer.back();
      Tensor wrongShape = Tensor::F32(longer, std::vector<float>(jkhost::ElementCount(longer), 7.0f));
      Tensor wrongType(jkhost::DType::I32, expected.shape());
      EXPECT_THROW(f.into(wrongShape), jkhost::ShapeError);
      EXPECT_THROW(f.into(wrongType), jkhost::ShapeError);
      for (int64_t i = 0; i < wrongShape.size(); ++i) ASSERT_EQ(wrongShape.data<float>()[i], 7.0f);
    }
  }
  // A window of one element keeps the shape: the input itself as the output.
  Tensor x = plain;
  EXPECT_THROW(jkhost::MaxPoolInto(jktest::HostWith(1), plain, Attrs({1, 1}), x), jkhost::ShapeError);
}

}  // namespace
