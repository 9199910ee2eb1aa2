// The normalization jobs through the exported entries (and LRN's batch
// function directly, for batches that start where a test chooses), and the
// operators built on them.
//
// Every job's arithmetic is fixed per element (one fused or rounded step
// each, in a fixed order), so the jobs are compared bit for bit with their
// formulas evaluated with the library's scalar RsqrtF32 and PowF32. Each
// family member is also held once to a double reference of the operation it
// stands for, so that a formula wrong in the same way in both places fails:
//   BatchNormalization, ScaleBias, layer and RMS passes:
//     |y - ref| <= 2^-19 * (|ref| + |terms|)  (RsqrtF32 within 2^-21, a few roundings)
//   LRN (running sums): |y - ref| <= |ref| * (beta * 8 C 2^-24 * S_all / base + 2^-21)
#include <immintrin.h>

#include <csetjmp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "jkhost/ops/normalization.h"
#include "jobkernels/records/normalization.h"
#include "jobkernels/records/reduce.h"
#include "kernels/normalization/normalization.h"
#include "math/math.h"
#include "runtime/host_table.h"
#include "raised_by.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jkhost::Tensor;
using jktest::Bits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The members of the family, from its list.
struct MemberName {
  JobId job;
  const char* name;
};
const MemberName kMembers[] = {
#define JK_NORMALIZATION_MEMBER_NAME(job, record, unit) {JobId::job, #job},
    JK_NORMALIZATION_MEMBERS(JK_NORMALIZATION_MEMBER_NAME)
#undef JK_NORMALIZATION_MEMBER_NAME
};

template <class Record>
void RunJob(Record& record, int64_t count, const jkhost::RunOptions& options) {
  jktest::HostWith(options.workers).Run(jk::normalization::Member<Record>::kJob, record, static_cast<int32_t>(count),
                                        options);
}

// Fixed batches (starting inside channels and rows), random batches, and a
// batch per index, under every worker count.
std::vector<jkhost::RunOptions> Splits() {
  std::vector<jkhost::RunOptions> s;
  for (int w : jktest::WorkerCounts()) {
    s.push_back(jktest::Split(w, 5));
    s.push_back(jktest::Split(w, 11, true, 3u + w));
  }
  s.push_back(jktest::Split(2, 1));
  return s;
}

::testing::AssertionResult SameBits(const std::vector<float>& want, const jktest::Guarded& y, size_t count) {
  if (!y.GuardsIntact()) return y.GuardsIntact();
  for (size_t i = 0; i < count; ++i)
    if (Bits(y[i]) != Bits(want[i]))
      return ::testing::AssertionFailure() << "element " << i << ": got " << y[i] << " (0x" << std::hex << Bits(y[i])
                                           << "), expected " << want[i] << " (0x" << Bits(want[i]) << ")" << std::dec;
  return ::testing::AssertionSuccess();
}

// Runs a job over `count` indices under every split, out of place and in
// place (where allowed), and checks the bits.
template <class Record, class Point>
void CheckSplits(Record record, const std::vector<float>& x, const std::vector<float>& want, int64_t count,
                 Point setPointers, bool inPlace) {
  for (const jkhost::RunOptions& o : Splits()) {
    jktest::Guarded y(x.size(), -7.0f);
    setPointers(record, x.data(), y.data());
    RunJob(record, count, o);
    ASSERT_TRUE(SameBits(want, y, x.size())) << "workers " << o.workers << ", batch " << o.batchSize;
    if (!inPlace) continue;
    jktest::Guarded z(x.size());
    std::copy(x.begin(), x.end(), z.data());
    setPointers(record, z.data(), z.data());
    RunJob(record, count, o);
    ASSERT_TRUE(SameBits(want, z, x.size())) << "in place, workers " << o.workers;
  }
}

// ---- BatchNormalizationJob and ScaleBiasJob ----------------------------------------

struct ChannelShape {
  int32_t batch, channels, inner;
  int32_t size() const { return batch * channels * inner; }
};
const ChannelShape kChannelShapes[] = {{2, 3, 1}, {2, 5, 7}, {3, 4, 40}, {1, 3, 67}, {2, 2, 33}, {3, 1, 9}};

struct ChannelData {
  std::vector<float> x, scale, bias, mean, variance;
};

// Random data; channel 1's variance is -epsilon (sum 0) and channel 2's
// makes the sum negative: those channels are NaN in BatchNormalizationJob.
ChannelData MakeChannelData(const ChannelShape& s, float epsilon, uint32_t seed) {
  ChannelData d;
  d.x = jktest::RandomFloats(s.size(), seed, -4.0f, 4.0f);
  d.scale = jktest::RandomFloats(s.channels, seed + 1, -2.0f, 2.0f);
  d.bias = jktest::RandomFloats(s.channels, seed + 2, -1.0f, 1.0f);
  d.mean = jktest::RandomFloats(s.channels, seed + 3, -1.0f, 1.0f);
  d.variance = jktest::RandomFloats(s.channels, seed + 4, 0.05f, 3.0f);
  if (s.channels > 1) d.variance[1] = -epsilon;
  if (s.channels > 2) d.variance[2] = -2.0f * epsilon;
  return d;
}

TEST(NormalizationJobs, BatchNormalizationPerChannelRuns) {
  JK_REQUIRE_JOB(JobId::BatchNormalizationJob);
  const float epsilon = 0.01f;
  for (const ChannelShape& s : kChannelShapes) {
    const ChannelData d = MakeChannelData(s, epsilon, 10 + s.inner);
    std::vector<float> want(d.x.size());
    for (int32_t i = 0; i < s.size(); ++i) {
      const int32_t c = (i / s.inner) % s.channels;
      const float invStd = jk::math::RsqrtF32(d.variance[c] + epsilon);
      want[i] = std::fma(d.x[i] - d.mean[c], d.scale[c] * invStd, d.bias[c]);
      if (c == 1 || c == 2) {
        EXPECT_TRUE(std::isnan(want[i]));
        continue;
      }
      const double ref = (double(d.x[i]) - d.mean[c]) * d.scale[c] / std::sqrt(double(d.variance[c]) + epsilon) + d.bias[c];
      const double terms = std::fabs((double(d.x[i]) - d.mean[c]) * d.scale[c] / std::sqrt(double(d.variance[c]) + epsilon));
      ASSERT_NEAR(want[i], ref, 0x1p-19 * (std::fabs(ref) + terms + std::fabs(d.bias[c])));
    }
    JkBatchNormalizationRecord r{epsilon, s.channels, s.inner, 0, nullptr, d.scale.data(), d.bias.data(),
                                 d.mean.data(), d.variance.data(), nullptr};
    CheckSplits(r, d.x, want, s.size(),
                [](JkBatchNormalizationRecord& r, const float* x, float* y) { r.input = x, r.output = y; }, true);
  }
}

