// SoftmaxJob and LogSoftmaxJob through the exported entries, and the
// Softmax / LogSoftmax operators built on them.
//
// Where the contract fixes the order (rows of fewer than 8 elements, strided
// rows, partial overlaps) the expected bits come from the sequential
// definition with the library's scalar ExpF32 and LogF32. Contiguous rows of
// 8 or more sum in lanes; they are held to a double reference taken on the
// same rounded differences x_k - m:
//   Softmax     |y - ref| <= ref * (L + 4) * 2^-24 + 2^-149
//   LogSoftmax  |y - ref| <= (L + 4) * 2^-24 + 2^-22 * (|c| + |y|)
// (ExpF32 within 1 ulp, a float sum of L terms, the rounded reciprocal and
// product; LogF32 within 3.5 ulp, c = m + ln s and x - c rounded once each).
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "jkhost/ops/softmax.h"
#include "jobkernels/records/softmax.h"
#include "kernels/softmax/softmax.h"
#include "math/math.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jk::softmax::Result;
using jkhost::Tensor;
using jktest::Bits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

struct MemberCase {
  JobId job;
  Result result;
  const char* name;
};
const MemberCase kMembers[] = {
#define JK_SOFTMAX_MEMBER_CASE(job, member) {JobId::job, Result::member, #job},
    JK_SOFTMAX_MEMBERS(JK_SOFTMAX_MEMBER_CASE)
#undef JK_SOFTMAX_MEMBER_CASE
};

struct View {
  int32_t outer, length, inner;
  int32_t rows() const { return outer * inner; }
  int32_t size() const { return outer * length * inner; }
  size_t At(int32_t row, int32_t k) const {
    return (static_cast<size_t>(row / inner) * length + k) * inner + row % inner;
  }
};

void RunJob(const MemberCase& m, const float* x, float* y, const View& v, const jkhost::RunOptions& options) {
  JkSoftmaxRecord record{x, y, v.length, v.inner};
  jktest::HostWith(options.workers).Run(m.job, record, v.rows(), options);
}

// The sequential definition on one row, elements p[k * stride], results to
// q[k * stride]; p and q may alias in any way, every access happens in the
// order the definition gives.
void SequentialRow(Result result, const float* p, float* q, int32_t n, ptrdiff_t stride) {
  float m = -kMax;
  for (int32_t k = 0; k < n; ++k) m = m > p[k * stride] ? m : p[k * stride];
  float s = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    const float e = jk::math::ExpF32(p[k * stride] - m);
    if (result == Result::Softmax) q[k * stride] = e;
    s += e;
  }
  if (result == Result::Softmax) {
    const float r = 1.0f / s;
    for (int32_t k = 0; k < n; ++k) q[k * stride] = q[k * stride] * r;
  } else {
    const float c = m + jk::math::LogF32(s);
    for (int32_t k = 0; k < n; ++k) q[k * stride] = p[k * stride] - c;
  }
}

// Expected values and the bound of each (0: bits must match).
struct Expected {
  std::vector<float> value;
  std::vector<double> bound;
};

Expected Reference(Result result, const std::vector<float>& x, const View& v) {
  Expected e{std::vector<float>(x.size()), std::vector<double>(x.size(), 0.0)};
  for (int32_t row = 0; row < v.rows(); ++row) {
    const float* p = x.data() + v.At(row, 0);
    float* q = e.value.data() + v.At(row, 0);
    if (v.inner != 1 || v.length < 8) {
      SequentialRow(result, p, q, v.length, v.inner);
      continue;
    }
    const int32_t n = v.length;
    float m = -kMax;
    for (int32_t k = 0; k < n; ++k) m = m > p[k] ? m : p[k];
    double s = 0;
    for (int32_t k = 0; k < n; ++k) s += std::exp(double(p[k] - m));
    const double slack = (n + 4) * 0x1p-24;
    for (int32_t k = 0; k < n; ++k) {
      const double d = double(p[k] - m);
      if (result == Result::Softmax) {
        const double ref = std::exp(d) / s;
        q[k] = static_cast<float>(ref);
        e.bound[v.At(row, k)] = ref * slack + 0x1p-149;
      } else {
        const double c = double(m) + std::log(s);
        const double ref = double(p[k]) - c;
        q[k] = static_cast<float>(ref);
        e.bound[v.At(row, k)] = slack + 0x1p-22 * (std::fabs(c) + std::fabs(ref));
      }
    }
  }
  return e;
}

