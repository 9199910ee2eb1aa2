// Resampling: the resample table jobs, ResizeAxisJob, UpsampleNearest2DJob,
// the two gathers and RoiAlignJob through the exported entries, and the
// Resize, Upsample and RoiAlign operators against double references built
// from the ONNX formulas.
//
// Comparisons:
// - tables, nearest copies and upsampling: bit for bit;
// - ResizeAxisJob linear and the two-axis linear gather: bit for bit against
//   the blend order the jobs fix (fma per step, products rounded);
// - the three-axis linear gather (whose vector and single-element paths
//   nest the blend differently): within 8 * 2^-24 of the double blend on
//   data in [-1, 1] (a few roundings of values below 1);
// - the linear operator: within 64 * 2^-24 of ONNX in double on data in
//   [-1, 1]: its source coordinates are float, off by up to half an ulp of
//   coordinates below 16 (2^-20), times a slope of at most 2, plus the
//   blend's roundings;
// - RoiAlign: within 2^-15 of the double reference on data in [-1, 1] (the
//   bin sizes come from a refined reciprocal estimate, which moves sample
//   positions by an ulp; at most 32 samples per bin in the cases below).
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "jkhost/ops/resize.h"
#include "jobkernels/records/resize.h"
#include "kernels/spatial/resize.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jkhost::Shape;
using jkhost::Tensor;
using jktest::Bits;
using jktest::FromBits;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kLinearBound = 64 * 0x1p-24;

// Three splits per worker count: one batch, batches of 5, random batches.
std::vector<jkhost::RunOptions> Splits(int32_t total) {
  std::vector<jkhost::RunOptions> s;
  for (int workers : jktest::WorkerCounts()) {
    s.push_back(jktest::Split(workers, total > 0 ? total : 1));
    s.push_back(jktest::Split(workers, 5));
    s.push_back(jktest::Split(workers, 9, true, 31 * workers + 7));
  }
  return s;
}

template <typename Record>
void RunJob(JobId job, Record& r, int32_t count, const jkhost::RunOptions& options) {
  jktest::HostWith(options.workers).Run(job, r, count, options);
}

std::vector<float> RandomWords(size_t n, uint32_t seed) {
  // Arbitrary 32-bit patterns (NaN payloads included): copies must move bits.
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = FromBits(rng());
  return v;
}