TEST(NormalizationJobs, ScaleBiasPerChannelRunsAcrossBatchItems) {
  JK_REQUIRE_JOB(JobId::ScaleBiasJob);
  for (const ChannelShape& s : kChannelShapes) {
    const ChannelData d = MakeChannelData(s, 0.0f, 30 + s.inner);
    std::vector<float> want(d.x.size());
    for (int32_t i = 0; i < s.size(); ++i) {
      const int32_t c = (i / s.inner) % s.channels;
      want[i] = std::fma(d.x[i], d.scale[c], d.bias[c]);
    }
    JkScaleBiasRecord r{s.channels, s.inner, nullptr, d.scale.data(), d.bias.data(), nullptr};
    CheckSplits(r, d.x, want, s.size(), [](JkScaleBiasRecord& r, const float* x, float* y) { r.input = x, r.output = y; },
                true);
  }
}

// ---- LayerNormalizationJob and RMSNormalizationJob ----------------------------------

const int32_t kRowLengths[] = {1, 3, 4, 5, 8, 12, 31, 32, 33, 70};
constexpr int32_t kRows = 6;

struct RowData {
  std::vector<float> x, scale, bias, pairs, single;
};

// Row 2's variance (and statistic) plus epsilon is 0, row 4's negative.
RowData MakeRowData(int32_t n, float epsilon, uint32_t seed) {
  RowData d;
  d.x = jktest::RandomFloats(static_cast<size_t>(kRows) * n, seed, -3.0f, 3.0f);
  d.scale = jktest::RandomFloats(n, seed + 1, -2.0f, 2.0f);
  d.bias = jktest::RandomFloats(n, seed + 2, -1.0f, 1.0f);
  const std::vector<float> s = jktest::RandomFloats(kRows, seed + 3, 0.1f, 4.0f);
  const std::vector<float> mu = jktest::RandomFloats(kRows, seed + 4, -1.0f, 1.0f);
  for (int32_t r = 0; r < kRows; ++r) {
    const float v = r == 2 ? -epsilon : r == 4 ? -1.0f : s[r];
    d.pairs.push_back(mu[r]);
    d.pairs.push_back(v);
    d.single.push_back(v);
  }
  return d;
}

TEST(NormalizationJobs, LayerRowsInChunksOf32) {
  JK_REQUIRE_JOB(JobId::LayerNormalizationJob);
  const float epsilon = 1e-3f;
  for (int32_t n : kRowLengths) {
    const RowData d = MakeRowData(n, epsilon, 50 + n);
    std::vector<float> want(d.x.size());
    for (int32_t r = 0; r < kRows; ++r) {
      const float mean = d.pairs[2 * r], invStd = jk::math::RsqrtF32(d.pairs[2 * r + 1] + epsilon);
      for (int32_t m = 0; m < n; ++m) {
        const float x = d.x[r * n + m];
        want[r * n + m] = std::fma((x - mean) * d.scale[m], invStd, d.bias[m]);
        if (r == 2 || r == 4) continue;
        const double ref = (double(x) - mean) * d.scale[m] / std::sqrt(double(d.pairs[2 * r + 1]) + epsilon) + d.bias[m];
        ASSERT_NEAR(want[r * n + m], ref, 0x1p-19 * (std::fabs(ref) + 4.0));
      }
    }
    JkLayerNormalizationRecord rec{epsilon, n, 0, nullptr, d.scale.data(), d.bias.data(), d.pairs.data(), nullptr};
    CheckSplits(rec, d.x, want, kRows,
                [](JkLayerNormalizationRecord& r, const float* x, float* y) { r.input = x, r.output = y; }, true);
    for (int32_t m = 0; m < n; ++m) {
      EXPECT_TRUE(std::isnan(want[2 * n + m]));
      EXPECT_TRUE(std::isnan(want[4 * n + m]));
    }
  }
}

TEST(NormalizationJobs, RMSRowsInChunksOf32) {
  JK_REQUIRE_JOB(JobId::RMSNormalizationJob);
  const float epsilon = 1e-3f;
  for (int32_t n : kRowLengths) {
    const RowData d = MakeRowData(n, epsilon, 70 + n);
    std::vector<float> want(d.x.size());
    for (int32_t r = 0; r < kRows; ++r) {
      const float invStd = jk::math::RsqrtF32(d.single[r] + epsilon);
      for (int32_t m = 0; m < n; ++m) {
        const float x = d.x[r * n + m];
        want[r * n + m] = (x * d.scale[m]) * invStd;
        if (r == 2 || r == 4) continue;
        const double ref = double(x) * d.scale[m] / std::sqrt(double(d.single[r]) + epsilon);
        ASSERT_NEAR(want[r * n + m], ref, 0x1p-19 * std::fabs(ref) + 1e-30);
      }
    }
    JkRMSNormalizationRecord rec{epsilon, n, 0, nullptr, d.scale.data(), d.single.data(), nullptr};
    CheckSplits(rec, d.x, want, kRows,
                [](JkRMSNormalizationRecord& r, const float* x, float* y) { r.input = x, r.output = y; }, true);
  }
}

// Rows that start 8 MiB or more into an output other than the input are
// written with streaming stores in whole cache lines: they give the
// formula's bits, as the rows before them and as in place, under every
// split. Rows of 4099 floats start at every offset within 64 bytes and end in
// a partial chunk; 540 of them reach past the mark at row 511.
TEST(NormalizationJobs, RowsFarIntoALargeOutputKeepTheirBits) {
  JK_REQUIRE_JOB(JobId::LayerNormalizationJob);
  JK_REQUIRE_JOB(JobId::RMSNormalizationJob);
  const float epsilon = 1e-3f;
  const int32_t n = 4099, rows = 540;
  const std::vector<float> x = jktest::RandomFloats(static_cast<size_t>(rows) * n, 91, -3.0f, 3.0f);
  const std::vector<float> scale = jktest::RandomFloats(n, 92, -2.0f, 2.0f), bias = jktest::RandomFloats(n, 93, -1.0f, 1.0f);
  const std::vector<float> variance = jktest::RandomFloats(rows, 94, 0.1f, 4.0f), mean = jktest::RandomFloats(rows, 95, -1.0f, 1.0f);
  std::vector<float> pairs;
  for (int32_t r = 0; r < rows; ++r) pairs.push_back(mean[r]), pairs.push_back(variance[r]);
  std::vector<float> layer(x.size()), rms(x.size());
  for (int32_t r = 0; r < rows; ++r) {
    const float invStd = jk::math::RsqrtF32(variance[r] + epsilon);
    for (int32_t m = 0; m < n; ++m) {
      const size_t i = static_cast<size_t>(r) * n + m;
      layer[i] = std::fma((x[i] - mean[r]) * scale[m], invStd, bias[m]);
      rms[i] = (x[i] * scale[m]) * invStd;
    }
  }
  JkLayerNormalizationRecord layerRecord{epsilon, n, 0, nullptr, scale.data(), bias.data(), pairs.data(), nullptr};
  CheckSplits(layerRecord, x, layer, rows,
              [](JkLayerNormalizationRecord& r, const float* in, float* out) { r.input = in, r.output = out; }, true);
  JkRMSNormalizationRecord rmsRecord{epsilon, n, 0, nullptr, scale.data(), variance.data(), nullptr};
  CheckSplits(rmsRecord, x, rms, rows,
              [](JkRMSNormalizationRecord& r, const float* in, float* out) { r.input = in, r.output = out; }, true);
}

