// The cumulative sums, through the exported entries of the module, against a
// sequential reference.
#include "reduce_test_util.h"

namespace {

using namespace jkreducetest;

// ---- cumulative sums ------------------------------------------------------------

template <typename T>
std::vector<T> ReferenceCumSum(const std::vector<T>& x, bool reverse, bool exclusive) {
  const size_t n = x.size();
  std::vector<T> out(n);
  T acc = T(0);
  for (size_t j = 0; j < n; ++j) {
    const size_t p = reverse ? n - 1 - j : j;
    if (exclusive) {
      out[p] = acc;
      if constexpr (std::is_same_v<T, int32_t>)
        acc = static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(x[p]));
      else
        acc += x[p];
    } else {
      if constexpr (std::is_same_v<T, int32_t>)
        acc = static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(x[p]));
      else
        acc += x[p];
      out[p] = acc;
    }
  }
  return out;
}

template <typename T>
std::vector<T> RunCumSum(const std::vector<T>& input, View v, bool reverse, bool exclusive,
                         const jkhost::RunOptions& o) {
  Output<T> out(v.size());
  JkCumSumRecord r{input.data(), out.data(), v.length, v.inner, static_cast<uint8_t>(reverse ? 3 : 0),
                   static_cast<uint8_t>(exclusive ? 1 : 0)};
  jktest::HostWith(o.workers).Run(std::is_same_v<T, float> ? JobId::CumSumF32Job : JobId::CumSumI32Job, r,
                                  v.count(), o);
  EXPECT_TRUE(out.buffer.GuardsIntact());
  return out.values();
}

TEST(CumSum, FourModesOfOneColumn) {
  JK_REQUIRE_JOB(JobId::CumSumF32Job);
  const struct {
    bool reverse, exclusive;
    std::vector<float> expected;
  } cases[] = {{false, false, {1, 3, 6}}, {true, false, {6, 5, 3}}, {false, true, {0, 1, 3}}, {true, true, {5, 3, 0}}};
  for (const auto& c : cases) {
    for (int32_t inner : {1, 11}) {
      View v{1, 3, inner};
      std::vector<float> input(v.size());
      for (int32_t o = 0; o < inner; ++o)
        for (int32_t k = 0; k < 3; ++k) input[v.At(o, k)] = static_cast<float>(k + 1);
      const auto out = RunCumSum(input, v, c.reverse, c.exclusive, OneBatch());
      for (int32_t o = 0; o < inner; ++o)
        for (int32_t k = 0; k < 3; ++k) ASSERT_EQ(out[v.At(o, k)], c.expected[k]) << c.reverse << c.exclusive;
    }
  }
  // One element: inclusive copies it, exclusive writes 0; a leading -0 becomes +0.
  EXPECT_EQ(RunCumSum<float>({-2.5f}, View{1, 1, 1}, false, false, OneBatch())[0], -2.5f);
  EXPECT_EQ(Bits(RunCumSum<float>({-2.5f}, View{1, 1, 1}, true, true, OneBatch())[0]), 0u);
  EXPECT_EQ(Bits(RunCumSum<float>({-0.0f, 1.0f}, View{1, 2, 1}, false, false, OneBatch())[0]), 0u);
  JK_REQUIRE_JOB(JobId::CumSumI32Job);
  EXPECT_EQ(RunCumSum<int32_t>({2147483647, 1}, View{1, 2, 1}, false, false, OneBatch()),
            (std::vector<int32_t>{2147483647, INT32_MIN}));
}

// Exclusive sums write their leading 0 themselves: into a poisoned buffer,
// forward and reverse, in the single-column, 8-column and 32-column passes
// (inner lengths 1, 8, 32 and 45 = 32 + 8 + 5).
TEST(CumSum, ExclusiveWritesItsFirstZeroInEveryPath) {
  JK_REQUIRE_JOB(JobId::CumSumF32Job);
  JK_REQUIRE_JOB(JobId::CumSumI32Job);
  for (int32_t inner : {1, 8, 32, 45, 64, 107}) {
    for (int32_t length : {1, 2, 5}) {
      const View v{3, length, inner};
      const auto f = jktest::RandomFloats(v.size(), 9, -4.0f, 4.0f);
      const auto i = DataI32(Op::Sum, v.size(), 9);
      for (bool reverse : {false, true}) {
        SCOPED_TRACE(testing::Message() << "inner " << inner << " length " << length << " reverse " << reverse);
        const auto fo = RunCumSum(f, v, reverse, true, OneBatch());
        const auto io = RunCumSum(i, v, reverse, true, OneBatch());
        for (int32_t o = 0; o < v.count(); ++o) {
          const auto fr = ReferenceCumSum(Column(f, v, o), reverse, true);
          const auto ir = ReferenceCumSum(Column(i, v, o), reverse, true);
          const int32_t first = reverse ? length - 1 : 0;
          ASSERT_EQ(Bits(fo[v.At(o, first)]), 0u) << "column " << o;
          ASSERT_EQ(io[v.At(o, first)], 0) << "column " << o;
          for (int32_t k = 0; k < length; ++k) {
            ASSERT_EQ(Bits(fo[v.At(o, k)]), Bits(fr[k])) << "column " << o << " k " << k;
            ASSERT_EQ(io[v.At(o, k)], ir[k]) << "column " << o << " k " << k;
          }
        }
      }
    }
  }
}