::testing::AssertionResult SameBits(const std::vector<float>& expected, const jktest::Guarded& y, size_t count) {
  if (!y.GuardsIntact()) return y.GuardsIntact();
  for (size_t i = 0; i < count; ++i)
    if (Bits(y[i]) != Bits(expected[i]))
      return ::testing::AssertionFailure()
             << "output " << i << ": got " << y[i] << " (0x" << std::hex << Bits(y[i]) << "), expected " << expected[i]
             << " (0x" << Bits(expected[i]) << ")" << std::dec;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Near(const std::vector<double>& expected, const float* y, size_t count, double bound) {
  for (size_t i = 0; i < count; ++i)
    if (!(std::fabs(double(y[i]) - expected[i]) <= bound))
      return ::testing::AssertionFailure()
             << "output " << i << ": got " << y[i] << ", expected " << expected[i] << " (bound " << bound << ")";
  return ::testing::AssertionSuccess();
}

// ---- family ------------------------------------------------------------------

// The sampling members and RoiAlign modes, from the family lists.
struct Member {
  const char* name;
  int32_t resizeMode;  // ResizeAxisJob
  JobId table, gather;
  int32_t roundingMode;  // ResampleNearestTableJob
};
const Member kMembers[] = {
#define JK_EACH_MEMBER(member, resizeMode, tableJob, gatherJob, roundingMode) \
  {#member, resizeMode, JobId::tableJob, JobId::gatherJob, roundingMode},
    JK_RESIZE_MEMBERS(JK_EACH_MEMBER)
#undef JK_EACH_MEMBER
};
const int32_t kRoiModes[] = {
#define JK_EACH_MODE(mode, code) code,
    JK_ROI_ALIGN_MODES(JK_EACH_MODE)
#undef JK_EACH_MODE
};

// Every job of the family is exported by this build and named as registered.
TEST(ResizeFamily, EveryJobIsBuilt) {
#define JK_EACH_JOB(job, record, body) {JobId::job, #job},
  const std::pair<JobId, const char*> jobs[] = {JK_RESIZE_JOBS(JK_EACH_JOB)};
#undef JK_EACH_JOB
  for (auto [job, name] : jobs) {
    EXPECT_TRUE(jktest::JobBuilt(job)) << name;
    EXPECT_STREQ(jk::Info(job).name, name);
  }
}

// ---- resample tables -----------------------------------------------------------

struct Axis {
  int32_t in, out;
  float scale, offset;
};

JkResampleTableRecord TableRecord(void* table, const std::vector<Axis>& axes, int32_t roundingMode) {
  JkResampleTableRecord r{};
  r.table = table;
  r.rank = static_cast<int32_t>(axes.size());
  for (size_t i = 0; i < axes.size(); ++i) {
    r.inputShape[i] = axes[i].in;
    r.outputShape[i] = axes[i].out;
    r.coordinateScales[i] = axes[i].scale;
    r.coordinateOffsets[i] = axes[i].offset;
  }
  r.roundingMode = roundingMode;
  return r;
}

int32_t TableLength(const std::vector<Axis>& axes, bool linear) {
  int32_t n = 0;
  for (const Axis& a : axes) n += a.out;
  return linear ? 3 * n : n;
}

// Builds a table through the entry; the guards catch writes past its end.
std::vector<int32_t> BuildTable(JobId job, const std::vector<Axis>& axes, int32_t roundingMode = 2) {
  const int32_t n = TableLength(axes, job == JobId::ResampleLinearTableJob);
  jktest::Guarded buffer(n, FromBits(0x12345678u));
  JkResampleTableRecord r = TableRecord(buffer.data(), axes, roundingMode);
  jktest::HostWith(1).RunOnce(job, &r);
  EXPECT_TRUE(buffer.GuardsIntact());
  std::vector<int32_t> t(n);
  for (int32_t i = 0; i < n; ++i) t[i] = static_cast<int32_t>(Bits(buffer[i]));
  return t;
}

std::vector<float> Weights(const std::vector<int32_t>& t, size_t at, size_t n) {
  std::vector<float> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = FromBits(static_cast<uint32_t>(t[at + i]));
  return w;
}

TEST(ResampleTables, NearestFloorCeilingAndOtherModes) {
  const std::vector<Axis> axis = {{3, 6, 0.5f, 0.0f}};
  EXPECT_THAT(BuildTable(JobId::ResampleNearestTableJob, axis, 2), ::testing::ElementsAre(0, 0, 1, 1, 2, 2));
  EXPECT_THAT(BuildTable(JobId::ResampleNearestTableJob, axis, 3), ::testing::ElementsAre(0, 1, 1, 2, 2, 2));
  for (int32_t mode : {0, 1, 4, -1})
    EXPECT_THAT(BuildTable(JobId::ResampleNearestTableJob, axis, mode), ::testing::Each(0)) << mode;
}

TEST(ResampleTables, AxesFollowOneAnotherWithTheirStrides) {
  // Input (4, 5): axis 0 offsets are multiples of 5, axis 1 plain positions.
  const std::vector<Axis> axes = {{4, 3, 1.5f, 0.0f}, {5, 4, 1.0f, 1.0f}};
  EXPECT_THAT(BuildTable(JobId::ResampleNearestTableJob, axes, 2), ::testing::ElementsAre(0, 5, 15, 1, 2, 3, 4));
  const std::vector<int32_t> t = BuildTable(JobId::ResampleLinearTableJob, axes);
  EXPECT_THAT(std::vector<int32_t>(t.begin(), t.begin() + 6), ::testing::ElementsAre(0, 5, 15, 5, 10, 15));
  EXPECT_THAT(Weights(t, 6, 3), ::testing::ElementsAre(0.0f, 0.5f, 0.0f));
  EXPECT_THAT(std::vector<int32_t>(t.begin() + 9, t.begin() + 17), ::testing::ElementsAre(1, 2, 3, 4, 2, 3, 4, 4));
  // Three axes: strides 20 * ..., 5 and 1 for an input (3, 4, 5).
  const std::vector<int32_t> n3 =
      BuildTable(JobId::ResampleNearestTableJob, {{3, 2, 2.0f, 0.0f}, {4, 2, 3.0f, 0.0f}, {5, 1, 0.0f, 4.0f}}, 2);
  EXPECT_THAT(n3, ::testing::ElementsAre(0, 40, 0, 15, 4));
}

TEST(ResampleTables, LinearNegativeOffsetStartsAtZero) {
  const std::vector<int32_t> t = BuildTable(JobId::ResampleLinearTableJob, {{2, 4, 0.5f, -0.25f}});
  EXPECT_THAT(std::vector<int32_t>(t.begin(), t.begin() + 8), ::testing::ElementsAre(0, 0, 0, 1, 1, 1, 1, 1));
  EXPECT_THAT(Weights(t, 8, 4), ::testing::ElementsAre(0.0f, 0.25f, 0.75f, 0.25f));
}

TEST(ResampleTables, RankZeroAndEmptyAxesWriteNothing) {
  for (JobId job : {JobId::ResampleNearestTableJob, JobId::ResampleLinearTableJob}) {
    for (int32_t rank : {0, -2}) {
      jktest::Guarded buffer(8, 7.0f);
      JkResampleTableRecord r = TableRecord(buffer.data(), {{4, 4, 1.0f, 0.0f}}, 2);
      r.rank = rank;
      jktest::HostWith(1).RunOnce(job, &r);
      EXPECT_TRUE(buffer.GuardsIntact());
      for (size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 7.0f);
    }
  }
  // An axis of no output coordinates contributes no entry: axis 1 follows axis 0 directly.
  EXPECT_THAT(BuildTable(JobId::ResampleNearestTableJob, {{4, 2, 2.0f, 0.0f}, {3, 0, 1.0f, 0.0f}, {3, 2, 1.0f, 1.0f}}),
              ::testing::ElementsAre(0, 18, 1, 2));
}

// The body runs once whatever the other entry arguments hold: it never asks
// for a batch (the range state here is no engine's).
TEST(ResampleTables, SingleShotIgnoresTheSchedulingArguments) {
  for (JobId job : {JobId::ResampleNearestTableJob, JobId::ResampleLinearTableJob}) {
    const std::vector<Axis> axes = {{5, 11, 0.4f, 0.3f}};
    const std::vector<int32_t> expected = BuildTable(job, axes);
    std::vector<int32_t> table(expected.size(), -1);
    JkResampleTableRecord r = TableRecord(table.data(), axes, 2);
    int junk[4] = {};
    jkhost::Module::Shared().Entry(job)(&r, junk, junk + 1, junk + 2, 12345);
    EXPECT_EQ(table, expected);
  }
}

// The scalar rule of each entry, written from the table contract.
int32_t Truncated(double v) {
  return std::isnan(v) || v >= 2147483648.0 || v < -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
}
float Coordinate(const Axis& a, int32_t j) {
  float s = std::fmaf(a.scale, static_cast<float>(j), a.offset);
  return 0.0f > s ? 0.0f : s;
}

// Axes of 1 to 37 coordinates (both the 8-lane path and single
// coordinates), scales and offsets that reach past both ends of the axis.
const std::vector<std::vector<Axis>> kTableCases = {
    {{7, 5, 1.3f, 0.2f}},
    {{9, 8, 1.1f, -0.4f}},
    {{6, 13, 0.45f, -0.2f}, {11, 37, 0.3f, 0.1f}},
    {{5, 17, 0.3333f, -0.5f}, {3, 9, 0.25f, 0.4f}, {8, 20, 0.41f, -0.3f}},
    {{1, 9, 0.7f, 0.2f}, {4, 12, 0.5f, 3.0f}},
    {{3, 9, 2.0f, -5.0f}, {50, 16, 3.1f, 1.0f}},
};

TEST(ResampleTables, NearestEntriesFollowTheRule) {
  for (const auto& axes : kTableCases) {
    for (const Member& member : kMembers) {
      if (member.table != JobId::ResampleNearestTableJob) continue;
      const int32_t mode = member.roundingMode;
      const std::vector<int32_t> t = BuildTable(member.table, axes, mode);
      size_t at = 0;
      for (size_t i = 0; i < axes.size(); ++i) {
        int32_t stride = 1;
        for (size_t k = i + 1; k < axes.size(); ++k) stride *= axes[k].in;
        for (int32_t j = 0; j < axes[i].out; ++j, ++at) {
          const float s = Coordinate(axes[i], j);
          int32_t p = Truncated(mode == 2 ? std::floor(s) : std::ceil(s));
          p = std::max(std::min(p, axes[i].in - 1), 0);
          ASSERT_EQ(t[at], p * stride) << "axis " << i << " coordinate " << j << " mode " << mode;
        }
      }
    }
  }
}

// The linear table: every lower and upper entry names a position inside its
// axis, whatever the coordinates (past either end, NaN, infinite); inside
// [0, last) the entries are floor(s), floor(s) + 1 and s - floor(s).
TEST(ResampleTables, LinearEntriesStayInsideTheAxis) {
  std::vector<std::vector<Axis>> cases = kTableCases;
  const std::vector<Axis> nonFinite = {
      {5, 10, kNaN, 0.0f},  {5, 10, 1.0f, kNaN},  {5, 10, kInf, 0.0f}, {5, 10, -kInf, 0.0f},  {5, 10, 0.0f, kInf},
      {5, 10, 0.0f, -kInf}, {5, 10, 1e30f, 0.0f}, {5, 9, 3e9f, -2.0f}, {6, 10, -2.5f, 20.0f}, {4, 12, 0.9f, 2.5f}};
  for (const Axis& a : nonFinite) cases.push_back({a, {3, 9, 0.4f, kNaN}});
  for (const auto& axes : cases) {
    const std::vector<int32_t> t = BuildTable(JobId::ResampleLinearTableJob, axes);
    size_t at = 0;
    for (size_t i = 0; i < axes.size(); ++i) {
      const int32_t n = axes[i].out, last = axes[i].in - 1;
      int32_t stride = 1;
      for (size_t k = i + 1; k < axes.size(); ++k) stride *= axes[k].in;
      const std::vector<float> w = Weights(t, at + 2 * n, n);
      for (int32_t j = 0; j < n; ++j) {
        const int32_t lo = t[at + j], hi = t[at + n + j];
        SCOPED_TRACE(::testing::Message() << "axis " << i << " scale " << axes[i].scale << " offset " << axes[i].offset
                                          << " coordinate " << j);
        ASSERT_EQ(lo % stride, 0);
        ASSERT_EQ(hi % stride, 0);
        ASSERT_GE(lo, 0);
        ASSERT_LE(lo, last * stride);
        ASSERT_LE(hi, last * stride);
        const float s = Coordinate(axes[i], j);
        const int32_t expectedLo = std::isnan(s) ? 0 : s >= float(last) ? last : static_cast<int32_t>(s);
        ASSERT_EQ(lo, expectedLo * stride);
        ASSERT_EQ(hi, std::min(expectedLo + 1, last) * stride);
        if (s < float(last)) {
          ASSERT_EQ(Bits(w[j]), Bits(s - std::floor(s)));
        }
      }
      at += 3 * n;
    }
  }
}

// ---- ResizeAxisJob --------------------------------------------------------------

struct AxisCase {
  const char* name;
  int32_t outer, in, out, inner;
  float scale, offset;
};
void PrintTo(const AxisCase& c, std::ostream* o) { *o << c.name; }

const AxisCase kAxisCases[] = {
    {"half_pixel_up2_inner1", 3, 5, 10, 1, 0.5f, -0.25f},
    {"half_pixel_up2_inner37", 2, 6, 12, 37, 0.5f, -0.25f},
    {"down_0p6_inner16", 3, 10, 6, 16, 1.6666666f, 0.3333333f},
    {"asymmetric_up3_inner9", 2, 4, 12, 9, 0.33333334f, 0.0f},
    {"align_corners_inner24", 1, 7, 11, 24, 0.6f, 0.0f},
    {"past_both_ends", 2, 5, 13, 11, 0.9f, -3.1f},
    {"one_source_row", 3, 1, 4, 8, 0.5f, -0.25f},
    {"one_output_row", 4, 9, 1, 13, 0.0f, 4.5f},
    // The last axis (innerLength 1): lanes along the axis, compact and spread source positions.
    {"inner1_past_both_ends", 2, 9, 37, 1, 0.45f, -3.0f},
    {"inner1_down", 3, 40, 17, 1, 2.3f, 0.4f},
    {"inner1_short_source", 2, 5, 23, 1, 0.3f, 0.1f},
};

// The job's rule for output (o, y, k), from the contract.
std::vector<float> AxisReference(const AxisCase& c, int32_t mode, const std::vector<float>& x) {
  std::vector<float> y(size_t(c.outer) * c.out * c.inner);
  auto clamp = [&](double v) { return int32_t(std::max(0.0, std::min(double(c.in - 1), v))); };
  for (int32_t o = 0; o < c.outer; ++o)
    for (int32_t p = 0; p < c.out; ++p) {
      const float s = std::fmaf(c.scale, float(p), c.offset);
      const float f = std::floor(s);
      for (int32_t k = 0; k < c.inner; ++k) {
        auto at = [&](int32_t row) { return x[(size_t(o) * c.in + row) * c.inner + k]; };
        float v;
        if (mode == 0) {
          v = at(clamp(std::ceil(s)));
        } else if (mode == 1) {
          v = at(clamp(f));
        } else {
          const float a = at(clamp(f)), b = at(clamp(f + 1.0));
          v = std::fmaf(s - f, b - a, a);
        }
        y[(size_t(o) * c.out + p) * c.inner + k] = v;
      }
    }
  return y;
}

class ResizeAxisTest : public ::testing::TestWithParam<AxisCase> {};

TEST_P(ResizeAxisTest, EveryModeMatchesTheRuleBitForBit) {
  const AxisCase& c = GetParam();
  const std::vector<float> words = RandomWords(size_t(c.outer) * c.in * c.inner, 3);
  const std::vector<float> values = jktest::RandomFloats(words.size(), 4);
  const int32_t total = c.outer * c.out * c.inner;
  for (const Member& member : kMembers) {
    const int32_t mode = member.resizeMode;
    const std::vector<float>& x = mode == 2 ? values : words;
    const std::vector<float> expected = AxisReference(c, mode, x);
    for (const auto& split : Splits(total)) {
      jktest::Guarded y(total);
      JkResizeAxisRecord r{x.data(), y.data(), c.inner, 0, c.in, c.out, c.scale, c.offset, mode};
      RunJob(JobId::ResizeAxisJob, r, total, split);
      ASSERT_TRUE(SameBits(expected, y, total)) << "mode " << mode << ", workers " << split.workers;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeAxisTest, ::testing::ValuesIn(kAxisCases),
                         [](const ::testing::TestParamInfo<AxisCase>& info) { return std::string(info.param.name); });

TEST(ResizeAxisJob, EdgeRowsAndRoundingDirection) {
  // Source rows hold their index (inner 3).
  std::vector<float> x;
  for (int row = 0; row < 4; ++row) x.insert(x.end(), 3, float(row));
  auto run = [&](int32_t in, float offset, int32_t mode) {
    jktest::Guarded y(3, -9.0f);
    JkResizeAxisRecord r{x.data(), y.data(), 3, 0, in, 1, 1.0f, offset, mode};
    RunJob(JobId::ResizeAxisJob, r, 3, jktest::Split(1, 3));
    EXPECT_TRUE(y.GuardsIntact());
    return y[0];
  };
  EXPECT_EQ(run(4, 2.999f, 1), 2.0f);  // floor
  EXPECT_EQ(run(4, 2.999f, 0), 3.0f);  // ceiling
  EXPECT_EQ(run(3, 2.999f, 0), 2.0f);  // ceiling clamped to the last row
  EXPECT_EQ(run(4, -0.25f, 2), 0.0f);  // below 0: the first row, whatever f is
  EXPECT_EQ(run(4, 3.75f, 2), 3.0f);   // past the last row: the last row
  EXPECT_EQ(run(4, 1.25f, 2), 1.25f);
  EXPECT_EQ(run(4, 1.25f, 3), -9.0f);  // unknown mode: nothing written
}

// ---- UpsampleNearest2DJob -------------------------------------------------------

struct UpsampleCase {
  int32_t rows, width, scaleHeight, scaleWidth;
};

TEST(UpsampleNearest2DJob, ReplicatesEveryElementIntoItsBlock) {
  const UpsampleCase cases[] = {{6, 5, 2, 2}, {4, 13, 2, 2}, {3, 7, 1, 1},  {5, 6, 3, 2}, {2, 9, 1, 3},
                                {3, 4, 2, 1}, {2, 3, 4, 9},  {1, 17, 2, 2}, {7, 1, 2, 2}, {2, 11, 3, 8}};
  for (const UpsampleCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.width << " by " << c.scaleHeight << " x "
                                      << c.scaleWidth);
    const std::vector<float> x = RandomWords(size_t(c.rows) * c.width, 8);
    const int32_t outWidth = c.width * c.scaleWidth;
    const size_t outCount = size_t(c.rows) * c.scaleHeight * outWidth;
    std::vector<float> expected(outCount);
    for (size_t o = 0; o < outCount; ++o) {
      const size_t row = o / outWidth, col = o % outWidth;
      expected[o] = x[(row / c.scaleHeight) * c.width + col / c.scaleWidth];
    }
    const int32_t total = c.rows * c.width;
    for (const auto& split : Splits(total)) {
      jktest::Guarded y(outCount);
      JkUpsampleNearest2DRecord r{x.data(), y.data(), 0, c.width, c.scaleHeight, c.scaleWidth};
      RunJob(JobId::UpsampleNearest2DJob, r, total, split);
      ASSERT_TRUE(SameBits(expected, y, outCount)) << "workers " << split.workers;
    }
  }
}

// A batch that starts in the middle of an input row writes the right-hand
// part of that row's three output rows and nothing else (the batch function
// is called directly, to give it a range the host would not cut).
TEST(UpsampleNearest2DJob, BatchFromTheMiddleOfARowWritesItsPartOnly) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8};  // 2 rows of 4
  jktest::Guarded y(2 * 3 * 8, -1.0f);
  JkUpsampleNearest2DRecord r{x.data(), y.data(), 0, 4, 3, 2};
  jk::resize::UpsampleNearest2DJobBatch(&r, 2, 5);  // row 0 columns 2, 3 and row 1 column 0
  for (int row = 0; row < 6; ++row)
    for (int col = 0; col < 8; ++col) {
      const bool written = row < 3 ? col >= 4 : col < 2;
      EXPECT_EQ(y[row * 8 + col], written ? x[(row / 3) * 4 + col / 2] : -1.0f) << row << ", " << col;
    }
  EXPECT_TRUE(y.GuardsIntact());
}

// ---- gathers --------------------------------------------------------------------

TEST(ResizeGather, NearestTwoAxisUpsamplingByTwo) {
  const std::vector<int32_t> table = {0, 0, 2, 2, 0, 0, 1, 1};  // T0 = [0, 0, W, W], T1 = [0, 0, 1, 1], W = 2
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8};        // two 2 x 2 planes
  const std::vector<float> expected = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4,
                                       5, 5, 6, 6, 5, 5, 6, 6, 7, 7, 8, 8, 7, 7, 8, 8};
  for (const auto& split : Splits(32)) {
    jktest::Guarded y(32);
    JkResizeGatherRecord r{x.data(), table.data(), y.data(), 2, 4, 4, 4, 0};
    RunJob(JobId::ResizeNearestGatherJob, r, 32, split);
    ASSERT_TRUE(SameBits(expected, y, 32));
  }
}

