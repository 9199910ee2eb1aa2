// The axis reductions (the sixteen reductions and the two log-domain ones),
// through the exported entries of the module, against sequential references;
// and every job of the family on lengths below 1.
#include <stdexcept>
#include <type_traits>

#include "math/math.h"
#include "reduce_test_util.h"

namespace {

using namespace jkreducetest;

// ---- the reduction family ------------------------------------------------------

struct Member {
  JobId job;
  bool i32;
  Op op;
  const char* name;
};

const std::vector<Member> kMembers = RowsOf<Member>({Record::Reduce, Record::ReduceLog}, [](const jk::reduce::Member& m) {
  return Member{m.job, m.element == Element::I32, m.op, jk::Info(m.job).name};
});

bool OrderFixed(const Member& m) { return m.i32 || m.op == Op::Max || m.op == Op::Min; }

// Sequential reference of one column, strictly in increasing k, with the
// module's own scalar primitives for the final step.
float ReferenceF32(Op op, const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  float acc = 0.0f;
  switch (op) {
    case Op::Max:
      acc = -kMax;
      for (float v : x) acc = acc > v ? acc : v;
      return acc;
    case Op::Min:
      acc = kMax;
      for (float v : x) acc = acc < v ? acc : v;
      return acc;
    case Op::Prod:
      acc = 1.0f;
      for (float v : x) acc *= v;
      return acc;
    case Op::LogSumExp: {
      float m = -kMax;
      for (float v : x) m = m > v ? m : v;
      for (float v : x) acc += jk::math::ExpF32(v - m);
      return jk::math::LogF32(acc) + m;
    }
    default: break;
  }
  for (float v : x) {
    if (op == Op::L1) acc += std::fabs(v);
    else if (op == Op::SumSquare || op == Op::L2 || op == Op::MeanSquare) acc = std::fma(v, v, acc);
    else acc += v;
  }
  if (op == Op::L2 || op == Op::SqrtSum) return jk::math::SqrtF32(acc);
  if (op == Op::Mean || op == Op::MeanSquare) return acc * (1.0f / static_cast<float>(n));
  if (op == Op::LogSum) return jk::math::LogF32(acc);
  return acc;
}

int32_t ReferenceI32(Op op, const std::vector<int32_t>& x) {
  uint32_t acc = op == Op::Prod ? 1u : 0u;
  int32_t extreme = op == Op::Max ? INT32_MIN : INT32_MAX;
  for (int32_t v : x) {
    const uint32_t u = static_cast<uint32_t>(v);
    switch (op) {
      case Op::Max: extreme = std::max(extreme, v); break;
      case Op::Min: extreme = std::min(extreme, v); break;
      case Op::Sum: acc += u; break;
      case Op::Prod: acc *= u; break;
      case Op::L1: acc += v < 0 ? 0u - u : u; break;
      case Op::SumSquare: acc += u * u; break;
      default: ADD_FAILURE();
    }
  }
  return op == Op::Max || op == Op::Min ? extreme : static_cast<int32_t>(acc);
}

// Double-precision value of a float reduction and the bound the reassociated
// contiguous path must meet: the sum of |terms| times (n + 2) units of 2^-24,
// carried through the final step.
struct Exact {
  double value;
  double bound;
};

Exact ExactF32(Op op, const std::vector<float>& x) {
  const double eps = std::ldexp(1.0, -24);
  const double n = static_cast<double>(x.size());
  double s = 0, mag = 0;
  if (op == Op::Prod) {
    double p = 1;
    for (float v : x) p *= v;
    return {p, std::fabs(p) * (n + 2) * eps};
  }
  if (op == Op::LogSumExp) {
    double m = -kMax;
    for (float v : x) m = std::max(m, static_cast<double>(v));
    for (float v : x) s += std::exp(v - m);
    // every term is within one ulp and the sum is at least 1
    return {std::log(s) + m, (n + 4) * eps + 4 * eps * std::fabs(std::log(s) + m)};
  }
  for (float v : x) {
    const double t = op == Op::L1 ? std::fabs(v)
                     : (op == Op::SumSquare || op == Op::L2 || op == Op::MeanSquare) ? double(v) * v
                                                                                       : v;
    s += t;
    mag += std::fabs(t);
  }
  const double err = (n + 2) * eps * mag;
  switch (op) {
    case Op::L2:
    case Op::SqrtSum: return {std::sqrt(s), err / (2 * std::sqrt(s)) + std::sqrt(s) * std::ldexp(1.0, -20)};
    case Op::Mean:
    case Op::MeanSquare: return {s / n, (err + 2 * eps * std::fabs(s)) / n};
    case Op::LogSum: return {std::log(s), err / s + 4 * eps * std::fabs(std::log(s))};
    default: return {s, err};
  }
}

// Data that reaches the interesting parts of each member: integers that wrap,
// products near 1, positive sums under square roots and logarithms.
std::vector<float> DataF32(Op op, size_t n, uint32_t seed) {
  if (op == Op::Prod) return jktest::RandomFloats(n, seed, 0.9f, 1.1f);
  if (op == Op::SqrtSum || op == Op::LogSum) return jktest::RandomFloats(n, seed, 0.0f, 1.0f);
  if (op == Op::LogSumExp) return jktest::RandomFloats(n, seed, -20.0f, 20.0f);
  return jktest::RandomFloats(n, seed, -1.0f, 1.0f);
}

// Runs one reduction job over `input` viewed as v; returns the output bits.
template <typename T>
std::vector<uint32_t> RunReduce(const Member& m, const std::vector<T>& input, View v, const jkhost::RunOptions& o) {
  Output<T> out(v.count());
  jkhost::Host& host = jktest::HostWith(o.workers);
  if (jk::reduce::RecordOf(m.job) == Record::ReduceLog) {
    JkReduceLogRecord r{reinterpret_cast<const float*>(input.data()), reinterpret_cast<float*>(out.data()),
                        v.length, v.inner};
    host.Run(m.job, r, v.count(), o);
  } else {
    JkReduceRecord r{input.data(), out.data(), v.length, v.inner, 0.0f};
    host.Run(m.job, r, v.count(), o);
  }
  EXPECT_TRUE(out.buffer.GuardsIntact()) << m.name;
  return BitsOf(out.values());
}

// Shapes below, at and above the 32, 8 and 4 blocks; inner lengths that give
// 32-column, 8-column and single-column passes.
const View kViews[] = {{5, 1, 1},  {3, 3, 1},   {4, 7, 1},   {2, 32, 1},  {3, 37, 1}, {2, 100, 1},
                       {3, 1, 13}, {2, 5, 12},  {3, 33, 7},  {2, 9, 41},  {2, 4, 70}, {1, 2, 3}};

TEST(ReduceFamily, BothPathsAgainstSequentialReference) {
  for (const Member& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    for (const View& v : kViews) {
      SCOPED_TRACE(testing::Message() << m.name << " view " << v.outer << "x" << v.length << "x" << v.inner);
      const uint32_t seed = static_cast<uint32_t>(v.size() * 31 + static_cast<int>(m.job));
      const bool contiguous = v.inner == 1;
      if (m.i32) {
        const auto input = DataI32(m.op, v.size(), seed);
        const auto got = RunReduce(m, input, v, OneBatch());
        for (int32_t o = 0; o < v.count(); ++o)
          ASSERT_EQ(static_cast<int32_t>(got[o]), ReferenceI32(m.op, Column(input, v, o))) << "output " << o;
        continue;
      }
      const auto input = DataF32(m.op, v.size(), seed);
      const auto got = RunReduce(m, input, v, OneBatch());
      for (int32_t o = 0; o < v.count(); ++o) {
        const auto column = Column(input, v, o);
        const float value = FromBits(got[o]);
        // The strided path and the fixed-order members follow the sequential
        // order exactly; the contiguous float sums are reassociated.
        if (!contiguous || OrderFixed(m) || (m.op == Op::LogSumExp && v.length < 8)) {
          ASSERT_EQ(got[o], Bits(ReferenceF32(m.op, column))) << "output " << o << " = " << value;
        } else {
          const Exact e = ExactF32(m.op, column);
          ASSERT_NEAR(value, e.value, e.bound) << "output " << o;
        }
      }
    }
  }
}

TEST(ReduceFamily, IdenticalUnderAnyWorkersAndSplit) {
  const View views[] = {{6, 37, 1}, {5, 9, 21}, {3, 2, 45}};
  for (const Member& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    for (const View& v : views) {
      SCOPED_TRACE(testing::Message() << m.name << " inner " << v.inner);
      const auto f = DataF32(m.op, v.size(), 7);
      const auto i = DataI32(m.op, v.size(), 7);
      const auto once = m.i32 ? RunReduce(m, i, v, OneBatch()) : RunReduce(m, f, v, OneBatch());
      for (const auto& s : Splits()) {
        const auto got = m.i32 ? RunReduce(m, i, v, s) : RunReduce(m, f, v, s);
        ASSERT_EQ(got, once) << "workers " << s.workers << " batch " << s.batchSize << " random " << s.randomBatches;
      }
    }
  }
}

const Member& MemberOf(JobId job) {
  for (const Member& m : kMembers)
    if (m.job == job) return m;
  throw std::logic_error("not a member");
}

TEST(ReduceFamily, EdgeCases) {
  const float big = 3.0e38f;
  const std::vector<float> long40 = [] {
    std::vector<float> v(40, 0.25f);
    v[5] = kNaN;
    v[39] = -0.5f;
    return v;
  }();
  // Zero extremes in lanes whose combination order differs from k order: the
  // last zero along the axis decides the sign.
  auto zeros = [](float fill, float at23, float at30) {
    std::vector<float> v(32, fill);
    v[23] = at23;
    v[30] = at30;
    return v;
  };
  const ColumnCase cases[] = {
      {JobId::ReduceMaxF32Job, zeros(-1.0f, 0.0f, -0.0f), 0x80000000u},
      {JobId::ReduceMaxF32Job, zeros(-1.0f, -0.0f, 0.0f), 0u},
      {JobId::ReduceMinF32Job, zeros(1.0f, 0.0f, -0.0f), 0x80000000u},
      {JobId::ReduceMinF32Job, zeros(1.0f, -0.0f, 0.0f), 0u},
      {JobId::ReduceMaxF32Job, {-kInf, -kInf}, 0xFF7FFFFFu},
      {JobId::ReduceMinF32Job, {kInf, kInf}, 0x7F7FFFFFu},
      {JobId::ReduceMaxF32Job, {1.0f, kNaN, 0.5f}, Bits(0.5f)},
      {JobId::ReduceMinF32Job, {1.0f, kNaN, 2.0f}, Bits(2.0f)},
      {JobId::ReduceMaxF32Job, {1.0f, 2.0f, kNaN}, Bits(kNaN)},
      {JobId::ReduceMaxF32Job, long40, Bits(0.25f)},  // NaN in the vector part, lost
      {JobId::ReduceMaxF32Job, {0.0f, -0.0f}, 0x80000000u},
      {JobId::ReduceMaxF32Job, {-0.0f, 0.0f}, 0u},
      {JobId::ReduceMinF32Job, {0.0f, -0.0f}, 0x80000000u},
      {JobId::ReduceSumI32Job, {2147483647.0f, 1.0f}, 0x80000000u},
      {JobId::ReduceL1I32Job, {-2147483648.0f}, 0x80000000u},
      {JobId::ReduceL2F32Job, {0.0f, 0.0f, 0.0f}, 0u},
      {JobId::ReduceSqrtSumF32Job, {-4.0f, 1.0f}, Bits(jk::math::SqrtF32(-3.0f))},
      {JobId::ReduceMeanF32Job, {1.0f, 2.0f, 4.0f}, Bits(7.0f * (1.0f / 3.0f))},
      {JobId::ReduceLogSumExpF32Job, {2.5f}, Bits(2.5f)},
      {JobId::ReduceLogSumExpF32Job, {-0.0f}, 0u},
      {JobId::ReduceLogSumExpF32Job, {-kInf, -kInf, -kInf}, Bits(-kInf)},
      {JobId::ReduceLogSumExpF32Job, {0.0f, 0.0f}, Bits(jk::math::LogF32(2.0f))},
      {JobId::ReduceLogSumF32Job, {0.0f, 0.0f}, Bits(-kInf)},
      {JobId::ReduceLogSumExpF32Job, {big, big, big}, Bits(jk::math::LogF32(3.0f) + big)},
  };
  for (const ColumnCase& c : cases) {
    const Member& m = MemberOf(c.job);
    JK_REQUIRE_JOB(m.job);
    SCOPED_TRACE(m.name);
    CheckColumnCase(c.column, c.expected, m.i32, [&](const std::vector<uint32_t>& in, View v) {
      return RunReduce(m, in, v, OneBatch());
    });
  }
  // A NaN sum stays NaN under the square root in both paths.
  CheckColumnCase({1.0f, kNaN}, Bits(jk::math::SqrtF32(kNaN)), false, [&](const std::vector<uint32_t>& in, View v) {
    return RunReduce(MemberOf(JobId::ReduceSqrtSumF32Job), in, v, OneBatch());
  });
  EXPECT_TRUE(std::isnan(jk::math::SqrtF32(kNaN)));
  // (1, -3): a negative sum gives NaN.
  EXPECT_TRUE(std::isnan(FromBits(RunReduce(MemberOf(JobId::ReduceLogSumF32Job), std::vector<float>{1.0f, -3.0f},
                                            View{1, 2, 1}, OneBatch())[0])));
  // Near the largest single the result stays finite.
  EXPECT_TRUE(std::isfinite(FromBits(Bits(jk::math::LogF32(3.0f) + big))));
}

// Random columns sprinkled with NaN, infinities, the extreme finite values
// and both zeros: the F32 maxima and minima give the sequential bits in both
// layouts (the vector pass of the contiguous path must settle them exactly).
TEST(ReduceFamily, MaxMinSpecialValues) {
  const float specials[] = {kNaN, kInf, -kInf, kMax, -kMax, 0.0f, -0.0f};
  std::mt19937 rng(3);
  for (JobId job : {JobId::ReduceMaxF32Job, JobId::ReduceMinF32Job}) {
    JK_REQUIRE_JOB(job);
    const Member& m = MemberOf(job);
    for (int32_t n : {1, 2, 8, 9, 31, 32, 33, 64, 77}) {
      for (int trial = 0; trial < 12; ++trial) {
        std::vector<float> column(n);
        for (auto& x : column) {
          const uint32_t pick = rng() % 6;
          x = pick == 0 ? specials[rng() % 7] : pick == 1 ? -0.0f : pick == 2 ? 0.0f : static_cast<float>(rng() % 5) - 4.0f;
        }
        if (trial % 3 == 0)
          for (auto& x : column) x = x != x ? 1.0f : x;  // no NaN: zeros decide the sign
        CheckColumnCase(column, Bits(ReferenceF32(m.op, column)), false, [&](const std::vector<uint32_t>& in, View v) {
          return RunReduce(m, in, v, OneBatch());
        });
      }
    }
  }
}

// The contiguous path's order of operations, as reduce_family.cpp and
// log_sum_exp.cpp document it: the partial accumulators, the 4-lane (8-lane
// for the log-sum-exp) stage and the scalar tail, combined in the documented
// order. The float results are therefore fixed to the bit.
float FinalF32(Op op, float acc, size_t n) {
  switch (op) {
    case Op::L2:
    case Op::SqrtSum: return jk::math::SqrtF32(acc);
    case Op::Mean:
    case Op::MeanSquare: return acc * (1.0f / static_cast<float>(n));
    case Op::LogSum: return jk::math::LogF32(acc);
    default: return acc;
  }
}

float DocumentedOrderF32(Op op, const std::vector<float>& x) {
  const int32_t n = static_cast<int32_t>(x.size());
  auto add8 = [](const float* l) { return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7])); };
  if (op == Op::LogSumExp) {
    float m = -kMax;
    for (float v : x) m = m > v ? m : v;
    auto term = [&](int32_t k) { return jk::math::ExpF32(x[k] - m); };
    float s = 0.0f;
    int32_t k = 0;
    if (n >= 8) {
      if (n >= 32) {
        float a[4][8] = {};
        for (; k + 32 <= n; k += 32)
          for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 8; ++l) a[g][l] += term(k + 8 * g + l);
        float v[8];
        for (int l = 0; l < 8; ++l) v[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
        s = add8(v);
      }
      if (k + 8 <= n) {
        float a[8] = {s};
        for (; k + 8 <= n; k += 8)
          for (int l = 0; l < 8; ++l) a[l] += term(k + l);
        s = add8(a);
      }
    }
    for (; k < n; ++k) s += term(k);
    return jk::math::LogF32(s) + m;
  }
  auto step = [op](float acc, float v) {
    switch (op) {
      case Op::Prod: return acc * v;
      case Op::L1: return acc + std::fabs(v);
      case Op::SumSquare:
      case Op::L2:
      case Op::MeanSquare: return std::fma(v, v, acc);
      default: return acc + v;
    }
  };
  auto combine = [op](float a, float b) { return op == Op::Prod ? a * b : a + b; };
  const float identity = op == Op::Prod ? 1.0f : 0.0f;
  float acc = identity;
  int32_t k = 0;
  if (n >= 32) {
    float a[4][8];
    for (auto& g : a)
      for (float& l : g) l = identity;
    for (; k + 32 <= n; k += 32)
      for (int g = 0; g < 4; ++g)
        for (int l = 0; l < 8; ++l) a[g][l] = step(a[g][l], x[k + 8 * g + l]);
    float v[8];
    for (int l = 0; l < 8; ++l) v[l] = combine(combine(a[0][l], a[1][l]), combine(a[2][l], a[3][l]));
    acc = combine(combine(combine(v[0], v[4]), combine(v[1], v[5])), combine(combine(v[2], v[6]), combine(v[3], v[7])));
  }
  if (k + 4 <= n) {
    float h[4] = {acc, identity, identity, identity};
    for (; k + 4 <= n; k += 4)
      for (int i = 0; i < 4; ++i) h[i] = step(h[i], x[k + i]);
    acc = combine(combine(h[0], h[1]), combine(h[2], h[3]));
  }
  for (; k < n; ++k) acc = step(acc, x[k]);
  return FinalF32(op, acc, x.size());
}