// rowLength 0 (or below) reads and writes nothing, whatever the pointers.
TEST(NormalizationJobs, EmptyRowsTouchNothing) {
  JK_REQUIRE_JOB(JobId::LayerNormalizationJob);
  JK_REQUIRE_JOB(JobId::RMSNormalizationJob);
  for (int32_t n : {0, -5}) {
    JkLayerNormalizationRecord layer{1e-5f, n, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    JkRMSNormalizationRecord rms{1e-5f, n, 0, nullptr, nullptr, nullptr, nullptr};
    EXPECT_NO_THROW(RunJob(layer, 9, jktest::Split(2, 2)));
    EXPECT_NO_THROW(RunJob(rms, 9, jktest::Split(2, 2)));
  }
}

using jktest::Raised;
using jktest::RaisedBy;

// A null output raises "destination", through the entry and from a batch
// that starts at a later row, where output + offset would not be null: that
// batch stops instead of writing near address 0.
TEST(NormalizationJobs, NullOutputRaisesDestination) {
  JK_REQUIRE_JOB(JobId::LayerNormalizationJob);
  JK_REQUIRE_JOB(JobId::RMSNormalizationJob);
  const std::vector<float> x(40 * 8, 1.0f), scale(40, 1.0f), bias(40, 0.0f), pairs(16, 1.0f);
  JkLayerNormalizationRecord layer{0.0f, 40, 0, x.data(), scale.data(), bias.data(), pairs.data(), nullptr};
  JkRMSNormalizationRecord rms{0.0f, 40, 0, x.data(), scale.data(), pairs.data(), nullptr};
  for (int kind = 0; kind < 2; ++kind) {
    try {
      if (kind == 0) RunJob(layer, 8, jktest::Split(1, 8));
      else RunJob(rms, 8, jktest::Split(1, 8));
      ADD_FAILURE() << "no error from the entry";
    } catch (const jkhost::KernelError& e) {
      EXPECT_EQ(e.typeName(), "System.ArgumentNullException");
      EXPECT_EQ(e.message(), "destination");
    }
    for (int32_t first : {1, 3}) {
      const std::optional<Raised> raised = RaisedBy([&] {
        if (kind == 0) jk::normalization::LayerNormalizationJobBatch(&layer, first, 8);
        else jk::normalization::RMSNormalizationJobBatch(&rms, first, 8);
      });
      ASSERT_TRUE(raised.has_value()) << "batch from row " << first;
      EXPECT_EQ(raised->typeName, "System.ArgumentNullException");
      EXPECT_EQ(raised->message, "destination");
    }
  }
}

// ---- LRNJob --------------------------------------------------------------------------

struct LRNCase {
  const char* name;
  int32_t batch, channels, inner, before, after;
  float bias, beta, alpha;
  int32_t size() const { return batch * channels * inner; }
};
void PrintTo(const LRNCase& c, std::ostream* out) { *out << c.name; }

// Windows at both borders and beyond the channels, windows of size 1,
// exponent 0; positions in groups of 8 and fewer.
const LRNCase kLRNCases[] = {
    {"size5_c5", 2, 5, 3, 2, 2, 1.0f, 0.75f, 1e-2f},
    {"size4_c7", 1, 7, 17, 1, 2, 2.0f, 0.75f, 0.5f},
    {"size1", 2, 4, 16, 0, 0, 1.0f, 0.5f, 1.0f},
    {"window_beyond_channels", 1, 3, 9, 5, 5, 1.0f, 1.5f, 0.3f},
    {"size5_lanes", 2, 16, 24, 2, 2, 1.0f, 0.75f, 1e-1f},
    {"size5_ragged_positions", 2, 6, 13, 3, 1, 0.5f, 0.75f, 2.0f},
    {"one_channel", 3, 1, 11, 2, 2, 1.0f, 0.75f, 1.0f},
    {"beta0", 1, 5, 10, 1, 1, 0.0f, 0.0f, 1.0f},
};

JkLRNRecord MakeLRNRecord(const LRNCase& c, const float* x, float* y) {
  return JkLRNRecord{c.channels, c.inner, c.channels * c.inner, c.before, c.after, c.bias, c.beta,
                     c.alpha / static_cast<float>(c.before + c.after + 1), x, y};
}

// The job's definition for work indices [begin, end) of one batch: runs of
// channels at one position, each with its own fresh window sum.
void LRNBatchReference(const JkLRNRecord& r, const float* x, float* y, int32_t begin, int32_t end) {
  const int32_t C = r.channels;
  const float negBeta = -r.beta;
  for (int32_t a = begin; a < end;) {
    const int32_t c0 = a % C, s = (a / C) % r.innerLength, n = a / (C * r.innerLength);
    const int32_t count = std::min(C - c0, end - a);
    auto X = [&](int64_t c) { return x[static_cast<size_t>(n) * r.batchStride + c * r.innerLength + s]; };
    float S = 0.0f;
    for (int64_t k = std::max<int64_t>(0, c0 - r.windowBefore); k <= std::min<int64_t>(C - 1, c0 + r.windowAfter); ++k)
      S = std::fma(X(k), X(k), S);
    for (int32_t c = c0; c < c0 + count; ++c) {
      y[static_cast<size_t>(n) * r.batchStride + static_cast<size_t>(c) * r.innerLength + s] =
          X(c) * jk::math::PowF32(std::fma(r.squareSumScale, S, r.bias), negBeta);
      const int64_t e = c + 1 + static_cast<int64_t>(r.windowAfter), l = c - static_cast<int64_t>(r.windowBefore);
      const bool enters = e <= C - 1, leaves = l >= 0;
      if (enters && leaves) S = S + std::fma(X(e), X(e), -(X(l) * X(l)));
      else if (enters) S = std::fma(X(e), X(e), S);
      else if (leaves) S = std::fma(-X(l), X(l), S);
    }
    a += count;
  }
}

class LRNJobTest : public ::testing::TestWithParam<LRNCase> {};

// Batches cut at chosen indices, run through the batch function directly:
// bit for bit the definition with those cuts, which includes batches that
// start at channel 3 of a position and groups of 8 positions in lanes.
TEST_P(LRNJobTest, BatchesCutAnywhereMatchTheDefinition) {
  const LRNCase& c = GetParam();
  const std::vector<float> x = jktest::RandomFloats(c.size(), 90 + c.inner, -2.0f, 2.0f);
  std::mt19937 rng(c.size());
  for (int split = 0; split < 4; ++split) {
    std::vector<int32_t> cuts = {0, c.size()};
    if (split == 1 && c.size() > 3) cuts.push_back(3);
    if (split == 2) cuts.push_back(c.channels * 8 + std::min(3, c.channels - 1));
    if (split == 3)
      for (int k = 0; k < 6; ++k) cuts.push_back(static_cast<int32_t>(rng() % c.size()));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    if (cuts.back() > c.size()) cuts.back() = c.size();
    std::vector<float> want(x.size(), 0.0f);
    jktest::Guarded y(x.size(), 0.0f);
    JkLRNRecord r = MakeLRNRecord(c, x.data(), y.data());
    for (size_t b = 0; b + 1 < cuts.size(); ++b) {
      if (cuts[b] >= cuts[b + 1]) continue;
      LRNBatchReference(r, x.data(), want.data(), cuts[b], cuts[b + 1]);
      jk::normalization::LRNJobBatch(&r, cuts[b], cuts[b + 1]);
    }
    ASSERT_TRUE(SameBits(want, y, x.size())) << "split " << split;
  }
}

// Through the entry under every split: within the bound of the double
// reference (the running sum's roundings depend on where batches start).
TEST_P(LRNJobTest, MatchesDoubleReferenceUnderEverySplit) {
  JK_REQUIRE_JOB(JobId::LRNJob);
  const LRNCase& c = GetParam();
  const std::vector<float> x = jktest::RandomFloats(c.size(), 120 + c.channels, -2.0f, 2.0f);
  JkLRNRecord r = MakeLRNRecord(c, x.data(), nullptr);
  std::vector<double> ref(x.size()), bound(x.size());
  for (int32_t n = 0; n < c.batch; ++n)
    for (int32_t s = 0; s < c.inner; ++s) {
      double all = 0;
      for (int32_t k = 0; k < c.channels; ++k) all += double(x[(n * c.channels + k) * c.inner + s]) * x[(n * c.channels + k) * c.inner + s];
      for (int32_t ch = 0; ch < c.channels; ++ch) {
        double sum = 0;
        for (int32_t k = std::max(0, ch - c.before); k <= std::min(c.channels - 1, ch + c.after); ++k) {
          const double v = x[(n * c.channels + k) * c.inner + s];
          sum += v * v;
        }
        const size_t at = (static_cast<size_t>(n) * c.channels + ch) * c.inner + s;
        const double base = double(r.bias) + double(r.squareSumScale) * sum;
        ref[at] = x[at] * std::pow(base, -double(r.beta));
        bound[at] = std::fabs(ref[at]) * (double(r.beta) * 8 * c.channels * 0x1p-24 * r.squareSumScale * all / base + 0x1p-21);
      }
    }
  for (const jkhost::RunOptions& o : Splits()) {
    jktest::Guarded y(x.size());
    r.output = y.data();
    RunJob(r, c.size(), o);
    ASSERT_TRUE(y.GuardsIntact());
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_NEAR(y[i], ref[i], bound[i]) << "element " << i << ", workers " << o.workers << ", batch " << o.batchSize;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LRNJobTest, ::testing::ValuesIn(kLRNCases),
                         [](const auto& info) { return std::string(info.param.name); });

// beta = 0: the factor is PowF32(base, -0) = 1 and y = x, even where the
// base is 0 (bias 0, x = 0) or negative.
TEST(NormalizationJobs, LRNExponentZeroCopies) {
  JK_REQUIRE_JOB(JobId::LRNJob);
  std::vector<float> x = jktest::RandomFloats(4 * 16, 5, -3.0f, 3.0f);
  for (int s = 0; s < 16; s += 3) x[s] = x[16 + s] = 0.0f;
  for (float bias : {0.0f, -5.0f}) {
    jktest::Guarded y(x.size());
    JkLRNRecord r{4, 16, 64, 1, 1, bias, 0.0f, 1.0f, x.data(), y.data()};
    RunJob(r, x.size(), jktest::Split(2, 7));
    ASSERT_TRUE(SameBits(x, y, x.size())) << "bias " << bias;
  }
  // With beta > 0 a zero base gives +inf and 0 * inf = NaN.
  const std::vector<float> zeros(8 * 4, 0.0f);
  jktest::Guarded y(zeros.size());
  JkLRNRecord r{4, 8, 32, 1, 1, 0.0f, 0.75f, 1.0f, zeros.data(), y.data()};
  RunJob(r, zeros.size(), jktest::Split(1, 32));
  for (size_t i = 0; i < zeros.size(); ++i) EXPECT_TRUE(std::isnan(y[i])) << i;
}

// Work index a = 1 with 4 channels is (n 0, c 1, s 0): offset innerLength.
TEST(NormalizationJobs, LRNWorkOrderIsChannelFastest) {
  JK_REQUIRE_JOB(JobId::LRNJob);
  const std::vector<float> x = jktest::RandomFloats(4 * 10, 8, 1.0f, 2.0f);
  jktest::Guarded y(x.size(), kNaN);
  JkLRNRecord r{4, 10, 40, 0, 0, 1.0f, 1.0f, 1.0f, x.data(), y.data()};
  RunJob(r, 2, jktest::Split(1, 2));
  ASSERT_TRUE(y.GuardsIntact());
  for (size_t i = 0; i < x.size(); ++i) {
    if (i == 0 || i == 10) EXPECT_EQ(Bits(y[i]), Bits(x[i] * jk::math::PowF32(std::fma(1.0f, x[i] * x[i], 1.0f), -1.0f)));
    else EXPECT_TRUE(std::isnan(y[i])) << "element " << i << " written";
  }
}

// Every member of the list is exported by this build.
TEST(NormalizationJobs, EveryMemberIsBuilt) {
  for (const MemberName& m : kMembers) EXPECT_TRUE(jktest::JobBuilt(m.job)) << m.name;
}

// ---- the power for one exponent (LRN's factor) ------------------------------------

// PowF32WithExponent gives PowF32's bits in its scalar, 4-lane and 8-lane
// forms, for exponents of every kind (the LRN default -0.75, integers odd
// and even, beyond 2^24, zeros, infinities, NaN, subnormal) and bases that
// are special (zeros, ones, infinities, NaN, subnormals, negatives) or swept
// over every 16411th bit pattern, so that lanes of one vector mix the skipped
// and the full selects.
TEST(NormalizationJobs, PowerForOneExponentGivesPowF32Bits) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float exponents[] = {-0.75f, 0.75f, -0.5f, 2.0f, 3.0f, -3.0f, 0.0f, -0.0f, nan, inf, -inf, 1.0f, -1.0f,
                             0x1p24f, 0x1p24f + 2.0f, 16777215.0f, 1.0f / 3.0f, -1e-30f, 1e30f, 1e-45f, -2e-3f};
  std::vector<float> bases = {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, nan, -nan, 1e-45f, -1e-45f, 1e-39f,
                              3.4028235e38f, -3.4028235e38f, 0.5f, -8.0f, 2.0f, 10.0f, 1.0000001f, 0.99999994f};
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 16411) {
    bases.push_back(jktest::FromBits(static_cast<uint32_t>(u)));
  }
  while (bases.size() % 8) bases.push_back(1.5f);
  for (float y : exponents) {
    const jk::math::PowF32WithExponent power(y);
    for (size_t i = 0; i < bases.size(); i += 8) {
      alignas(32) float in[8], want[8], got8[8], got4[8];
      for (int l = 0; l < 8; ++l) in[l] = bases[i + l];
      for (int h = 0; h < 2; ++h) {
        _mm_store_ps(want + 4 * h, jk::math::PowF32(_mm_load_ps(in + 4 * h), _mm_set1_ps(y)));
        _mm_store_ps(got4 + 4 * h, power(_mm_load_ps(in + 4 * h)));
      }
      _mm256_store_ps(got8, power(_mm256_load_ps(in)));
      // Several groups at once: the same bits as one at a time (the second
      // group holds the lanes in reverse).
      const __m256 groups[2] = {_mm256_load_ps(in), _mm256_permutevar8x32_ps(_mm256_load_ps(in),
                                                                             _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0))};
      __m256 grouped[2];
      power.Group(groups, grouped);
      alignas(32) float g0[8], g1[8];
      _mm256_store_ps(g0, grouped[0]);
      _mm256_store_ps(g1, grouped[1]);
      for (int l = 0; l < 8; ++l) {
        const float w = jk::math::PowF32(in[l], y);
        if (w != w) {
          ASSERT_TRUE(g0[l] != g0[l] && g1[7 - l] != g1[7 - l]) << in[l] << " ^ " << y << " (groups)";
        } else {
          ASSERT_EQ(Bits(g0[l]), Bits(w)) << in[l] << " ^ " << y << " (groups)";
          ASSERT_EQ(Bits(g1[7 - l]), Bits(w)) << in[l] << " ^ " << y << " (groups)";
        }
      }
      for (int l = 0; l < 8; ++l) {
        const float scalar = power(in[l]);
        ASSERT_EQ(Bits(want[l]), Bits(jk::math::PowF32(in[l], y))) << in[l] << " ^ " << y;
        // NaN results may carry any payload: compare them as NaN.
        if (want[l] != want[l]) {
          ASSERT_TRUE(got8[l] != got8[l] && got4[l] != got4[l] && scalar != scalar) << in[l] << " ^ " << y;
          continue;
        }
        ASSERT_EQ(Bits(got8[l]), Bits(want[l])) << in[l] << " ^ " << y << " (8 lanes)";
        ASSERT_EQ(Bits(got4[l]), Bits(want[l])) << in[l] << " ^ " << y << " (4 lanes)";
        ASSERT_EQ(Bits(scalar), Bits(want[l])) << in[l] << " ^ " << y << " (scalar)";
      }
    }
  }
}