// Random tables over blocks of (a x b x c) elements.
struct GatherCase {
  int32_t outer;
  int32_t in[3];
  int32_t out[3];
  int axes;
};
const GatherCase kGatherCases[] = {
    {3, {5, 7, 1}, {4, 13, 1}, 2}, {2, {3, 9, 1}, {6, 8, 1}, 2},  {4, {2, 3, 1}, {3, 3, 1}, 2},
    {2, {3, 4, 5}, {2, 5, 11}, 3}, {1, {2, 6, 7}, {3, 2, 16}, 3}, {3, {4, 2, 3}, {1, 3, 5}, 3},
    {2, {5, 7, 1}, {9, 20, 1}, 2}, {1, {3, 6, 9}, {5, 9, 24}, 3},
};

struct RandomTables {
  std::vector<int32_t> nearest, linear;
  int32_t block = 1;
};

// Random positions, or with `monotone` the positions j * in / out of an
// enlargement (neighbouring outputs read neighbouring inputs, up to the last
// input), which the jobs read with one load per eight outputs.
RandomTables MakeTables(const GatherCase& c, uint32_t seed, bool extremeWeights = false, bool monotone = false) {
  RandomTables t;
  std::mt19937 rng(seed);
  int32_t stride[3] = {1, 1, 1};
  for (int i = c.axes - 1; i >= 0; --i) {
    stride[i] = t.block;
    t.block *= c.in[i];
  }
  for (int i = 0; i < c.axes; ++i) {
    auto position = [&](int32_t j) { return monotone ? j * c.in[i] / c.out[i] : int32_t(rng() % c.in[i]); };
    for (int32_t j = 0; j < c.out[i]; ++j) t.nearest.push_back(position(j) * stride[i]);
    std::vector<int32_t> lo(c.out[i]), hi(c.out[i]), w(c.out[i]);
    for (int32_t j = 0; j < c.out[i]; ++j) {
      const int32_t p = position(j);
      lo[j] = p * stride[i];
      hi[j] = std::min(p + 1, c.in[i] - 1) * stride[i];
      const float weight = extremeWeights ? float(rng() % 2) : std::uniform_real_distribution<float>(0, 1)(rng);
      w[j] = int32_t(Bits(weight));
    }
    t.linear.insert(t.linear.end(), lo.begin(), lo.end());
    t.linear.insert(t.linear.end(), hi.begin(), hi.end());
    t.linear.insert(t.linear.end(), w.begin(), w.end());
  }
  return t;
}