// Lengths on both sides of every stage boundary (4, 8, 32, 64): a leftover
// group of 4 (or 8) sent to the scalar tail, a block of 32 cut short or a
// changed combination order shows in the bits. Terms of mixed magnitude, so
// that the order of the additions matters.
TEST(ReduceFamily, ContiguousFloatResultsFollowTheDocumentedOrder) {
  std::vector<int32_t> lengths = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 100, 131};
  for (int32_t n = 28; n <= 44; ++n) lengths.push_back(n);
  for (int32_t n = 60; n <= 76; ++n) lengths.push_back(n);
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-7, 7);
  for (const Member& m : kMembers) {
    if (OrderFixed(m)) continue;
    JK_REQUIRE_JOB(m.job);
    for (int32_t n : lengths) {
      const View v{6, n, 1};
      std::vector<float> input(v.size());
      for (float& x : input) {
        const float u = unit(rng);
        if (m.op == Op::Prod) x = std::ldexp(1.0f, exponent(rng) / 4) * (1.0f + 0.25f * u);
        else if (m.op == Op::SqrtSum || m.op == Op::LogSum) x = std::ldexp(std::fabs(u), exponent(rng));
        else if (m.op == Op::LogSumExp) x = 20.0f * u;
        else x = std::ldexp(u, exponent(rng));
      }
      const auto got = RunReduce(m, input, v, OneBatch());
      for (int32_t o = 0; o < v.count(); ++o) {
        const float expected = DocumentedOrderF32(m.op, Column(input, v, o));
        ASSERT_EQ(got[o], Bits(expected)) << m.name << " length " << n << " row " << o << ": " << FromBits(got[o])
                                          << " vs " << expected;
      }
    }
  }
}