// Every float base for the exponents LRN sees most (-0.75, the default
// beta, and -0.5), in the 8-lane form: the same bits as the 4-lane PowF32,
// NaN as NaN. A few minutes, so it runs only with JK_EXHAUSTIVE set in the
// environment.
TEST(NormalizationJobs, PowerForOneExponentEveryBase) {
  if (!std::getenv("JK_EXHAUSTIVE")) GTEST_SKIP() << "set JK_EXHAUSTIVE to sweep all 2^32 bases";
  for (float y : {-0.75f, -0.5f}) {
    const jk::math::PowF32WithExponent power(y);
    uint64_t mismatches = 0;
    for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 8) {
      alignas(32) uint32_t in[8];
      alignas(32) float got[8], want[8];
      for (int l = 0; l < 8; ++l) in[l] = static_cast<uint32_t>(u + l);
      const __m256 x = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(in)));
      _mm256_store_ps(got, power(x));
      _mm_store_ps(want, jk::math::PowF32(_mm256_castps256_ps128(x), _mm_set1_ps(y)));
      _mm_store_ps(want + 4, jk::math::PowF32(_mm256_extractf128_ps(x, 1), _mm_set1_ps(y)));
      for (int l = 0; l < 8; ++l)
        if (want[l] != want[l] ? got[l] == got[l] : Bits(got[l]) != Bits(want[l])) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u) << "exponent " << y;
  }
}