int32_t GatherCount(const GatherCase& c) {
  int32_t n = c.outer;
  for (int i = 0; i < c.axes; ++i) n *= c.out[i];
  return n;
}

// Output index -> (outer, positions per axis).
void Decompose(const GatherCase& c, int32_t index, int32_t& o, int32_t p[3]) {
  for (int i = c.axes - 1; i >= 0; --i) {
    p[i] = index % c.out[i];
    index /= c.out[i];
  }
  o = index;
}

TEST(ResizeGather, NearestMatchesItsTablesForEveryAxisCount) {
  for (const GatherCase& c : kGatherCases) {
    for (bool monotone : {false, true}) {
      const RandomTables t = MakeTables(c, 11, false, monotone);
      const std::vector<float> x = RandomWords(size_t(c.outer) * t.block, 12);
      const int32_t total = GatherCount(c);
      std::vector<float> expected(total);
      for (int32_t i = 0; i < total; ++i) {
        int32_t o, p[3];
        Decompose(c, i, o, p);
        int32_t offset = 0, at = 0;
        for (int a = 0; a < c.axes; ++a) {
          offset += t.nearest[at + p[a]];
          at += c.out[a];
        }
        expected[i] = x[size_t(o) * t.block + offset];
      }
      // The three-axis form is chosen by any axisCount other than 2.
      for (int32_t axisCount : c.axes == 2 ? std::vector<int32_t>{2} : std::vector<int32_t>{3, 1, 4, 0}) {
        for (const auto& split : Splits(total)) {
          jktest::Guarded y(total);
          JkResizeGatherRecord r{x.data(), t.nearest.data(), y.data(), axisCount,
                                 t.block,  c.out[0],         c.out[1], c.out[2]};
          RunJob(JobId::ResizeNearestGatherJob, r, total, split);
          ASSERT_TRUE(SameBits(expected, y, total))
              << "axisCount " << axisCount << ", monotone " << monotone << ", workers " << split.workers;
        }
      }
    }
  }
}

// The blend of one output in double, and (two axes) in the jobs' float order.
void LinearReference(const GatherCase& c, const RandomTables& t, const std::vector<float>& x, int32_t i, double& exact,
                     float& ordered) {
  int32_t o, p[3];
  Decompose(c, i, o, p);
  int32_t lo[3], hi[3];
  float w[3];
  int32_t at = 0;
  for (int a = 0; a < c.axes; ++a) {
    lo[a] = t.linear[at + p[a]];
    hi[a] = t.linear[at + c.out[a] + p[a]];
    w[a] = FromBits(uint32_t(t.linear[at + 2 * c.out[a] + p[a]]));
    at += 3 * c.out[a];
  }
  const float* block = x.data() + size_t(o) * t.block;
  exact = 0;
  for (int corner = 0; corner < (1 << c.axes); ++corner) {
    double weight = 1;
    int32_t offset = 0;
    for (int a = 0; a < c.axes; ++a) {
      const bool high = (corner >> (c.axes - 1 - a)) & 1;
      weight *= high ? double(w[a]) : 1.0 - double(w[a]);
      offset += high ? hi[a] : lo[a];
    }
    exact += weight * block[offset];
  }
  if (c.axes == 2) {
    auto v = [&](int32_t a, int32_t b) { return block[a + b]; };
    const float l = std::fmaf(w[1], v(lo[0], hi[1]), (1.0f - w[1]) * v(lo[0], lo[1]));
    const float h = std::fmaf(w[1], v(hi[0], hi[1]), (1.0f - w[1]) * v(hi[0], lo[1]));
    ordered = std::fmaf(w[0], h, l * (1.0f - w[0]));
  }
}

TEST(ResizeGather, LinearMatchesTheBlend) {
  for (const GatherCase& c : kGatherCases) {
    for (int variant = 0; variant < 3; ++variant) {
      const bool extreme = variant == 1, monotone = variant == 2;
      const RandomTables t = MakeTables(c, 21 + variant, extreme, monotone);
      const std::vector<float> x = jktest::RandomFloats(size_t(c.outer) * t.block, 22);
      const int32_t total = GatherCount(c);
      std::vector<double> exact(total);
      std::vector<float> ordered(total);
      for (int32_t i = 0; i < total; ++i) LinearReference(c, t, x, i, exact[i], ordered[i]);
      for (const auto& split : Splits(total)) {
        jktest::Guarded y(total);
        JkResizeGatherRecord r{x.data(), t.linear.data(), y.data(), c.axes, t.block, c.out[0], c.out[1], c.out[2]};
        RunJob(JobId::ResizeLinearGatherJob, r, total, split);
        ASSERT_TRUE(y.GuardsIntact());
        SCOPED_TRACE(::testing::Message() << c.axes << " axes, weights " << (extreme ? "0 and 1" : "random")
                                          << (monotone ? ", monotone positions" : "") << ", workers " << split.workers);
        if (c.axes == 2) {
          ASSERT_TRUE(SameBits(ordered, y, total));
        }
        // Weights of 0 and 1 pick one corner exactly, on every path.
        ASSERT_TRUE(Near(exact, y.data(), total, extreme ? 0.0 : 8 * 0x1p-24));
      }
    }
  }
}

// Tables reaching past both ends of the axes, and NaN and infinite
// coordinates: the gather reads only its own block. The block is fenced with
// values far outside [0, 1], so a read past it would show in the output.
TEST(ResizeGather, MendedLinearTablesKeepTheGatherInsideTheBlock) {
  const Axis axes[][3] = {{{4, 9, 0.9f, 2.0f}, {5, 12, 1.7f, -3.0f}, {6, 10, 2.5f, 1.0f}},
                          {{3, 5, kInf, 0.0f}, {5, 12, 0.0f, kInf}, {2, 4, 1e20f, 0.0f}},
                          {{4, 6, 1.0f, kNaN}, {3, 9, -kInf, 1.0f}, {7, 11, 0.6f, 4.5f}}};
  for (const auto& a : axes) {
    const std::vector<Axis> list(a, a + 3);
    const std::vector<int32_t> table = BuildTable(JobId::ResampleLinearTableJob, list);
    const int32_t block = a[0].in * a[1].in * a[2].in, total = 2 * a[0].out * a[1].out * a[2].out;
    std::vector<float> fenced(2 * block + 64, 1e30f);
    std::vector<float> inside = jktest::RandomFloats(2 * block, 5, 0.0f, 1.0f);
    std::copy(inside.begin(), inside.end(), fenced.begin() + 32);
    jktest::Guarded y(total);
    JkResizeGatherRecord r{fenced.data() + 32, table.data(), y.data(), 3, block, a[0].out, a[1].out, a[2].out};
    RunJob(JobId::ResizeLinearGatherJob, r, total, jktest::Split(2, 7, true, 3));
    ASSERT_TRUE(y.GuardsIntact());
    for (int32_t i = 0; i < total; ++i)
      if (!std::isnan(y[i])) {
        ASSERT_TRUE(y[i] >= 0.0f && y[i] <= 1.0000001f) << i << ": " << y[i];
      }
  }
}

// ---- RoiAlignJob -----------------------------------------------------------------

struct RoiSetup {
  int32_t batch = 1, channels = 1, height = 1, width = 1;
  int32_t outputHeight = 1, outputWidth = 1;
  int32_t samplingRatio = 0, poolingMode = 0;
  bool halfPixel = false;
  float spatialScale = 1.0f;
  std::vector<float> rois;
  std::vector<int32_t> batchIndices;
  int32_t RoiCount() const { return static_cast<int32_t>(batchIndices.size()); }
  int32_t OutputCount() const { return RoiCount() * channels * outputHeight * outputWidth; }
};