::testing::AssertionResult Matches(const Expected& e, const jktest::Guarded& y) {
  if (!y.GuardsIntact()) return y.GuardsIntact();
  for (size_t i = 0; i < e.value.size(); ++i) {
    const float want = e.value[i], got = y[i];
    const bool ok = e.bound[i] == 0.0 || std::isnan(want) || std::isinf(want)
                        ? Bits(got) == Bits(want)
                        : std::fabs(double(got) - want) <= e.bound[i];
    if (!ok)
      return ::testing::AssertionFailure() << "element " << i << ": got " << got << " (0x" << std::hex << Bits(got)
                                           << "), expected " << want << " (0x" << Bits(want) << ")" << std::dec;
  }
  return ::testing::AssertionSuccess();
}

// ---- the rows the contract spells out ------------------------------------------

struct EdgeRow {
  const char* name;
  std::vector<float> x;
  std::vector<float> softmax, logSoftmax;  // expected
  bool approximate;                        // within 4 ulp, else bit for bit (NaN for NaN)
};
void PrintTo(const EdgeRow& r, std::ostream* out) { *out << r.name; }

std::vector<float> Repeat(float v, int n) { return std::vector<float>(n, v); }
std::vector<float> With(std::vector<float> v, size_t at, float x) {
  v[at] = x;
  return v;
}

const EdgeRow kEdgeRows[] = {
    {"single", {5.0f}, {1.0f}, {0.0f}, false},
    {"one_two_three", {1, 2, 3}, {0.0900306f, 0.2447285f, 0.6652410f}, {-2.4076059f, -1.4076059f, -0.4076059f}, true},
    {"all_minus_inf", Repeat(-kInf, 3), Repeat(kNaN, 3), Repeat(kNaN, 3), false},
    {"all_minus_inf_lanes", Repeat(-kInf, 37), Repeat(kNaN, 37), Repeat(kNaN, 37), false},
    {"zero_minus_inf", {0.0f, -kInf}, {1.0f, 0.0f}, {0.0f, -kInf}, false},
    {"zero_plus_inf", {0.0f, kInf}, Repeat(kNaN, 2), Repeat(kNaN, 2), false},
    {"plus_inf_lanes", With(Repeat(1.0f, 40), 3, kInf), Repeat(kNaN, 40), Repeat(kNaN, 40), false},
    {"zero_nan", {0.0f, kNaN}, Repeat(kNaN, 2), Repeat(kNaN, 2), false},
    {"nan_early_lanes", With(Repeat(1.0f, 40), 5, kNaN), Repeat(kNaN, 40), Repeat(kNaN, 40), false},
    // c = m + ln 2 rounds back to m: LogSoftmaxJob gives 0, not -ln 2.
    {"most_negative_pair", {-kMax, -kMax}, {0.5f, 0.5f}, {0.0f, 0.0f}, false},
    {"gap_200", {0.0f, -200.0f}, {1.0f, 0.0f}, {0.0f, -200.0f}, false},
    {"gap_200_lanes", With(Repeat(-200.0f, 45), 33, 0.0f), With(Repeat(0.0f, 45), 33, 1.0f),
     With(Repeat(-200.0f, 45), 33, 0.0f), false},
    {"near_overflow_lanes", With(Repeat(88.0f, 16), 15, 88.5f), {}, {}, false},
};

class SoftmaxEdgeTest : public ::testing::TestWithParam<EdgeRow> {};