// ---- operators -------------------------------------------------------------------

jkhost::Host& OpHost() { return jktest::HostWith(2); }

// Mean and variance of a double vector slice.
void Moments(const std::vector<float>& x, size_t first, size_t n, size_t stride, double* mean, double* variance) {
  double s = 0, q = 0;
  for (size_t k = 0; k < n; ++k) s += x[first + k * stride];
  *mean = s / n;
  for (size_t k = 0; k < n; ++k) q += (x[first + k * stride] - *mean) * (x[first + k * stride] - *mean);
  *variance = q / n;
}

TEST(NormalizationOps, BatchNormalizationInferenceAndTrainingRefused) {
  const std::vector<float> x = jktest::RandomFloats(2 * 3 * 10, 1, -2.0f, 2.0f);
  const Tensor t = Tensor::F32({2, 3, 2, 5}, x);
  const Tensor scale = Tensor::F32({3}, {0.5f, -1.0f, 2.0f}), bias = Tensor::F32({3}, {0.0f, 1.0f, -1.0f});
  const Tensor mean = Tensor::F32({3}, {0.1f, -0.2f, 0.3f}), var = Tensor::F32({3}, {1.0f, 0.5f, 2.0f});
  const Tensor y = jkhost::BatchNormalization(OpHost(), t, scale, bias, mean, var, {1e-3f});
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t c = (i / 10) % 3;
    const double ref = (x[i] - mean.data<float>()[c]) * scale.data<float>()[c] / std::sqrt(var.data<float>()[c] + 1e-3) +
                       bias.data<float>()[c];
    ASSERT_NEAR(y.data<float>()[i], ref, 1e-5) << i;
  }
  jkhost::BatchNormalizationAttributes training;
  training.trainingMode = true;
  EXPECT_THROW(jkhost::BatchNormalization(OpHost(), t, scale, bias, mean, var, training), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::BatchNormalization(OpHost(), t, Tensor::F32({2}, {1, 1}), bias, mean, var), jkhost::ShapeError);
}