JkRoiAlignRecord RoiRecord(const RoiSetup& s, const float* x, float* y) {
  JkRoiAlignRecord r{};
  r.spatialScale = s.spatialScale;
  r.channels = s.channels;
  r.inputHeight = s.height;
  r.inputWidth = s.width;
  r.channelStride = s.height * s.width;
  r.batchStride = s.channels * s.height * s.width;
  r.outputHeight = s.outputHeight;
  r.outputWidth = s.outputWidth;
  r.inverseOutputHeight = 1.0f / float(s.outputHeight);
  r.inverseOutputWidth = 1.0f / float(s.outputWidth);
  r.samplingRatio = s.samplingRatio;
  r.poolingMode = s.poolingMode;
  r.halfPixel = s.halfPixel;
  r.input = x;
  r.rois = s.rois.data();
  r.batchIndices = s.batchIndices.data();
  r.output = y;
  return r;
}

// The RoiAlign formulas in double, with the job's rules at the edges: a
// sample counts when -1 <= y < height (the far edge excluded), the maximum
// starts at 0 and takes each weighted corner. The sample counts are the
// job's, formed in float as the record defines them.
std::vector<double> RoiReference(const RoiSetup& s, const std::vector<float>& x) {
  std::vector<double> y;
  for (int32_t roi = 0; roi < s.RoiCount(); ++roi) {
    const float* box = &s.rois[4 * roi];
    const float scale = s.spatialScale;
    float roiWidthF = std::fmaf(scale, box[2], -(scale * box[0]));
    float roiHeightF = std::fmaf(scale, box[3], -(scale * box[1]));
    double xs = double(scale) * box[0], ys = double(scale) * box[1];
    double roiWidth = double(scale) * box[2] - xs, roiHeight = double(scale) * box[3] - ys;
    if (!s.halfPixel) {
      roiWidth = std::max(roiWidth, 1.0), roiHeight = std::max(roiHeight, 1.0);
      roiWidthF = std::max(roiWidthF, 1.0f), roiHeightF = std::max(roiHeightF, 1.0f);
    }
    int32_t ky = s.samplingRatio, kx = s.samplingRatio;
    if (s.samplingRatio <= 0) {
      ky = int32_t(std::ceil((1.0f / float(s.outputHeight)) * roiHeightF));
      kx = int32_t(std::ceil((1.0f / float(s.outputWidth)) * roiWidthF));
    }
    const double offset = s.halfPixel ? 0.5 : 0.0;
    const double binH = roiHeight / s.outputHeight, binW = roiWidth / s.outputWidth;
    const float* base = x.data() + size_t(s.batchIndices[roi]) * s.channels * s.height * s.width;
    for (int32_t c = 0; c < s.channels; ++c) {
      const float* plane = base + size_t(c) * s.height * s.width;
      for (int32_t oh = 0; oh < s.outputHeight; ++oh)
        for (int32_t ow = 0; ow < s.outputWidth; ++ow) {
          if (ky <= 0 || kx <= 0) {
            y.push_back(0.0);
            continue;
          }
          double sum = 0, m = 0;
          for (int32_t iy = 0; iy < ky; ++iy)
            for (int32_t ix = 0; ix < kx; ++ix) {
              double yy = ys - offset + oh * binH + (iy + 0.5) * binH / ky;
              double xx = xs - offset + ow * binW + (ix + 0.5) * binW / kx;
              if (!(yy >= -1 && yy < s.height && xx >= -1 && xx < s.width)) continue;
              yy = std::max(yy, 0.0), xx = std::max(xx, 0.0);
              int yl = int(yy), xl = int(xx), yh, xh;
              if (yl >= s.height - 1)
                yl = yh = s.height - 1, yy = yl;
              else
                yh = yl + 1;
              if (xl >= s.width - 1)
                xl = xh = s.width - 1, xx = xl;
              else
                xh = xl + 1;
              const double ly = yy - yl, lx = xx - xl, hy = 1 - ly, hx = 1 - lx;
              const double p00 = plane[yl * s.width + xl], p01 = plane[yl * s.width + xh];
              const double p10 = plane[yh * s.width + xl], p11 = plane[yh * s.width + xh];
              sum += hy * hx * p00 + hy * lx * p01 + ly * hx * p10 + ly * lx * p11;
              for (double t : {hx * hy * p00, lx * hy * p01, hx * ly * p10, lx * ly * p11}) m = std::max(m, t);
            }
          y.push_back(s.poolingMode == 1 ? m : sum / std::max(1, ky * kx));
        }
    }
  }
  return y;
}

std::vector<float> RunRoi(const RoiSetup& s, const std::vector<float>& x, const jkhost::RunOptions& options,
                          float fill = 0.0f) {
  jktest::Guarded y(s.OutputCount(), fill);
  JkRoiAlignRecord r = RoiRecord(s, x.data(), y.data());
  RunJob(JobId::RoiAlignJob, r, s.OutputCount(), options);
  EXPECT_TRUE(y.GuardsIntact());
  return std::vector<float>(y.data(), y.data() + s.OutputCount());
}

TEST(RoiAlignJob, MatchesTheReference) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coordinate(-4.0f, 30.0f);
  // Output rows of 4 and of 11 bins: every count of bins computed together (1 to 8).
  for (const auto& bins : {std::pair{3, 4}, std::pair{2, 11}}) {
    for (bool halfPixel : {false, true}) {
      for (int32_t ratio : {0, 2, 3}) {
        for (int32_t mode : kRoiModes) {
          RoiSetup s;
          s.batch = 2, s.channels = 3, s.height = 13, s.width = 17;
          s.outputHeight = bins.first, s.outputWidth = bins.second;
          s.samplingRatio = ratio, s.poolingMode = mode, s.halfPixel = halfPixel, s.spatialScale = 0.625f;
          for (int roi = 0; roi < 6; ++roi) {
            float a = coordinate(rng), b = coordinate(rng), c = coordinate(rng), d = coordinate(rng);
            // Mostly ordered boxes; one inverted, one degenerate.
            if (roi != 4) a = std::min(a, b), b = std::max(a, b) + 1.0f, c = std::min(c, d), d = std::max(c, d) + 1.0f;
            if (roi == 5) b = a, d = c;
            s.rois.insert(s.rois.end(), {a, c, b, d});
            s.batchIndices.push_back(roi % 2);
          }
          // A roi far larger than the map: with the adaptive count its bins
          // take more samples than the job keeps per roi (64 per axis).
          s.rois.insert(s.rois.end(), {-10.0f, -10.0f, 200.0f, 150.0f});
          s.batchIndices.push_back(1);
          const std::vector<float> x = jktest::RandomFloats(size_t(s.batch) * s.channels * s.height * s.width, 9);
          const std::vector<double> expected = RoiReference(s, x);
          // Every split gives the same bits: each output is one chain, whichever bins share its lanes.
          std::vector<float> first;
          for (const auto& split : Splits(s.OutputCount())) {
            const std::vector<float> y = RunRoi(s, x, split);
            SCOPED_TRACE(::testing::Message() << "halfPixel " << halfPixel << ", ratio " << ratio << ", mode " << mode
                                              << ", workers " << split.workers);
            ASSERT_TRUE(Near(expected, y.data(), y.size(), 0x1p-15));
            if (first.empty()) first = y;
            for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(Bits(y[i]), Bits(first[i])) << i;
          }
        }
      }
    }
  }
}

RoiSetup OneRoi(float x1, float y1, float x2, float y2, int32_t ratio, bool halfPixel, int32_t mode = 0) {
  RoiSetup s;
  s.height = 4, s.width = 5, s.channels = 2;
  s.outputHeight = 2, s.outputWidth = 2;
  s.samplingRatio = ratio, s.halfPixel = halfPixel, s.poolingMode = mode;
  s.rois = {x1, y1, x2, y2};
  s.batchIndices = {0};
  return s;
}

std::vector<float> Ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 1.0f + float(i);
  return v;
}

TEST(RoiAlignJob, DegenerateAndInvertedRois) {
  const std::vector<float> x = Ramp(40);
  // Without half-pixel a point roi becomes 1 x 1: every bin samples.
  std::vector<float> y = RunRoi(OneRoi(1.5f, 1.0f, 1.5f, 1.0f, 0, false), x, jktest::Split(1, 100));
  for (float v : y) EXPECT_GT(v, 0.0f);
  // With half-pixel and the adaptive count there are no samples: zeros.
  y = RunRoi(OneRoi(1.5f, 1.0f, 1.5f, 1.0f, 0, true), x, jktest::Split(1, 100), 5.0f);
  for (float v : y) EXPECT_EQ(Bits(v), 0u);
  y = RunRoi(OneRoi(1.5f, 1.0f, 1.5f, 1.0f, 0, true, 1), x, jktest::Split(1, 100), 5.0f);
  for (float v : y) EXPECT_EQ(Bits(v), 0u);
  // An inverted roi walks backwards and is still computed.
  const RoiSetup inverted = OneRoi(3.0f, 3.0f, 1.0f, 1.0f, 2, true);
  y = RunRoi(inverted, x, jktest::Split(1, 100));
  EXPECT_TRUE(Near(RoiReference(inverted, x), y.data(), y.size(), 1e-5));
  EXPECT_GT(y[0], y[3]);
}