TEST(ReduceFamily, MeanStoresReciprocalLength) {
  for (JobId job : {JobId::ReduceMeanF32Job, JobId::ReduceMeanSquareF32Job}) {
    std::vector<float> input = {1, 2, 3, 4, 5, 6};
    float output[2];
    JkReduceRecord record{input.data(), output, 3, 1, -1.0f};
    if (job == JobId::ReduceMeanF32Job) jk::reduce::ReduceMeanF32JobBatch(&record, 0, 2);
    else jk::reduce::ReduceMeanSquareF32JobBatch(&record, 0, 2);
    EXPECT_EQ(Bits(record.reciprocalLength), Bits(1.0f / 3.0f));
    const float expected = job == JobId::ReduceMeanF32Job ? 15.0f * (1.0f / 3.0f) : 77.0f * (1.0f / 3.0f);
    EXPECT_EQ(Bits(output[1]), Bits(expected));
  }
}

// ---- lengths below 1 ----------------------------------------------------------------

// A record with a length or innerLength below 1 reads nothing (the input is
// null) and writes nothing, whatever the work count.
TEST(AxisJobs, LengthsBelowOneDoNothing) {
  const std::pair<int32_t, int32_t> lengths[] = {{0, 4}, {-3, 4}, {4, 0}, {4, -2}, {0, 0}};
  for (const jk::reduce::Member& member : jk::reduce::kMembers) {
    const JobId job = member.job;
    JK_REQUIRE_JOB(job);
    for (auto [length, inner] : lengths) {
      jktest::Guarded out(64, 9.0f);
      union {
        JkReduceRecord reduce;
        JkCumSumRecord cumSum;
      } record{};
      record.reduce = JkReduceRecord{nullptr, out.data(), length, inner, 0.0f};
      for (int32_t count : {0, 1, 16}) jktest::HostWith(2).Run(job, &record, sizeof record, count, jktest::Split(2, 3));
      EXPECT_TRUE(out.GuardsIntact());
      for (size_t e = 0; e < out.size(); ++e) ASSERT_EQ(out[e], 9.0f) << jk::Info(job).name;
    }
  }
}

}  // namespace