// With scale 1 and bias 0 the rows come out with mean 0 and variance
// variance / (variance + epsilon); the Mean and InvStdDev outputs are the
// row's statistics.
TEST(NormalizationOps, LayerNormalizationOverTrailingAxes) {
  const std::vector<float> x = jktest::RandomFloats(3 * 4 * 5, 2, -1.0f, 3.0f);
  const Tensor t = Tensor::F32({3, 4, 5}, x);
  const float epsilon = 0.1f;
  for (int64_t axis : {-1, 1, 0}) {
    const size_t a = static_cast<size_t>(axis < 0 ? axis + 3 : axis);
    const size_t rowLength = a == 2 ? 5 : a == 1 ? 20 : 60, rows = 60 / rowLength;
    const Tensor ones = Tensor::F32({1}, {1.0f});
    const auto result = jkhost::LayerNormalization(OpHost(), t, ones, nullptr, axis, epsilon);
    for (size_t r = 0; r < rows; ++r) {
      double mean, var, ymean, yvar;
      Moments(x, r * rowLength, rowLength, 1, &mean, &var);
      Moments(result.y.values<float>(), r * rowLength, rowLength, 1, &ymean, &yvar);
      EXPECT_NEAR(ymean, 0.0, 1e-6) << "axis " << axis << " row " << r;
      EXPECT_NEAR(yvar, var / (var + epsilon), 1e-5) << "axis " << axis << " row " << r;
      EXPECT_NEAR(result.mean.data<float>()[r], mean, 1e-6);
      EXPECT_NEAR(result.invStdDev.data<float>()[r], 1.0 / std::sqrt(var + epsilon), 1e-5);
    }
    EXPECT_EQ(result.mean.rank(), 3u);
  }
  // Scale and bias broadcast to the normalised shape [4, 5] (axis 1).
  const Tensor scale = Tensor::F32({5}, {1, 2, 3, 4, 5}), bias = Tensor::F32({4, 1}, {0, 1, 0, -1});
  const auto result = jkhost::LayerNormalization(OpHost(), t, scale, &bias, 1, epsilon);
  for (size_t r = 0; r < 3; ++r) {
    double mean, var;
    Moments(x, r * 20, 20, 1, &mean, &var);
    for (size_t i = 0; i < 4; ++i)
      for (size_t m = 0; m < 5; ++m) {
        const size_t at = r * 20 + i * 5 + m;
        const double ref = (x[at] - mean) / std::sqrt(var + epsilon) * (m + 1) + bias.data<float>()[i];
        ASSERT_NEAR(result.y.data<float>()[at], ref, 1e-5);
      }
  }
  EXPECT_THROW(jkhost::LayerNormalization(OpHost(), t, Tensor::F32({4}, {1, 1, 1, 1}), nullptr, -1), jkhost::ShapeError);
  EXPECT_THROW(jkhost::LayerNormalization(OpHost(), t, scale, nullptr, 3), jkhost::ShapeError);
}

// Rows far from zero (1000 +- 1): the variance comes from the centred rows,
// so it stays accurate where E[x^2] - mean^2 would lose it to cancellation.
// 5000 rows of 64 run as several blocks of rows.
TEST(NormalizationOps, LayerNormalizationOffsetRowsInBlocks) {
  const int64_t rows = 5000, n = 64;
  const std::vector<float> x = jktest::RandomFloats(rows * n, 12, 999.0f, 1001.0f);
  const Tensor t = Tensor::F32({rows, n}, x);
  const auto result = jkhost::LayerNormalization(OpHost(), t, Tensor::F32({1}, {1.0f}), nullptr, -1, 1e-6f);
  for (int64_t r = 0; r < rows; ++r) {
    double mean, var;
    Moments(x, r * n, n, 1, &mean, &var);
    for (int64_t m = 0; m < n; ++m)
      ASSERT_NEAR(result.y.data<float>()[r * n + m], (x[r * n + m] - mean) / std::sqrt(var + 1e-6), 2e-3)
          << "row " << r << " element " << m;
  }
}

// The variance comes from the mean of squares where mean^2 <= E[x^2] / 2 and
// from the centred rows otherwise. Rows on both sides of that line (offsets
// around sqrt(1/3), where the two meet for a spread of U(-1, 1)) and far
// beyond it, in one block: every row's variance within 1e-5 relative of the
// double reference, and bit for bit what the row gets when it runs alone, so
// that no row's statistics depend on its neighbours.
TEST(NormalizationOps, LayerNormalizationVarianceOnBothSidesOfTheCentredLine) {
  const int64_t n = 768;
  const float offsets[] = {0.0f, -0.3f, 0.55f, -0.6f, 0.62f, 5.0f, -40.0f, 1000.0f};
  const int64_t rows = sizeof offsets / sizeof offsets[0];
  std::vector<float> x = jktest::RandomFloats(rows * n, 31, -1.0f, 1.0f);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t m = 0; m < n; ++m) x[r * n + m] += offsets[r];
  const std::vector<float> scale(n, 1.0f);
  for (int workers : jktest::WorkerCounts()) {
    jkhost::Host& host = jktest::HostWith(workers);
    std::vector<float> y(x.size()), mean(rows), variance(rows);
    jkhost::LayerNormalizationRows(host, x.data(), y.data(), rows, n, scale.data(), nullptr, 1e-5f, mean.data(),
                                   variance.data());
    for (int64_t r = 0; r < rows; ++r) {
      double refMean, refVariance;
      Moments(x, r * n, n, 1, &refMean, &refVariance);
      EXPECT_NEAR(mean[r], refMean, 1e-6 * (std::fabs(refMean) + 1)) << "row " << r;
      EXPECT_NEAR(variance[r], refVariance, 1e-5 * refVariance) << "row " << r << ", workers " << workers;
      std::vector<float> yAlone(n), meanAlone(1), varianceAlone(1);
      jkhost::LayerNormalizationRows(host, x.data() + r * n, yAlone.data(), 1, n, scale.data(), nullptr, 1e-5f,
                                     meanAlone.data(), varianceAlone.data());
      EXPECT_EQ(Bits(varianceAlone[0]), Bits(variance[r])) << "row " << r;
      for (int64_t m = 0; m < n; ++m) ASSERT_EQ(Bits(yAlone[m]), Bits(y[r * n + m])) << "row " << r << " at " << m;
    }
  }
}

// What one run of each job over the whole input gives rows [rows][n]: the
// mean and the mean of squares over every row, the variance from them or
// (for the rows that need it) from the centred rows, then the layer pass
// over every row.
struct LayerReference {
  std::vector<float> mean, variance, y;
  int centredRows = 0;
};