TEST(RoiAlignJob, SamplesAtTheEdges) {
  RoiSetup s;
  s.height = 3, s.width = 1, s.outputHeight = 1, s.outputWidth = 1, s.samplingRatio = 1;
  s.batchIndices = {0};
  const std::vector<float> x = {10.0f, 20.0f, 30.0f};
  auto at = [&](float y) {
    // One sample at (x = 0, y): a roi [y - 0.5, y + 0.5] in height, 1 wide.
    s.rois = {-0.5f, y - 0.5f, 0.5f, y + 0.5f};
    return RunRoi(s, x, jktest::Split(1, 1))[0];
  };
  EXPECT_EQ(at(2.5f), 30.0f);   // y = height - 0.5: the last row, ly = 0
  EXPECT_EQ(at(3.0f), 0.0f);    // y = height: skipped
  EXPECT_EQ(at(-1.0f), 10.0f);  // y = -1 contributes with y' = 0
  EXPECT_EQ(at(-1.25f), 0.0f);  // below -1: skipped
  EXPECT_NEAR(at(0.25f), 12.5f, 1e-5f);
}

TEST(RoiAlignJob, MaximumStartsAtZeroAndAverageCountsSkippedSamples) {
  std::vector<float> negative(40, -3.0f);
  std::vector<float> y = RunRoi(OneRoi(0.0f, 0.0f, 4.0f, 3.0f, 2, false, 1), negative, jktest::Split(1, 100), 9.0f);
  for (float v : y) EXPECT_EQ(Bits(v), 0u);
  // One bin of 4 x 4 samples on a one-row map of width 5: with the half-pixel
  // shift the columns sample x = 3.75, 4.25, 4.75 (inside: 6, 8, 8) and 5.25
  // (outside), every row samples the one row. The sum of the 12 inside
  // samples is divided by all 16.
  RoiSetup s;
  s.height = 1, s.width = 5, s.outputHeight = 1, s.outputWidth = 1, s.samplingRatio = 4;
  s.rois = {4.0f, 0.0f, 6.0f, 1.0f};
  s.batchIndices = {0};
  s.halfPixel = true;
  const std::vector<float> row = {0, 0, 0, 0, 8.0f};
  y = RunRoi(s, row, jktest::Split(1, 1));
  EXPECT_FLOAT_EQ(y[0], (4 * (6.0f + 8.0f + 8.0f)) / 16.0f);
}

// The maximum form clears a roi without samples with the guarded block
// clear: a null output is refused before anything is written.
TEST(RoiAlignJob, EmptyRoiOnANullOutputRaisesInTheMaximumForm) {
  RoiSetup s = OneRoi(1.5f, 1.0f, 1.5f, 1.0f, 0, true, 1);
  const std::vector<float> x = Ramp(40);
  JkRoiAlignRecord r = RoiRecord(s, x.data(), nullptr);
  try {
    jktest::HostWith(1).Run(JobId::RoiAlignJob, r, s.OutputCount(), jktest::Split(1, 100));
    FAIL() << "no error raised";
  } catch (const jkhost::KernelError& e) {
    EXPECT_EQ(e.typeName(), "System.ArgumentNullException");
    EXPECT_EQ(e.message(), "destination");
  }
}

TEST(RoiAlignJob, UnknownModeWritesNothing) {
  RoiSetup s = OneRoi(0.0f, 0.0f, 3.0f, 3.0f, 2, false, 2);
  const std::vector<float> y = RunRoi(s, Ramp(40), jktest::Split(2, 3), 7.0f);
  for (float v : y) EXPECT_EQ(v, 7.0f);
}

// ---- Resize operator -----------------------------------------------------------

// ONNX Resize in double: per axis the source coordinate of the
// transformation, nearest by the rounding rule or linear between the two
// neighbours (both clamped to the axis), blended over every axis.
struct OnnxAxis {
  std::vector<int64_t> nearest;  // nearest source position per output position
  std::vector<int64_t> lo, hi;   // linear neighbours
  std::vector<double> w;         // weight of hi
};

std::vector<double> OnnxResize(const Tensor& x, const jkhost::ResizeAttributes& a, Shape& outShape) {
  const size_t rank = x.rank();
  std::vector<OnnxAxis> axes(rank);
  outShape.assign(rank, 0);
  for (size_t i = 0; i < rank; ++i) {
    const double in = double(x.dim(i));
    double scale, length;
    if (!a.sizes.empty()) {
      outShape[i] = a.sizes[i], scale = a.sizes[i] / in, length = double(a.sizes[i]);
    } else {
      outShape[i] = int64_t(std::floor(in * a.scales[i])), scale = a.scales[i], length = in * a.scales[i];
    }
    const std::string& ctm = a.coordinateTransformationMode;
    for (int64_t y = 0; y < outShape[i]; ++y) {
      double c;
      if (ctm == "half_pixel")
        c = (y + 0.5) / scale - 0.5;
      else if (ctm == "pytorch_half_pixel")
        c = length > 1 ? (y + 0.5) / scale - 0.5 : -0.5;
      else if (ctm == "align_corners")
        c = length == 1 ? 0 : y * (in - 1) / (length - 1);
      else if (ctm == "asymmetric")
        c = y / scale;
      else
        c = (y + 0.5) / scale;
      auto clamp = [&](double p) { return int64_t(std::max(0.0, std::min(in - 1, p))); };
      double p;
      if (a.nearestMode == "floor")
        p = std::floor(c);
      else if (a.nearestMode == "ceil")
        p = std::ceil(c);
      else if (a.nearestMode == "round_prefer_ceil")
        p = c - std::floor(c) == 0.5 ? std::ceil(c) : std::round(c);
      else
        p = c - std::floor(c) == 0.5 ? std::floor(c) : std::round(c);
      axes[i].nearest.push_back(clamp(p));
      axes[i].lo.push_back(clamp(std::floor(c)));
      axes[i].hi.push_back(clamp(std::floor(c) + 1));
      axes[i].w.push_back(c - std::floor(c));
    }
  }
  const int64_t count = jkhost::ElementCount(outShape);
  std::vector<double> y(size_t(count), 0.0);
  std::vector<int64_t> strides(rank, 1);
  for (size_t i = rank - 1; i > 0; --i) strides[i - 1] = strides[i] * x.dim(i);
  const bool linear = a.mode == "linear";
  for (int64_t o = 0; o < count; ++o) {
    std::vector<int64_t> p(rank);
    int64_t rest = o;
    for (size_t i = rank; i-- > 0;) p[i] = rest % outShape[i], rest /= outShape[i];
    auto value = [&](int64_t offset) {
      return x.dtype() == jkhost::DType::I32 ? double(x.data<int32_t>()[offset]) : double(x.data<float>()[offset]);
    };
    if (!linear) {
      int64_t offset = 0;
      for (size_t i = 0; i < rank; ++i) offset += axes[i].nearest[p[i]] * strides[i];
      y[o] = value(offset);
      continue;
    }
    for (int64_t corner = 0; corner < (int64_t(1) << rank); ++corner) {
      double weight = 1;
      int64_t offset = 0;
      for (size_t i = 0; i < rank; ++i) {
        const bool high = (corner >> i) & 1;
        weight *= high ? axes[i].w[p[i]] : 1 - axes[i].w[p[i]];
        offset += (high ? axes[i].hi[p[i]] : axes[i].lo[p[i]]) * strides[i];
      }
      if (weight != 0) y[o] += weight * value(offset);
    }
  }
  return y;
}

jkhost::ResizeAttributes Attrs(std::string mode, std::string ctm, std::string nearestMode, std::vector<float> scales,
                               std::vector<int64_t> sizes = {}) {
  jkhost::ResizeAttributes a;
  a.mode = std::move(mode);
  a.coordinateTransformationMode = std::move(ctm);
  a.nearestMode = std::move(nearestMode);
  a.scales = std::move(scales);
  a.sizes = std::move(sizes);
  return a;
}

