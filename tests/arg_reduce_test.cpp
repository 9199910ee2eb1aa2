// The index reductions (ArgMax / ArgMin) and Hardmax, through the exported
// entries of the module, against sequential references.
#include <stdexcept>

#include "reduce_test_util.h"

namespace {

using namespace jkreducetest;

// ---- index reductions -------------------------------------------------------------

struct ArgMember {
  JobId job;
  bool i32, max, last;
  const char* name;
};

const std::vector<ArgMember> kArgMembers = RowsOf<ArgMember>({Record::ArgReduce}, [](const jk::reduce::Member& m) {
  return ArgMember{m.job, m.element == Element::I32, m.op == Op::ArgMax || m.op == Op::ArgMaxLast,
                   m.op == Op::ArgMaxLast || m.op == Op::ArgMinLast, jk::Info(m.job).name};
});

const ArgMember& ArgMemberOf(JobId job) {
  for (const ArgMember& m : kArgMembers)
    if (m.job == job) return m;
  throw std::logic_error("not an Arg job");
}

// The per-element rules, one column at a time. ArgMinF32Last moves unless
// x > best, mirroring ArgMaxF32Last.
int32_t ReferenceArgF32(const ArgMember& m, const std::vector<float>& x) {
  float best = m.max ? -kMax : kMax;
  int32_t idx = 0;
  for (int32_t k = 0; k < static_cast<int32_t>(x.size()); ++k) {
    const float v = x[k];
    if (!m.last) {
      const float next = m.max ? (best > v ? best : v) : (best < v ? best : v);
      if (Bits(next) != Bits(best)) idx = k;
      best = next;
    } else if (m.max) {
      if (!(v < best)) idx = k;
      best = best > v ? best : v;
    } else {
      if (!(v > best)) idx = k;
      best = best < v ? best : v;
    }
  }
  return idx;
}

int32_t ReferenceArgI32(const ArgMember& m, const std::vector<int32_t>& x) {
  int32_t best = m.max ? INT32_MIN : INT32_MAX;
  int32_t idx = 0;
  for (int32_t k = 0; k < static_cast<int32_t>(x.size()); ++k) {
    const int32_t v = x[k];
    const bool move = m.max ? (m.last ? v >= best : v > best) : (m.last ? v <= best : v < best);
    if (move) idx = k;
    best = m.max ? std::max(best, v) : std::min(best, v);
  }
  return idx;
}

template <typename T>
std::vector<uint32_t> RunArg(JobId job, const std::vector<T>& input, View v, const jkhost::RunOptions& o) {
  Output<int32_t> out(v.count());
  JkArgReduceRecord r{input.data(), out.data(), v.length, v.inner};
  jktest::HostWith(o.workers).Run(job, r, v.count(), o);
  EXPECT_TRUE(out.buffer.GuardsIntact());
  return BitsOf(out.values());
}

TEST(ArgReduce, EdgeCases) {
  const struct {
    JobId job;
    std::vector<float> column;
    int32_t expected;
  } cases[] = {
      {JobId::ArgMaxF32Job, {3, 7, 7, 1}, 1},        {JobId::ArgMaxI32Job, {3, 7, 7, 1}, 1},
      {JobId::ArgMaxF32LastJob, {3, 7, 7, 1}, 2},    {JobId::ArgMaxI32LastJob, {3, 7, 7, 1}, 2},
      {JobId::ArgMinF32Job, {5, 2, 2, 9}, 1},        {JobId::ArgMinI32Job, {5, 2, 2, 9}, 1},
      {JobId::ArgMinF32LastJob, {5, 2, 2, 9}, 2},    {JobId::ArgMinI32LastJob, {5, 2, 2, 9}, 2},
      {JobId::ArgMaxF32Job, {4}, 0},                 {JobId::ArgMinI32LastJob, {4}, 0},
      {JobId::ArgMaxF32Job, {-kInf, -kInf}, 0},      {JobId::ArgMaxF32LastJob, {-kInf, -kInf}, 0},
      {JobId::ArgMinF32Job, {kInf, kInf}, 0},        {JobId::ArgMinF32LastJob, {kInf, kInf}, 0},
      {JobId::ArgMaxF32Job, {-kInf, -kMax}, 0},      {JobId::ArgMaxF32LastJob, {-kInf, -kMax}, 1},
      {JobId::ArgMaxF32Job, {0.0f, -0.0f}, 1},
      {JobId::ArgMaxF32Job, {5, kNaN, 1, 0}, 2},     {JobId::ArgMinF32Job, {5, kNaN, 9, 10}, 2},
      {JobId::ArgMaxF32LastJob, {5, kNaN, 1, 0}, 2}, {JobId::ArgMaxF32Job, {5, 1, kNaN}, 2},
      // ArgMinF32Last moves to a NaN and to the element after it, as ArgMaxF32Last does.
      {JobId::ArgMinF32LastJob, {5, kNaN, 9, 10}, 2}, {JobId::ArgMinF32LastJob, {5, kNaN}, 1},
      {JobId::ArgMinF32LastJob, {1, kNaN, 9, 0.5f}, 3},
  };
  for (const auto& c : cases) {
    const ArgMember& m = ArgMemberOf(c.job);
    JK_REQUIRE_JOB(m.job);
    SCOPED_TRACE(m.name);
    CheckColumnCase(c.column, static_cast<uint32_t>(c.expected), m.i32,
                    [&](const std::vector<uint32_t>& in, View v) { return RunArg(m.job, in, v, OneBatch()); });
  }
  // Integers beyond 2^24 compare exactly.
  CheckColumnBits({16777217u, 16777216u}, 1u, [&](const std::vector<uint32_t>& in, View v) {
    return RunArg(JobId::ArgMinI32Job, in, v, OneBatch());
  });
}

TEST(ArgReduce, AgainstReferenceUnderAnyWorkersAndSplit) {
  // Contiguous rows of 8 or more take the row-lane pass: 16 and 8 rows at a
  // time, then single rows; lengths below, at and past a block of 8. Runs
  // of 64 columns and more take the 64-column pass (107: then 32, 8 and 3
  // single columns), whole or cut by the batches.
  const View views[] = {{7, 13, 1},  {3, 40, 19}, {4, 6, 8},   {2, 11, 45},
                        {27, 21, 1}, {19, 8, 1},  {17, 16, 1}, {3, 9, 64}, {2, 17, 107}};
  for (const ArgMember& m : kArgMembers) {
    JK_REQUIRE_JOB(m.job);
    for (const View& v : views) {
      SCOPED_TRACE(testing::Message() << m.name << " inner " << v.inner);
      // Few distinct values so ties are common, NaN and infinities in the float data.
      std::mt19937 rng(v.size() + static_cast<int>(m.job));
      std::vector<float> f(v.size());
      std::vector<int32_t> i(v.size());
      const float specials[] = {kNaN, kInf, -kInf, -0.0f};
      for (int32_t e = 0; e < v.size(); ++e) {
        // Values near 0 and, one time in nine, near INT32_MIN, wrapping past
        // it to near INT32_MAX: formed in unsigned arithmetic, which wraps.
        i[e] = static_cast<int32_t>(static_cast<uint32_t>(rng() % 5) - 2u + (rng() % 9 == 0 ? 0x80000000u : 0u));
        f[e] = rng() % 11 == 0 ? specials[rng() % 4] : static_cast<float>(rng() % 5);
      }
      const auto once = m.i32 ? RunArg(m.job, i, v, OneBatch()) : RunArg(m.job, f, v, OneBatch());
      for (int32_t o = 0; o < v.count(); ++o) {
        const int32_t expected = m.i32 ? ReferenceArgI32(m, Column(i, v, o)) : ReferenceArgF32(m, Column(f, v, o));
        ASSERT_EQ(static_cast<int32_t>(once[o]), expected) << "column " << o;
      }
      for (const auto& s : Splits())
        ASSERT_EQ(m.i32 ? RunArg(m.job, i, v, s) : RunArg(m.job, f, v, s), once) << "workers " << s.workers;
    }
  }
}

// Contiguous rows, walked row by row (vectors of 8 and 32 passed over where
// no visit would change the state) or, where too many vectors in a group of
// 8 rows need their visits, as lanes of 8 rows for the next groups. Row
// counts that leave 1-7 rows over; lengths of one vector, one vector and a
// tail, whole and odd numbers of vectors and of groups of 32. Three kinds of
// rows: few values (ties everywhere), wide random values (the extreme found
// early, most vectors passed over), and rising ramps (every vector visited,
// so the batch turns to lanes); the specials and more ties are put where
// vectors and the tail meet (positions 7, 8, 31, 32, n - n % 8 - 1,
// n - n % 8 and n - 1), in a different spot per row.
TEST(ArgReduce, ContiguousRowsMatchEachRowWalkedAlone) {
  const float specials[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, kMax, -kMax};
  for (const ArgMember& m : kArgMembers) {
    JK_REQUIRE_JOB(m.job);
    for (int kind = 0; kind < 3; ++kind) {
      for (int32_t rows : {8, 13, 16, 29}) {
        for (int32_t n : {8, 15, 16, 17, 33, 130, 301}) {
          SCOPED_TRACE(testing::Message() << m.name << " kind " << kind << " rows " << rows << " length " << n);
          const View v{rows, n, 1};
          std::mt19937 rng(static_cast<uint32_t>(kind * 100000 + rows * 1000 + n));
          std::vector<float> f(v.size());
          std::vector<int32_t> i(v.size());
          for (int32_t e = 0; e < v.size(); ++e) {
            const int32_t k = e % n;
            if (kind == 0) {
              f[e] = static_cast<float>(rng() % 4);
              i[e] = static_cast<int32_t>(rng() % 4) + (rng() % 7 == 0 ? INT32_MIN : 0);
            } else if (kind == 1) {
              f[e] = static_cast<float>(static_cast<int32_t>(rng() % 2000001) - 1000000) * 0x1p-10f;
              i[e] = static_cast<int32_t>(rng());
            } else {  // rising for ArgMax, falling for ArgMin, in steps of 2 with ties
              f[e] = static_cast<float>(m.max ? k / 2 : -(k / 2));
              i[e] = m.max ? k / 2 : -(k / 2);
            }
          }
          const int32_t edges[] = {7, 8, 31, 32, n - n % 8 - 1, n - n % 8, n - 1};
          for (int32_t r = 0; r < rows; ++r) {
            for (int s = 0; s < 2; ++s) {
              const int32_t k = edges[(r + 3 * s) % 7];
              if (k < 0 || k >= n || (r + s) % 3 == 2) continue;
              f[v.At(r, k)] = specials[(r + s) % 7];
              i[v.At(r, k)] = (r + s) % 2 ? INT32_MAX : INT32_MIN;
            }
          }
          const auto once = m.i32 ? RunArg(m.job, i, v, OneBatch()) : RunArg(m.job, f, v, OneBatch());
          for (int32_t o = 0; o < rows; ++o) {
            const int32_t expected = m.i32 ? ReferenceArgI32(m, Column(i, v, o)) : ReferenceArgF32(m, Column(f, v, o));
            ASSERT_EQ(static_cast<int32_t>(once[o]), expected) << "row " << o;
          }
          for (const auto& s : Splits())
            ASSERT_EQ(m.i32 ? RunArg(m.job, i, v, s) : RunArg(m.job, f, v, s), once) << "workers " << s.workers;
        }
      }
    }
  }
}

// ---- Hardmax ----------------------------------------------------------------------

std::vector<float> RunHardmax(const std::vector<float>& input, View v, const jkhost::RunOptions& o) {
  jktest::Guarded out(v.size(), 5.0f);
  JkHardmaxRecord r{input.data(), out.data(), v.length, v.inner};
  jktest::HostWith(o.workers).Run(JobId::HardmaxF32Job, r, v.count(), o);
  EXPECT_TRUE(out.GuardsIntact());
  return std::vector<float>(out.data(), out.data() + v.size());
}

TEST(Hardmax, EdgeCasesInBothLayouts) {
  JK_REQUIRE_JOB(JobId::HardmaxF32Job);
  const struct {
    std::vector<float> column;
    int32_t chosen;
  } cases[] = {
      {{3, 7, 7, 1}, 1},           {{2}, 0},          {{-kInf, -kInf, -kInf}, 0},
      {{1, kNaN, 0.5f}, 1},        {{1, kNaN, 2}, 2}, {{kNaN, -kInf}, 0},
      {{-kMax, -kMax}, 0},
  };
  for (const auto& c : cases) {
    const int32_t n = static_cast<int32_t>(c.column.size());
    for (int32_t inner : {1, 3}) {
      View v{2, n, inner};
      std::vector<float> input(v.size());
      for (int32_t o = 0; o < v.count(); ++o)
        for (int32_t k = 0; k < n; ++k) input[v.At(o, k)] = c.column[k];
      const auto out = RunHardmax(input, v, OneBatch());
      for (int32_t o = 0; o < v.count(); ++o)
        for (int32_t k = 0; k < n; ++k)
          ASSERT_EQ(Bits(out[v.At(o, k)]), Bits(k == c.chosen ? 1.0f : 0.0f)) << "column " << o << " k " << k;
    }
  }
}

TEST(Hardmax, IdenticalUnderAnyWorkersAndSplit) {
  JK_REQUIRE_JOB(JobId::HardmaxF32Job);
  const View v{4, 9, 10};
  std::vector<float> input = jktest::RandomFloats(v.size(), 5);
  for (size_t e = 0; e < input.size(); e += 7) input[e] = std::round(input[e]);  // ties
  const auto once = RunHardmax(input, v, OneBatch());
  for (int32_t o = 0; o < v.count(); ++o) {
    int32_t best = 0;
    for (int32_t k = 1; k < v.length; ++k)
      if (input[v.At(o, k)] > input[v.At(o, best)]) best = k;
    for (int32_t k = 0; k < v.length; ++k) ASSERT_EQ(once[v.At(o, k)], k == best ? 1.0f : 0.0f);
  }
  for (const auto& s : Splits()) ASSERT_EQ(RunHardmax(input, v, s), once);
}

}  // namespace