TEST(CumSum, BitExactInEveryPathUnderAnyWorkersAndSplit) {
  JK_REQUIRE_JOB(JobId::CumSumF32Job);
  JK_REQUIRE_JOB(JobId::CumSumI32Job);
  // {27, 21, 1}, {19, 8, 1} and {17, 16, 1} take the row-lane pass for
  // contiguous rows; runs of 64 columns and more the 64-column pass (107:
  // then 32, 8 and 3 single columns), whole or cut by the batches.
  const View views[] = {{5, 17, 1},  {3, 13, 20}, {2, 1, 9},    {4, 6, 8},  {2, 7, 70},
                        {27, 21, 1}, {19, 8, 1},  {17, 16, 1}, {3, 5, 64}, {2, 9, 107}};
  for (const View& v : views) {
    const auto f = jktest::RandomFloats(v.size(), v.size(), -1e3f, 1e3f);  // rounding at every step
    const auto i = DataI32(Op::Sum, v.size(), v.size());
    for (int mode = 0; mode < 4; ++mode) {
      const bool reverse = mode & 1, exclusive = mode & 2;
      SCOPED_TRACE(testing::Message() << "inner " << v.inner << " reverse " << reverse << " exclusive " << exclusive);
      std::vector<float> fe(v.size());
      std::vector<int32_t> ie(v.size());
      for (int32_t o = 0; o < v.count(); ++o) {
        const auto fr = ReferenceCumSum(Column(f, v, o), reverse, exclusive);
        const auto ir = ReferenceCumSum(Column(i, v, o), reverse, exclusive);
        for (int32_t k = 0; k < v.length; ++k) {
          fe[v.At(o, k)] = fr[k];
          ie[v.At(o, k)] = ir[k];
        }
      }
      for (const auto& s : Splits()) {
        ASSERT_EQ(BitsOf(RunCumSum(f, v, reverse, exclusive, s)), BitsOf(fe)) << "workers " << s.workers;
        ASSERT_EQ(RunCumSum(i, v, reverse, exclusive, s), ie) << "workers " << s.workers;
      }
    }
  }
}


// Contiguous rows summed as lanes, 8 rows at a time in pairs of blocks while
// the next 8 are fetched: row counts that leave 1-7 rows for the single-row
// pass; lengths of one block, of one pair, of a pair and a block, of pairs
// and a tail of 1-7; -0, infinities and NaN at the block edges (a row of
// -0 first sums to +0, an infinity turns the rest of the walk infinite or
// NaN), in a different spot per row; every mode, bit for bit against the
// walk of each row alone.
TEST(CumSum, ContiguousRowsMatchEachRowWalkedAlone) {
  JK_REQUIRE_JOB(JobId::CumSumF32Job);
  JK_REQUIRE_JOB(JobId::CumSumI32Job);
  const float specials[] = {-0.0f, kInf, -kInf, kNaN, -0.0f, kMax};
  for (int32_t rows : {8, 13, 16, 29}) {
    for (int32_t n : {8, 15, 16, 24, 33, 47, 130}) {
      const View v{rows, n, 1};
      auto f = jktest::RandomFloats(v.size(), static_cast<uint32_t>(rows * 1000 + n), -1e3f, 1e3f);
      const auto i = DataI32(Op::Sum, v.size(), static_cast<uint32_t>(rows * 1000 + n));
      const int32_t edges[] = {0, 7, 8, 15, 16, n - n % 8, n - 1};
      for (int32_t r = 0; r < rows; ++r) {
        if (r % 3 == 2) continue;  // some rows plain
        const int32_t k = edges[r % 7];
        if (k < n) f[v.At(r, k)] = specials[r % 6];
        if (r % 5 == 0)
          for (int32_t e = 0; e < n && e < 9; ++e) f[v.At(r, e)] = -0.0f;
      }
      for (int mode = 0; mode < 4; ++mode) {
        const bool reverse = mode & 1, exclusive = mode & 2;
        SCOPED_TRACE(testing::Message() << "rows " << rows << " length " << n << " reverse " << reverse
                                        << " exclusive " << exclusive);
        std::vector<float> fe(v.size());
        std::vector<int32_t> ie(v.size());
        for (int32_t o = 0; o < rows; ++o) {
          const auto fr = ReferenceCumSum(Column(f, v, o), reverse, exclusive);
          const auto ir = ReferenceCumSum(Column(i, v, o), reverse, exclusive);
          for (int32_t k = 0; k < n; ++k) {
            fe[v.At(o, k)] = fr[k];
            ie[v.At(o, k)] = ir[k];
          }
        }
        ASSERT_EQ(BitsOf(RunCumSum(f, v, reverse, exclusive, OneBatch())), BitsOf(fe));
        ASSERT_EQ(RunCumSum(i, v, reverse, exclusive, OneBatch()), ie);
        for (const auto& s : Splits()) {
          ASSERT_EQ(BitsOf(RunCumSum(f, v, reverse, exclusive, s)), BitsOf(fe)) << "workers " << s.workers;
          ASSERT_EQ(RunCumSum(i, v, reverse, exclusive, s), ie) << "workers " << s.workers;
        }
      }
    }
  }
}

}  // namespace