struct ResizeCase {
  const char* name;
  Shape input;
  jkhost::ResizeAttributes attributes;
  bool gatherPossible;  // every resized axis among the last three
};
void PrintTo(const ResizeCase& c, std::ostream* o) { *o << c.name; }

const ResizeCase kResizeCases[] = {
    {"nearest_up2_half_pixel", {1, 2, 4, 5}, Attrs("nearest", "half_pixel", "round_prefer_floor", {1, 1, 2, 2}), true},
    {"nearest_up2_asymmetric_floor", {2, 3, 4, 5}, Attrs("nearest", "asymmetric", "floor", {1, 1, 2, 2}), true},
    {"nearest_up3x2_asymmetric_floor", {2, 2, 3, 5}, Attrs("nearest", "asymmetric", "floor", {1, 1, 3, 2}), true},
    {"nearest_sizes_7x8_prefer_floor",
     {1, 1, 2, 2},
     Attrs("nearest", "half_pixel", "round_prefer_floor", {}, {1, 1, 7, 8}),
     true},
    {"nearest_sizes_prefer_ceil_asymmetric",
     {1, 2, 4, 4},
     Attrs("nearest", "asymmetric", "round_prefer_ceil", {}, {1, 2, 7, 9}),
     true},
    {"nearest_ceil_half_pixel", {1, 1, 4, 4}, Attrs("nearest", "half_pixel", "ceil", {}, {1, 1, 8, 8}), true},
    {"nearest_floor_align_corners", {1, 1, 4, 4}, Attrs("nearest", "align_corners", "floor", {}, {1, 1, 8, 8}), true},
    {"nearest_tf_half_pixel_for_nn",
     {1, 1, 4, 4},
     Attrs("nearest", "tf_half_pixel_for_nn", "round_prefer_floor", {}, {1, 1, 3, 2}),
     true},
    {"nearest_down_scales",
     {1, 2, 5, 9},
     Attrs("nearest", "half_pixel", "round_prefer_floor", {1, 1, 0.6f, 0.45f}),
     true},
    {"nearest_one_axis_h", {2, 3, 5, 16}, Attrs("nearest", "half_pixel", "round_prefer_ceil", {}, {2, 3, 9, 16}), true},
    {"nearest_batch_and_channels", {4, 3, 5, 6}, Attrs("nearest", "asymmetric", "floor", {}, {2, 5, 5, 6}), false},
    {"nearest_5d_three_axes",
     {1, 2, 3, 4, 5},
     Attrs("nearest", "half_pixel", "round_prefer_floor", {}, {1, 2, 5, 3, 9}),
     true},
    {"linear_up2_half_pixel", {1, 3, 5, 7}, Attrs("linear", "half_pixel", "", {1, 1, 2, 2}), true},
    {"linear_sizes_2d", {2, 3, 5, 7}, Attrs("linear", "half_pixel", "", {}, {2, 3, 9, 4}), true},
    {"linear_last_axis_only", {2, 3, 5, 7}, Attrs("linear", "half_pixel", "", {}, {2, 3, 5, 11}), true},
    {"linear_one_axis_h", {2, 3, 5, 20}, Attrs("linear", "asymmetric", "", {}, {2, 3, 8, 20}), true},
    {"linear_align_corners_down", {1, 1, 2, 4}, Attrs("linear", "align_corners", "", {1, 1, 0.6f, 0.6f}), true},
    {"linear_align_corners_up", {1, 2, 4, 4}, Attrs("linear", "align_corners", "", {1, 1, 2, 2}), true},
    {"linear_pytorch_half_pixel_to_one",
     {1, 1, 4, 4},
     Attrs("linear", "pytorch_half_pixel", "", {}, {1, 1, 3, 1}),
     true},
    {"linear_3d_align_corners", {2, 3, 4, 5, 6}, Attrs("linear", "align_corners", "", {}, {2, 3, 7, 3, 9}), true},
    {"linear_3d_outer_axis_too", {2, 3, 4, 5, 6}, Attrs("linear", "half_pixel", "", {}, {3, 3, 7, 3, 9}), false},
    {"linear_1d", {9}, Attrs("linear", "half_pixel", "", {}, {20}), true},
    {"linear_channels_only", {2, 3, 4, 5}, Attrs("linear", "half_pixel", "", {}, {2, 7, 4, 5}), false},
    {"identity", {2, 3, 4}, Attrs("linear", "half_pixel", "", {1, 1, 1}), true},
};

class ResizeOperatorTest : public ::testing::TestWithParam<ResizeCase> {};