TEST_P(SoftmaxEdgeTest, RowsOfTheContract) {
  const EdgeRow& row = GetParam();
  const View v{1, static_cast<int32_t>(row.x.size()), 1};
  for (const MemberCase& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    const std::vector<float>& want = m.result == Result::Softmax ? row.softmax : row.logSoftmax;
    jktest::Guarded y(row.x.size());
    RunJob(m, row.x.data(), y.data(), v, jktest::Split(1, 1));
    ASSERT_TRUE(y.GuardsIntact());
    if (want.empty()) {  // the double formula on the same inputs, with its bound
      EXPECT_TRUE(Matches(Reference(m.result, row.x, v), y)) << m.name;
      continue;
    }
    for (size_t k = 0; k < row.x.size(); ++k) {
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(y[k])) << m.name << " element " << k << ": " << y[k];
      } else if (row.approximate) {
        EXPECT_NEAR(y[k], want[k], 4 * 0x1p-23 * std::max(1.0f, std::fabs(want[k]))) << m.name << " element " << k;
      } else {
        EXPECT_EQ(Bits(y[k]), Bits(want[k])) << m.name << " element " << k << ": " << y[k] << " vs " << want[k];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SoftmaxEdgeTest, ::testing::ValuesIn(kEdgeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// innerLength 3, reduceLength 2: input (a0 b0 c0 a1 b1 c1) stored as [k][i];
// index 1 normalises the column (b0, b1).
TEST(SoftmaxJobs, StridedColumnsAreRows) {
  const std::vector<float> x = {1.0f, 0.0f, -3.0f, 2.0f, 5.0f, -3.0f};
  for (const MemberCase& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    jktest::Guarded y(6);
    RunJob(m, x.data(), y.data(), View{1, 2, 3}, jktest::Split(1, 1));
    ASSERT_TRUE(y.GuardsIntact());
    for (int i = 0; i < 3; ++i) {
      const double a = x[i], b = x[3 + i], mx = std::max(a, b);
      const double s = std::exp(a - mx) + std::exp(b - mx);
      const double ya = m.result == Result::Softmax ? std::exp(a - mx) / s : a - mx - std::log(s);
      const double yb = m.result == Result::Softmax ? std::exp(b - mx) / s : b - mx - std::log(s);
      EXPECT_NEAR(y[i], ya, 1e-6) << m.name << " column " << i;
      EXPECT_NEAR(y[3 + i], yb, 1e-6) << m.name << " column " << i;
    }
  }
}

// ---- shapes, splits, in place -------------------------------------------------

struct ShapeCase {
  const char* name;
  View v;
};
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

// Row lengths below, at and above the lane blocks of 8 and 32; strided rows
// in runs of 8 columns and fewer, with batches that start inside an outer
// block.
const ShapeCase kShapes[] = {
    {"len1", {9, 1, 1}},        {"len7", {11, 7, 1}},       {"len8", {5, 8, 1}},
    {"len9", {6, 9, 1}},        {"len31", {4, 31, 1}},      {"len32", {4, 32, 1}},
    {"len33", {4, 33, 1}},      {"len37", {3, 37, 1}},      {"len64", {3, 64, 1}},
    {"len1000", {3, 1000, 1}},  {"inner3", {4, 2, 3}},      {"inner8", {3, 9, 8}},
    {"inner13_len40", {3, 40, 13}}, {"inner17_len1", {2, 1, 17}}, {"inner9_len33", {2, 33, 9}},
};

class SoftmaxShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Inputs across [-30, 30] with a few at the top of the exponential's range,
// so that e_k spans from subnormal to 1 and gaps beyond -104 occur.
std::vector<float> Input(size_t n, uint32_t seed) {
  std::vector<float> x = jktest::RandomFloats(n, seed, -30.0f, 30.0f);
  std::mt19937 rng(seed + 5);
  for (float& v : x)
    if (rng() % 23 == 0) v = 88.0f + static_cast<float>(rng() % 8);
  return x;
}

TEST_P(SoftmaxShapeTest, MatchesReferenceUnderEverySplitAndInPlace) {
  const View v = GetParam().v;
  const std::vector<float> x = Input(v.size(), 3 + v.length * 7 + v.inner);
  for (const MemberCase& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    const Expected e = Reference(m.result, x, v);
    jktest::Guarded first(v.size());
    RunJob(m, x.data(), first.data(), v, jktest::Split(1, v.rows()));
    ASSERT_TRUE(Matches(e, first)) << m.name;
    for (int workers : jktest::WorkerCounts()) {
      for (const jkhost::RunOptions& o : {jktest::Split(workers, 2), jktest::Split(workers, 5, true, 31u + workers)}) {
        jktest::Guarded y(v.size());
        RunJob(m, x.data(), y.data(), v, o);
        ASSERT_TRUE(y.GuardsIntact()) << m.name;
        for (size_t i = 0; i < y.size(); ++i)
          ASSERT_EQ(Bits(y[i]), Bits(first[i])) << m.name << " element " << i << ", workers " << workers;
      }
      // In place: the same bits as into a separate buffer.
      jktest::Guarded inPlace(v.size());
      std::copy(x.begin(), x.end(), inPlace.data());
      RunJob(m, inPlace.data(), inPlace.data(), v, jktest::Split(workers, 3, true, 7u));
      ASSERT_TRUE(inPlace.GuardsIntact());
      for (size_t i = 0; i < inPlace.size(); ++i)
        ASSERT_EQ(Bits(inPlace[i]), Bits(first[i])) << m.name << " in place, element " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoftmaxShapeTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// LogSoftmaxJob writes the rows that start 8 MiB or more into an output
// apart from its input with streaming stores, in whole cache lines. Those
// rows give the bits of the same rows in place (ordinary stores) under every
// split, for both jobs, and stay within the reference bounds. Rows of 1003
// floats start at every offset within 64 bytes and end in a scalar tail;
// 2200 of them reach past the mark at row 2090.
TEST(SoftmaxJobs, RowsFarIntoALargeOutputKeepTheirBits) {
  const View v{2200, 1003, 1};
  const std::vector<float> x = jktest::RandomFloats(v.size(), 77, -12.0f, 12.0f);
  for (const MemberCase& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    jktest::Guarded inPlace(v.size());
    std::copy(x.begin(), x.end(), inPlace.data());
    RunJob(m, inPlace.data(), inPlace.data(), v, jktest::Split(1, 0));
    ASSERT_TRUE(Matches(Reference(m.result, x, v), inPlace)) << m.name;
    for (int workers : jktest::WorkerCounts()) {
      for (const jkhost::RunOptions& o : {jktest::Split(workers, 0), jktest::Split(workers, 37, true, 11u + workers)}) {
        jktest::Guarded y(v.size());
        RunJob(m, x.data(), y.data(), v, o);
        ASSERT_TRUE(y.GuardsIntact()) << m.name;
        for (size_t i = 0; i < y.size(); ++i)
          ASSERT_EQ(Bits(y[i]), Bits(inPlace[i])) << m.name << " element " << i << ", workers " << workers;
      }
    }
  }
}

// A 37-element row (one block of 32 on four accumulators, then a scalar
// tail of 5) sums to 1.
TEST(SoftmaxJobs, LaneRowSumsToOne) {
  JK_REQUIRE_JOB(JobId::SoftmaxJob);
  const std::vector<float> x = jktest::RandomFloats(37, 41, -4.0f, 4.0f);
  jktest::Guarded y(37);
  RunJob(kMembers[0], x.data(), y.data(), View{1, 37, 1}, jktest::Split(1, 1));
  double s = 0;
  for (size_t k = 0; k < 37; ++k) s += y[k];
  EXPECT_NEAR(s, 1.0, 8 * 0x1p-24);
}

// An output that starts 4 to 124 bytes after its input runs the row scalar
// and sequential: the result is the sequential definition applied with that
// very aliasing. From 128 bytes on the lane path may run; in place it does.
TEST(SoftmaxJobs, PartialOverlapRunsSequentially) {
  const int32_t n = 45;
  for (const MemberCase& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    for (int32_t shift : {1, 7, 31}) {
      const std::vector<float> x = jktest::RandomFloats(n + shift, 50 + shift, -5.0f, 5.0f);
      std::vector<float> expected = x;
      SequentialRow(m.result, expected.data(), expected.data() + shift, n, 1);
      jktest::Guarded buffer(n + shift);
      std::copy(x.begin(), x.end(), buffer.data());
      RunJob(m, buffer.data(), buffer.data() + shift, View{1, n, 1}, jktest::Split(1, 1));
      ASSERT_TRUE(buffer.GuardsIntact());
      for (int32_t i = 0; i < n + shift; ++i)
        ASSERT_EQ(Bits(buffer[i]), Bits(expected[i])) << m.name << " shift " << shift << ", element " << i;
    }
  }
}

// A record with a length below 1 describes no row: every batch does
// nothing (nothing read, nothing written), as in the reductions over the
// same view, instead of dividing by zero.
TEST(SoftmaxJobs, LengthsBelowOneDoNothing) {
  const std::pair<int32_t, int32_t> lengths[] = {{0, 4}, {-3, 1}, {4, 0}, {4, -2}};
  for (const MemberCase& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    for (auto [length, inner] : lengths) {
      jktest::Guarded y(16, 9.0f);
      JkSoftmaxRecord record{nullptr, y.data(), length, inner};
      jktest::HostWith(2).Run(m.job, record, 16, jktest::Split(2, 3));
      ASSERT_TRUE(y.GuardsIntact());
      for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], 9.0f) << m.name;
    }
  }
}

// ---- operators ---------------------------------------------------------------------

jkhost::Host& OpHost() { return jktest::HostWith(2); }

// The double softmax of x over [outer, length, inner].
std::vector<double> ReferenceOp(bool log, const std::vector<float>& x, int64_t outer, int64_t length, int64_t inner) {
  std::vector<double> y(x.size());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < inner; ++i) {
      auto at = [&](int64_t k) { return (o * length + k) * inner + i; };
      double m = -INFINITY, s = 0;
      for (int64_t k = 0; k < length; ++k) m = std::max(m, double(x[at(k)]));
      for (int64_t k = 0; k < length; ++k) s += std::exp(x[at(k)] - m);
      for (int64_t k = 0; k < length; ++k)
        y[at(k)] = log ? x[at(k)] - m - std::log(s) : std::exp(x[at(k)] - m) / s;
    }
  return y;
}

TEST(SoftmaxOps, SingleAxisAndFlattenedSemantics) {
  JK_REQUIRE_JOB(JobId::SoftmaxJob);
  JK_REQUIRE_JOB(JobId::LogSoftmaxJob);
  const jkhost::Shape shape = {2, 3, 4, 5};
  const std::vector<float> x = jktest::RandomFloats(120, 9, -3.0f, 3.0f);
  const Tensor t = Tensor::F32(shape, x);
  struct Case {
    int64_t axis;
    jkhost::SoftmaxAxes axes;
    int64_t outer, length, inner;
  };
  const Case cases[] = {
      {-1, jkhost::SoftmaxAxes::Single, 24, 5, 1},     {1, jkhost::SoftmaxAxes::Single, 2, 3, 20},
      {0, jkhost::SoftmaxAxes::Single, 1, 2, 60},      {-3, jkhost::SoftmaxAxes::Single, 2, 3, 20},
      {1, jkhost::SoftmaxAxes::Flatten, 2, 60, 1},     {2, jkhost::SoftmaxAxes::Flatten, 6, 20, 1},
      {0, jkhost::SoftmaxAxes::Flatten, 1, 120, 1},    {-1, jkhost::SoftmaxAxes::Flatten, 24, 5, 1},
      {4, jkhost::SoftmaxAxes::Flatten, 120, 1, 1},
  };
  for (const Case& c : cases) {
    for (bool log : {false, true}) {
      const Tensor y = log ? jkhost::LogSoftmax(OpHost(), t, c.axis, c.axes) : jkhost::Softmax(OpHost(), t, c.axis, c.axes);
      ASSERT_EQ(y.shape(), shape);
      const std::vector<double> ref = ReferenceOp(log, x, c.outer, c.length, c.inner);
      for (size_t i = 0; i < ref.size(); ++i)
        ASSERT_NEAR(y.data<float>()[i], ref[i], 1e-6 + 1e-6 * std::fabs(ref[i]))
            << (log ? "LogSoftmax" : "Softmax") << " axis " << c.axis << " element " << i;
    }
  }
}

// The lane path exponentiates x - m, never above 0 (or NaN), with the
// exponential's non-positive form, alone and in groups of vectors (whose
// shorter scaling serves groups with every lane in [-86, 0]). Both give
// ExpF32's bits on every such argument: every 127th non-positive bit pattern
// (all exponents, both ends of the subnormal, underflow and cut-off ranges),
// every pattern within 1 of -86, the ends themselves and NaNs of both signs.
// Each vector is grouped with the one before it and with the one 4 groups
// back, so that groups mix neighbouring values, far ones, both sides of -86
// and NaN with ordinary lanes.
TEST(SoftmaxJobs, NonPositiveExponentialGivesTheExponentialsBits) {
  std::vector<std::array<uint32_t, 8>> history;
  auto check = [&](const std::array<uint32_t, 8>& bits) {
    alignas(32) float x[8], a[8], b[8];
    for (int l = 0; l < 8; ++l) std::memcpy(&x[l], &bits[l], 4);
    const __m256 v = _mm256_load_ps(x);
    _mm256_store_ps(a, jk::math::ExpF32(v));
    _mm256_store_ps(b, jk::math::ExpF32NonPositive(v));
    for (int l = 0; l < 8; ++l) ASSERT_EQ(Bits(a[l]), Bits(b[l])) << std::hex << bits[l];
    history.push_back(bits);
    for (size_t back : {size_t{2}, size_t{5}}) {
      if (history.size() < back) continue;
      alignas(32) float w[8], ref[8];
      const std::array<uint32_t, 8>& other = history[history.size() - back];
      for (int l = 0; l < 8; ++l) std::memcpy(&w[l], &other[l], 4);
      _mm256_store_ps(ref, jk::math::ExpF32(_mm256_load_ps(w)));
      const __m256 pair[2] = {v, _mm256_load_ps(w)};
      const __m256 four[4] = {_mm256_load_ps(w), v, v, _mm256_load_ps(w)};
      __m256 pairOut[2], fourOut[4];
      jk::math::ExpF32NonPositive(pair, pairOut);
      jk::math::ExpF32NonPositive(four, fourOut);
      alignas(32) float got[6][8];
      _mm256_store_ps(got[0], pairOut[0]);
      _mm256_store_ps(got[1], fourOut[1]);
      _mm256_store_ps(got[2], fourOut[2]);
      _mm256_store_ps(got[3], pairOut[1]);
      _mm256_store_ps(got[4], fourOut[0]);
      _mm256_store_ps(got[5], fourOut[3]);
      for (int l = 0; l < 8; ++l) {
        for (int j = 0; j < 3; ++j) ASSERT_EQ(Bits(got[j][l]), Bits(a[l])) << std::hex << bits[l];
        for (int j = 3; j < 6; ++j) ASSERT_EQ(Bits(got[j][l]), Bits(ref[l])) << std::hex << other[l];
      }
    }
    if (history.size() > 8) history.erase(history.begin());
  };
  std::array<uint32_t, 8> lanes;
  int filled = 0;
  auto add = [&](uint32_t u) {
    lanes[filled++] = u;
    if (filled == 8) check(lanes), filled = 0;
  };
  for (uint64_t u = 0x80000000u; u <= 0xff800000u; u += 127) add(static_cast<uint32_t>(u));
  uint32_t from, to;
  const float low = -87.0f, high = -85.0f;
  std::memcpy(&from, &high, 4);
  std::memcpy(&to, &low, 4);
  for (uint32_t u = from; u <= to; ++u) add(u);
  for (uint32_t u : {0x00000000u, 0x80000000u, 0x80000001u, 0xff7fffffu, 0xff800000u, 0x7fc00000u, 0xffc00000u,
                     0xff800001u})
    add(u);
}

TEST(SoftmaxOps, RefusesWhatTheJobsCannotTake) {
  const Tensor x = Tensor::F32({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_THROW(jkhost::Softmax(OpHost(), x, 2), jkhost::ShapeError);
  EXPECT_THROW(jkhost::Softmax(OpHost(), x, -3), jkhost::ShapeError);
  EXPECT_THROW(jkhost::LogSoftmax(OpHost(), x, 3, jkhost::SoftmaxAxes::Flatten), jkhost::ShapeError);
  EXPECT_THROW(jkhost::Softmax(OpHost(), Tensor::F32({}, {1.0f}), 0), jkhost::ShapeError);
  EXPECT_THROW(jkhost::Softmax(OpHost(), Tensor(jkhost::DType::I32, {2, 2}), -1), jkhost::UnsupportedError);
  // No element: an empty result of the same shape, no job run.
  const Tensor empty = jkhost::Softmax(OpHost(), Tensor(jkhost::DType::F32, {3, 0, 2}), 1);
  EXPECT_EQ(empty.shape(), (jkhost::Shape{3, 0, 2}));
}

}  // namespace