LayerReference LayerByWholeRuns(const std::vector<float>& x, int64_t rows, int64_t n, const float* scale,
                                const float* bias, float epsilon) {
  jkhost::Host& one = jktest::HostWith(1);
  LayerReference ref;
  ref.mean.resize(rows);
  std::vector<float> meanSquare(rows), centred(x.size()), centredSquare(rows);
  JkReduceRecord meanRecord{x.data(), ref.mean.data(), static_cast<int32_t>(n), 1, 0.0f};
  one.Run(JobId::ReduceMeanF32Job, meanRecord, static_cast<int32_t>(rows));
  JkReduceRecord squareRecord{x.data(), meanSquare.data(), static_cast<int32_t>(n), 1, 0.0f};
  one.Run(JobId::ReduceMeanSquareF32Job, squareRecord, static_cast<int32_t>(rows));
  std::vector<float> ones(rows, 1.0f), negatedMean(rows);
  for (int64_t r = 0; r < rows; ++r) negatedMean[r] = -ref.mean[r];
  JkScaleBiasRecord centre{static_cast<int32_t>(rows), static_cast<int32_t>(n), x.data(), ones.data(),
                           negatedMean.data(), centred.data()};
  RunJob(centre, rows * n, jktest::Split(1, 0));
  JkReduceRecord centredRecord{centred.data(), centredSquare.data(), static_cast<int32_t>(n), 1, 0.0f};
  one.Run(JobId::ReduceMeanSquareF32Job, centredRecord, static_cast<int32_t>(rows));
  ref.variance.resize(rows);
  std::vector<float> statistics(2 * rows);
  for (int64_t r = 0; r < rows; ++r) {
    const double mm = double(ref.mean[r]) * ref.mean[r];
    const bool fromSquares = meanSquare[r] < std::numeric_limits<float>::infinity() && 2 * mm <= meanSquare[r];
    ref.variance[r] = fromSquares ? static_cast<float>(double(meanSquare[r]) - mm) : centredSquare[r];
    ref.centredRows += !fromSquares;
    statistics[2 * r] = ref.mean[r];
    statistics[2 * r + 1] = ref.variance[r];
  }
  ref.y.resize(x.size());
  std::vector<float> zeros(n, 0.0f);
  JkLayerNormalizationRecord pass{epsilon, static_cast<int32_t>(n), 0, x.data(), scale, bias ? bias : zeros.data(),
                                  statistics.data(), ref.y.data()};
  RunJob(pass, rows, jktest::Split(1, 0));
  return ref;
}

// Rows of [rows][n] around zero, with every fifth row far from zero and
// every seventh near the line where the variance needs the centred rows
// (both take the centred form in blocks of their own), and a NaN in row
// min(40, rows - 1).
std::vector<float> LayerInput(int64_t rows, int64_t n, uint32_t seed) {
  std::vector<float> x = jktest::RandomFloats(rows * n, seed, -1.0f, 1.0f);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t m = 0; m < n; ++m) x[r * n + m] += r % 5 == 3 ? 1000.0f : (r % 7 == 1 ? 0.3f : 0.0f);
  x[std::min<int64_t>(40, rows - 1) * n + (n > 17 ? 17 : 0)] = kNaN;
  return x;
}

// Each host of the worker counts, with fixed and with random batches (the
// blocks of rows are then cut at random too), two seeds for the latter.
template <typename Fn>
void UnderEverySplit(Fn check) {
  for (int workers : jktest::WorkerCounts())
    for (int split = 0; split < 3; ++split) {
      jkhost::Host& host = jktest::HostWith(workers);
      const jkhost::RunOptions saved = host.defaults();
      host.defaults() = jktest::Split(workers, split ? 3 : 0, split > 0, 5u + workers + 100u * split);
      check(host, std::string("workers ") + std::to_string(workers) + (split ? ", random batches " : "") +
                      (split ? std::to_string(split) : ""));
      host.defaults() = saved;
    }
}

// LayerNormalizationRows, whatever blocks its chains run in and however the
// workers share them, gives each row exactly what one run of each job over
// the whole input gives. Shapes: rows of 16387 elements (not a multiple of 8
// or 32) in several blocks, the last one shorter, 61 rows (4 MB) with the
// pass on each block's own record and 530 rows (35 MB) with the pass on a
// record over the whole tensor (its far rows streamed); one row; rows
// shorter than 8; many short rows in many blocks; a row count that is no
// multiple of the block; rows far longer than a block.
void CheckBlocksMatchOneWholeRun(int64_t rows, int64_t n) {
  const std::vector<float> x = LayerInput(rows, n, 41);
  const std::vector<float> scale = jktest::RandomFloats(n, 42, 0.5f, 1.5f), bias = jktest::RandomFloats(n, 43);
  const float epsilon = 1e-5f;
  const LayerReference ref = LayerByWholeRuns(x, rows, n, scale.data(), bias.data(), epsilon);
  if (rows >= 61) {
    ASSERT_GE(ref.centredRows, 10);
  }
  UnderEverySplit([&](jkhost::Host& host, const std::string& how) {
    jktest::Guarded y(x.size()), mean(rows), variance(rows);
    jkhost::LayerNormalizationRows(host, x.data(), y.data(), rows, n, scale.data(), bias.data(), epsilon, mean.data(),
                                   variance.data());
    EXPECT_TRUE(y.GuardsIntact()) << how;
    EXPECT_TRUE(mean.GuardsIntact()) << how;
    EXPECT_TRUE(variance.GuardsIntact()) << how;
    for (int64_t r = 0; r < rows; ++r) {
      ASSERT_EQ(Bits(mean[r]), Bits(ref.mean[r])) << "row " << r << ", " << how;
      ASSERT_EQ(Bits(variance[r]), Bits(ref.variance[r])) << "row " << r << ", " << how;
    }
    for (size_t i = 0; i < ref.y.size(); ++i)
      ASSERT_EQ(Bits(y[i]), Bits(ref.y[i])) << "row " << i / n << " at " << i % n << ", " << how;
  });
}

TEST(NormalizationOps, LayerNormalizationBlocksMatchOneWholeRun) {
  const std::pair<int64_t, int64_t> shapes[] = {{61, 16387}, {530, 16387}, {1, 768},  {1, 5},     {37, 5},
                                                {300, 1},    {203, 768},   {2049, 33}, {3, 100003}};
  for (auto [rows, n] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(n));
    CheckBlocksMatchOneWholeRun(rows, n);
  }
}