// Every path against the double reference; nearest paths agree bit for bit.
TEST_P(ResizeOperatorTest, EveryPathMatchesTheOnnxFormulas) {
  const ResizeCase& c = GetParam();
  const Tensor x = Tensor::F32(c.input, jktest::RandomFloats(jkhost::ElementCount(c.input), 17));
  Shape outShape;
  const std::vector<double> expected = OnnxResize(x, c.attributes, outShape);
  std::vector<jkhost::ResizePath> paths = {jkhost::ResizePath::Automatic, jkhost::ResizePath::AxisPasses};
  if (c.gatherPossible) paths.push_back(jkhost::ResizePath::Gather);
  std::vector<float> first;
  for (jkhost::ResizePath path : paths) {
    for (int workers : {1, 7}) {
      jkhost::ResizeAttributes a = c.attributes;
      a.path = path;
      const Tensor y = jkhost::Resize(jktest::HostWith(workers), x, a);
      ASSERT_EQ(y.shape(), outShape);
      SCOPED_TRACE(::testing::Message() << "path " << int(path) << ", workers " << workers);
      const bool nearest = c.attributes.mode == "nearest";
      ASSERT_TRUE(Near(expected, y.data<float>(), y.size(), nearest ? 0.0 : kLinearBound));
      if (nearest) {
        if (first.empty()) first = y.values<float>();
        ASSERT_EQ(y.values<float>(), first);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeOperatorTest, ::testing::ValuesIn(kResizeCases),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

// An axis enlarged by 1024 and one shrunk by 2048: enlarging first would
// make an intermediate tensor of 2^31 elements. The shrinking pass runs first.
TEST(ResizeOperator, PassesShrinkBeforeTheyEnlarge) {
  const Tensor x = Tensor::F32({2, 1 << 20}, jktest::RandomFloats(size_t(2) << 20, 6));
  for (const char* mode : {"nearest", "linear"}) {
    for (jkhost::ResizePath path : {jkhost::ResizePath::Automatic, jkhost::ResizePath::AxisPasses}) {
      auto a = Attrs(mode, "asymmetric", "floor", {}, {2048, 512});
      a.path = path;
      const Tensor y = jkhost::Resize(jktest::HostWith(7), x, a);
      Shape outShape;
      ASSERT_TRUE(Near(OnnxResize(x, a, outShape), y.data<float>(), y.size(), mode[0] == 'n' ? 0.0 : kLinearBound))
          << mode << ", path " << int(path);
    }
  }
}

TEST(ResizeOperator, NearestMovesInt32Words) {
  std::vector<int32_t> values(2 * 3 * 4);
  for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(0x7F800001 + i * 977);  // NaN patterns as floats
  const Tensor x = Tensor::I32({2, 3, 4}, values);
  for (const auto& a : {Attrs("nearest", "asymmetric", "floor", {1, 2, 2}),
                        Attrs("nearest", "half_pixel", "round_prefer_floor", {}, {2, 5, 7}),
                        Attrs("nearest", "half_pixel", "round_prefer_floor", {}, {3, 3, 4})}) {
    Shape outShape;
    const std::vector<double> expected = OnnxResize(x, a, outShape);
    const Tensor y = jkhost::Resize(jktest::HostWith(2), x, a);
    ASSERT_EQ(y.dtype(), jkhost::DType::I32);
    ASSERT_EQ(y.shape(), outShape);
    for (int64_t i = 0; i < y.size(); ++i) ASSERT_EQ(double(y.data<int32_t>()[i]), expected[i]) << i;
  }
}

TEST(ResizeOperator, UpsampleRepeatsWholeNumberScales) {
  const Tensor x = Tensor::F32({1, 2, 3, 2}, jktest::RandomFloats(12, 3));
  const Tensor y = jkhost::Upsample(jktest::HostWith(2), x, {1, 1, 2, 3}, "nearest");
  ASSERT_EQ(y.shape(), (Shape{1, 2, 6, 6}));
  for (int64_t i = 0; i < y.size(); ++i) {
    const int64_t w = i % 6, h = (i / 6) % 6, c = i / 36;
    ASSERT_EQ(y.data<float>()[i], x.data<float>()[c * 6 + (h / 2) * 2 + w / 3]) << i;
  }
  // Fractional scales sample floor(y / scale); linear blends asymmetrically.
  const Tensor z = jkhost::Upsample(jktest::HostWith(1), x, {1, 1, 1.5f, 2.5f}, "nearest");
  ASSERT_EQ(z.shape(), (Shape{1, 2, 4, 5}));
  EXPECT_EQ(z.data<float>()[5 + 4], x.data<float>()[0 * 2 + 1]);  // h 1 -> 0, w 4 -> 1
  Shape outShape;
  const Tensor l = jkhost::Upsample(jktest::HostWith(1), x, {1, 1, 2, 2}, "linear");
  EXPECT_TRUE(Near(OnnxResize(x, Attrs("linear", "asymmetric", "", {1, 1, 2, 2}), outShape), l.data<float>(), l.size(),
                   kLinearBound));
}

struct Refusal {
  const char* name;
  jkhost::ResizeAttributes attributes;
  bool unsupported;
  const char* mentions;
};
void PrintTo(const Refusal& r, std::ostream* o) { *o << r.name; }

const Refusal kRefusals[] = {
    {"cubic", Attrs("cubic", "half_pixel", "round_prefer_floor", {1, 1, 2, 2}), true, "cubic"},
    {"tf_crop_and_resize", Attrs("linear", "tf_crop_and_resize", "", {1, 1, 2, 2}), true, "tf_crop_and_resize"},
    {"unknown_mode", Attrs("bilinear", "half_pixel", "", {1, 1, 2, 2}), false, "mode"},
    {"half_pixel_symmetric", Attrs("linear", "half_pixel_symmetric", "", {1, 1, 2, 2}), true, "half_pixel_symmetric"},
    {"unknown_transformation", Attrs("linear", "half_pixel_sym", "", {1, 1, 2, 2}), false,
     "coordinate_transformation_mode"},
    {"unknown_nearest_mode", Attrs("nearest", "half_pixel", "round", {1, 1, 2, 2}), false, "nearest_mode"},
    {"scales_and_sizes", Attrs("nearest", "half_pixel", "floor", {1, 1, 2, 2}, {1, 1, 8, 8}), false, "exactly one"},
    {"neither", Attrs("nearest", "half_pixel", "floor", {}), false, "exactly one"},
    {"scales_count", Attrs("nearest", "half_pixel", "floor", {2, 2}), false, "rank"},
    {"negative_scale", Attrs("linear", "half_pixel", "", {1, 1, -2, 2}), false, "positive"},
    {"nan_scale", Attrs("linear", "half_pixel", "", {1, 1, kNaN, 2}), false, "positive"},
    {"huge_output", Attrs("nearest", "half_pixel", "floor", {}, {1, 1, 1 << 16, 1 << 16}), false, "2^31"},
};

class ResizeRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ResizeRefusalTest, NamesTheCause) {
  const Refusal& r = GetParam();
  const Tensor x(jkhost::DType::F32, {1, 1, 4, 4});
  jktest::ExpectRefused([&] { jkhost::Resize(jktest::HostWith(1), x, r.attributes); }, r.unsupported, r.mentions);
}

INSTANTIATE_TEST_SUITE_P(Attributes, ResizeRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(ResizeOperator, RefusesWhatTheJobsCannotTake) {
  jkhost::Host& host = jktest::HostWith(1);
  const auto up = Attrs("linear", "half_pixel", "", {1, 2});
  EXPECT_THROW(jkhost::Resize(host, Tensor(jkhost::DType::I32, {2, 2}), up), jkhost::UnsupportedError);
  EXPECT_THROW(
      jkhost::Resize(host, Tensor(jkhost::DType::I64, {2, 2}), Attrs("nearest", "half_pixel", "floor", {1, 2})),
      jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::Resize(host, Tensor(jkhost::DType::F32, {2, 0}), Attrs("linear", "half_pixel", "", {}, {2, 3})),
               jkhost::ShapeError);
  EXPECT_THROW(jkhost::Upsample(host, Tensor(jkhost::DType::F32, {2, 2}), {1, 0.5f}, "nearest"), jkhost::ShapeError);
  // No output element: an empty result.
  EXPECT_EQ(jkhost::Resize(host, Tensor(jkhost::DType::F32, {0, 3}), up).shape(), (Shape{0, 6}));
  EXPECT_EQ(
      jkhost::Resize(host, Tensor(jkhost::DType::F32, {2, 3}), Attrs("linear", "half_pixel", "", {1, 0.2f})).shape(),
      (Shape{2, 0}));
}

// ---- RoiAlign operator ---------------------------------------------------------

TEST(RoiAlignOperator, ShapesIndicesAndModes) {
  const Tensor x = Tensor::F32({2, 3, 6, 7}, jktest::RandomFloats(2 * 3 * 6 * 7, 4));
  const Tensor rois = Tensor::F32({3, 4}, {0.5f, 0.5f, 5.0f, 4.0f, 1.0f, 2.0f, 3.0f, 5.5f, 0.0f, 0.0f, 6.0f, 5.0f});
  const Tensor indices = Tensor::I64({3}, {1, 0, 1});
  for (const char* mode : {"avg", "max"}) {
    for (const char* ctm : {"half_pixel", "output_half_pixel"}) {
      jkhost::RoiAlignAttributes a;
      a.mode = mode, a.coordinateTransformationMode = ctm;
      a.outputHeight = 3, a.outputWidth = 2, a.samplingRatio = 2, a.spatialScale = 0.5f;
      const Tensor y = jkhost::RoiAlign(jktest::HostWith(2), x, rois, indices, a);
      ASSERT_EQ(y.shape(), (Shape{3, 3, 3, 2}));
      RoiSetup s;
      s.batch = 2, s.channels = 3, s.height = 6, s.width = 7, s.outputHeight = 3, s.outputWidth = 2;
      s.samplingRatio = 2, s.poolingMode = std::string(mode) == "max", s.spatialScale = 0.5f;
      s.halfPixel = std::string(ctm) == "half_pixel";
      s.rois = rois.values<float>();
      s.batchIndices = {1, 0, 1};
      EXPECT_TRUE(Near(RoiReference(s, x.values<float>()), y.data<float>(), y.size(), 0x1p-15)) << mode << " " << ctm;
    }
  }
}

TEST(RoiAlignOperator, Refusals) {
  jkhost::Host& host = jktest::HostWith(1);
  const Tensor x(jkhost::DType::F32, {2, 1, 4, 4});
  const Tensor rois = Tensor::F32({1, 4}, {0, 0, 2, 2});
  jkhost::RoiAlignAttributes a;
  EXPECT_THROW(jkhost::RoiAlign(host, x, rois, Tensor::I64({1}, {2}), a), jkhost::ShapeError);
  EXPECT_THROW(jkhost::RoiAlign(host, x, rois, Tensor::I64({1}, {-1}), a), jkhost::ShapeError);
  EXPECT_THROW(jkhost::RoiAlign(host, x, Tensor::F32({1, 3}, {0, 0, 2}), Tensor::I64({1}, {0}), a), jkhost::ShapeError);
  EXPECT_THROW(jkhost::RoiAlign(host, Tensor(jkhost::DType::F32, {2, 1, 0, 4}), rois, Tensor::I64({1}, {0}), a),
               jkhost::ShapeError);
  EXPECT_THROW(jkhost::RoiAlign(host, Tensor(jkhost::DType::F32, {2, 4, 4}), rois, Tensor::I64({1}, {0}), a),
               jkhost::ShapeError);
  jkhost::RoiAlignAttributes bad = a;
  bad.mode = "sum";
  EXPECT_THROW(jkhost::RoiAlign(host, x, rois, Tensor::I64({1}, {0}), bad), jkhost::ShapeError);
  bad = a;
  bad.outputWidth = 0;
  EXPECT_THROW(jkhost::RoiAlign(host, x, rois, Tensor::I64({1}, {0}), bad), jkhost::ShapeError);
  bad = a;
  bad.coordinateTransformationMode = "asymmetric";
  EXPECT_THROW(jkhost::RoiAlign(host, x, rois, Tensor::I64({1}, {0}), bad), jkhost::ShapeError);
  EXPECT_THROW(jkhost::RoiAlign(host, Tensor(jkhost::DType::I32, {2, 1, 4, 4}), rois, Tensor::I64({1}, {0}), a),
               jkhost::UnsupportedError);
  // No roi: an empty result.
  EXPECT_EQ(jkhost::RoiAlign(host, x, Tensor(jkhost::DType::F32, {0, 4}), Tensor(jkhost::DType::I64, {0}), a).shape(),
            (Shape{0, 1, 1, 1}));
}

}  // namespace