// RMSNormalization and InstanceNormalization run their blocks of rows as
// chains too: the same bits as one run of each job over the whole tensor
// (the mean of squares, then the RMS pass; the layer pass with unit scale
// and no bias, then each channel's scale and bias).
TEST(NormalizationOps, RMSAndInstanceNormalizationMatchOneWholeRun) {
  const std::pair<int64_t, int64_t> shapes[] = {{1, 768}, {37, 5}, {203, 768}, {2049, 33}, {3, 100003}};
  for (const auto& shape : shapes) {
    // Plain names, not a structured binding: the lambda below captures them.
    const int64_t rows = shape.first, n = shape.second;
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(n));
    const std::vector<float> x = LayerInput(rows, n, 51);
    const std::vector<float> scale = jktest::RandomFloats(n, 52, 0.5f, 1.5f);
    jkhost::Host& one = jktest::HostWith(1);
    std::vector<float> meanSquare(rows), wantRMS(x.size());
    JkReduceRecord squareRecord{x.data(), meanSquare.data(), static_cast<int32_t>(n), 1, 0.0f};
    one.Run(JobId::ReduceMeanSquareF32Job, squareRecord, static_cast<int32_t>(rows));
    JkRMSNormalizationRecord rms{1e-5f, static_cast<int32_t>(n), 0, x.data(), scale.data(), meanSquare.data(),
                                 wantRMS.data()};
    RunJob(rms, rows, jktest::Split(1, 0));

    // [N = rows / C, C, n] for InstanceNormalization, C = 3 where it divides.
    const int64_t channels = rows % 3 == 0 ? 3 : 1;
    const std::vector<float> cScale = jktest::RandomFloats(channels, 53, 0.5f, 1.5f),
                             cBias = jktest::RandomFloats(channels, 54);
    const std::vector<float> ones(n, 1.0f);
    LayerReference layer = LayerByWholeRuns(x, rows, n, ones.data(), nullptr, 1e-3f);
    JkScaleBiasRecord affine{static_cast<int32_t>(channels), static_cast<int32_t>(n), layer.y.data(), cScale.data(),
                             cBias.data(), layer.y.data()};
    RunJob(affine, rows * n, jktest::Split(1, 0));

    const Tensor t = Tensor::F32({rows / channels, channels, n}, x);
    const Tensor rmsScale = Tensor::F32({n}, scale);
    const Tensor instanceScale = Tensor::F32({channels}, cScale), instanceBias = Tensor::F32({channels}, cBias);
    UnderEverySplit([&](jkhost::Host& host, const std::string& how) {
      const Tensor y = jkhost::RMSNormalization(host, t, rmsScale, -1, 1e-5f);
      for (size_t i = 0; i < wantRMS.size(); ++i)
        ASSERT_EQ(Bits(y.data<float>()[i]), Bits(wantRMS[i])) << "RMS row " << i / n << " at " << i % n << ", " << how;
      const Tensor z = jkhost::InstanceNormalization(host, t, instanceScale, instanceBias, 1e-3f);
      for (size_t i = 0; i < layer.y.size(); ++i)
        ASSERT_EQ(Bits(z.data<float>()[i]), Bits(layer.y[i]))
            << "instance row " << i / n << " at " << i % n << ", " << how;
    });
  }
}

// A kernel error inside the chains (the layer pass on a null output, in
// every block) reaches the caller as the kernel's own error once every
// worker has stopped, and the host runs the next operator as before.
TEST(NormalizationOps, LayerNormalizationErrorInTheChainReachesTheCaller) {
  const int64_t rows = 203, n = 768;
  std::vector<float> x = jktest::RandomFloats(rows * n, 61, -1.0f, 1.0f);
  const std::vector<float> scale(n, 1.0f);
  const LayerReference ref = LayerByWholeRuns(x, rows, n, scale.data(), nullptr, 1e-5f);
  UnderEverySplit([&](jkhost::Host& host, const std::string& how) {
    std::vector<float> mean(rows), variance(rows);
    try {
      jkhost::LayerNormalizationRows(host, x.data(), nullptr, rows, n, scale.data(), nullptr, 1e-5f, mean.data(),
                                     variance.data());
      ADD_FAILURE() << "no error, " << how;
    } catch (const jkhost::KernelError& e) {
      EXPECT_EQ(e.typeName(), "System.ArgumentNullException") << how;
      EXPECT_EQ(e.message(), "destination") << how;
    }
    jktest::Guarded y(x.size());
    jkhost::LayerNormalizationRows(host, x.data(), y.data(), rows, n, scale.data(), nullptr, 1e-5f, mean.data(),
                                   variance.data());
    for (size_t i = 0; i < ref.y.size(); ++i) ASSERT_EQ(Bits(y[i]), Bits(ref.y[i])) << "at " << i << ", " << how;
    EXPECT_TRUE(y.GuardsIntact()) << how;
  });
}

TEST(NormalizationOps, InstanceNormalizationPerChannelStatistics) {
  const std::vector<float> x = jktest::RandomFloats(2 * 3 * 7, 3, -2.0f, 5.0f);
  const Tensor t = Tensor::F32({2, 3, 7}, x);
  const Tensor scale = Tensor::F32({3}, {1.0f, -2.0f, 0.5f}), bias = Tensor::F32({3}, {0.0f, 1.0f, 3.0f});
  const Tensor y = jkhost::InstanceNormalization(OpHost(), t, scale, bias, 1e-2f);
  for (size_t row = 0; row < 6; ++row) {
    double mean, var;
    Moments(x, row * 7, 7, 1, &mean, &var);
    for (size_t k = 0; k < 7; ++k) {
      const double ref = (x[row * 7 + k] - mean) / std::sqrt(var + 1e-2) * scale.data<float>()[row % 3] +
                         bias.data<float>()[row % 3];
      ASSERT_NEAR(y.data<float>()[row * 7 + k], ref, 1e-5);
    }
  }
}

TEST(NormalizationOps, RMSNormalizationFromMeanSquare) {
  const std::vector<float> x = jktest::RandomFloats(4 * 37, 4, -2.0f, 2.0f);
  const Tensor t = Tensor::F32({4, 37}, x);
  const Tensor scale = Tensor::F32({37}, jktest::RandomFloats(37, 5, 0.5f, 1.5f));
  const Tensor y = jkhost::RMSNormalization(OpHost(), t, scale, -1, 1e-5f);
  for (size_t r = 0; r < 4; ++r) {
    double q = 0;
    for (size_t m = 0; m < 37; ++m) q += double(x[r * 37 + m]) * x[r * 37 + m];
    const double inv = 1.0 / std::sqrt(q / 37 + 1e-5);
    for (size_t m = 0; m < 37; ++m)
      ASSERT_NEAR(y.data<float>()[r * 37 + m], x[r * 37 + m] * scale.data<float>()[m] * inv, 1e-5);
  }
}

TEST(NormalizationOps, LRNWindowOfTheOperator) {
  const std::vector<float> x = jktest::RandomFloats(2 * 6 * 9, 6, -2.0f, 2.0f);
  const Tensor t = Tensor::F32({2, 6, 3, 3}, x);
  for (int64_t size : {1, 2, 3, 5, 20}) {
    jkhost::LRNAttributes a;
    a.size = size;
    a.alpha = 0.5f;
    a.beta = 0.75f;
    a.bias = 2.0f;
    const Tensor y = jkhost::LRN(OpHost(), t, a);
    const int64_t before = (size - 1) / 2, after = size - 1 - before;
    for (int64_t n = 0; n < 2; ++n)
      for (int64_t c = 0; c < 6; ++c)
        for (int64_t s = 0; s < 9; ++s) {
          double sum = 0;
          for (int64_t k = std::max<int64_t>(0, c - before); k <= std::min<int64_t>(5, c + after); ++k)
            sum += double(x[(n * 6 + k) * 9 + s]) * x[(n * 6 + k) * 9 + s];
          const size_t at = static_cast<size_t>((n * 6 + c) * 9 + s);
          const double ref = x[at] / std::pow(2.0 + 0.5 / size * sum, 0.75);
          ASSERT_NEAR(y.data<float>()[at], ref, 1e-5 * std::fabs(ref) + 1e-7) << "size " << size;
        }
  }
  jkhost::LRNAttributes bad;
  bad.size = 0;
  EXPECT_THROW(jkhost::LRN(OpHost(), t, bad), jkhost::ShapeError);
}

}  // namespace
