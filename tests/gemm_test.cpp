// The GEMM core (micro-kernel, packing, block copy and clear, through the
// internal library) and MatMulJob through the module's exported entry.
#include <csetjmp>
#include <optional>
#include <string>

#include "kernels/gemm/gemm_core.h"
#include "runtime/host_table.h"
#include "test_util.h"

namespace {

using jk::gemm::ClearBlock;
using jk::gemm::ClearBlockGuarded;
using jk::gemm::CopyBlock;
using jk::gemm::CopyBlockGuarded;
using jk::gemm::GemmMicroKernel;
using jk::gemm::PackRows;
using jk::gemm::PackTransposed;
using jktest::Bits;

// ---- errors raised by internal routines -----------------------------------

struct Raised {
  std::string typeName;
  std::string message;
};

sigjmp_buf* t_jump = nullptr;
Raised t_raised;

[[noreturn]] void RecordAbort(const char* typeName, const char* message) {
  t_raised = {typeName, message};
  siglongjmp(*t_jump, 1);
}

// Runs fn with the internal library's abort slot pointing at a recorder;
// returns what was raised, if anything.
template <typename Fn>
std::optional<Raised> RaisedBy(Fn fn) {
  JkAbortFn saved = jk::rt::g_hostFunctions.module_abort;
  jk::rt::g_hostFunctions.module_abort = &RecordAbort;
  sigjmp_buf jump;
  t_jump = &jump;
  std::optional<Raised> result;
  if (sigsetjmp(jump, 0) == 0)
    fn();
  else
    result = t_raised;
  jk::rt::g_hostFunctions.module_abort = saved;
  return result;
}

void ExpectNull(const std::optional<Raised>& raised, const char* message) {
  ASSERT_TRUE(raised.has_value()) << "expected " << message;
  EXPECT_EQ(raised->typeName, "System.ArgumentNullException");
  EXPECT_EQ(raised->message, message);
}

// ---- micro-kernel ----------------------------------------------------------

// C(i, j) as one fma chain over k in increasing order.
float FmaChain(const float* a, int strideA, const float* b, int strideB, int i, int j, int depth, float start) {
  float v = start;
  for (int k = 0; k < depth; ++k) v = __builtin_fmaf(a[i * strideA + k], b[k * strideB + j], v);
  return v;
}

struct MicroCase {
  int rows, columns, depth;
  bool accumulate;
};

TEST(GemmMicroKernel, MatchesScalarFmaChain) {
  // Rows around the 4-row block, columns that use every column block shape
  // (24, 16, 8 and combinations), depths 1 to beyond a cache line.
  const MicroCase cases[] = {
      {1, 8, 1, false},   {4, 24, 1, false},  {5, 40, 7, false},  {3, 16, 17, true},  {2, 48, 3, true},
      {9, 56, 33, false}, {8, 72, 64, true},  {7, 32, 5, false},  {6, 8, 100, true},  {13, 88, 11, false},
      {0, 24, 4, false},  {4, 0, 4, true},
  };
  for (const MicroCase& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.rows << "x" << t.columns << " depth " << t.depth << " acc " << t.accumulate);
    // Strides wider than the panels, so a row overrun would read or write the gap.
    const int strideA = t.depth + 3, strideB = t.columns + 5, strideC = t.columns + 9;
    auto a = jktest::RandomFloats(static_cast<size_t>(std::max(t.rows, 1)) * strideA, 11 + t.rows);
    auto b = jktest::RandomFloats(static_cast<size_t>(t.depth) * strideB, 23 + t.columns);
    auto old = jktest::RandomFloats(static_cast<size_t>(std::max(t.rows, 1)) * strideC, 37, -4.0f, 4.0f);
    jktest::Guarded c(old.size());
    std::copy(old.begin(), old.end(), c.data());
    GemmMicroKernel(a.data(), strideA, b.data(), strideB, c.data(), strideC, t.rows, t.columns, t.depth, t.accumulate);
    for (int i = 0; i < std::max(t.rows, 1); ++i)
      for (int j = 0; j < strideC; ++j) {
        const size_t at = static_cast<size_t>(i) * strideC + j;
        float expected = old[at];
        if (i < t.rows && j < t.columns)
          expected = FmaChain(a.data(), strideA, b.data(), strideB, i, j, t.depth, t.accumulate ? old[at] : 0.0f);
        ASSERT_EQ(Bits(c[at]), Bits(expected)) << "C(" << i << ", " << j << ")";
      }
    EXPECT_TRUE(c.GuardsIntact());
  }
}

TEST(GemmMicroKernel, DepthOneIsOneRoundedProduct) {
  const float a[2] = {1.0f + 0x1p-12f, 3.0f};
  float b[8];
  for (int j = 0; j < 8; ++j) b[j] = 1.0f + j * 0x1p-12f;
  float c[16];
  std::fill(c, c + 16, 99.0f);
  GemmMicroKernel(a, 1, b, 8, c, 8, 2, 8, 1, false);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(Bits(c[i * 8 + j]), Bits(static_cast<float>(double(a[i]) * b[j])));
}

TEST(GemmMicroKernel, ColumnsPastLastGroupOfEightKeepOldValues) {
  std::vector<float> a(3 * 2, 1.0f), b(2 * 12, 2.0f);
  jktest::Guarded c(3 * 12, -7.0f);
  GemmMicroKernel(a.data(), 2, b.data(), 12, c.data(), 12, 3, 12, 2, false);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 12; ++j) EXPECT_EQ(c[i * 12 + j], j < 8 ? 4.0f : -7.0f) << i << ", " << j;
  EXPECT_TRUE(c.GuardsIntact());
}

TEST(GemmMicroKernel, AccumulatesOntoOldValues) {
  std::vector<float> a(4 * 3, 1.0f), b(3 * 24, 1.0f), c(4 * 24, 1.0f);
  GemmMicroKernel(a.data(), 3, b.data(), 24, c.data(), 24, 4, 24, 3, true);
  for (float v : c) EXPECT_EQ(v, 4.0f);
}

TEST(GemmMicroKernel, SplitDepthEqualsOneCall) {
  const int rows = 6, columns = 40, depth = 29;
  auto a = jktest::RandomFloats(rows * depth, 5), b = jktest::RandomFloats(depth * columns, 6);
  std::vector<float> whole(rows * columns), split(rows * columns);
  GemmMicroKernel(a.data(), depth, b.data(), columns, whole.data(), columns, rows, columns, depth, false);
  // Depth blocks 10, 10 and 9, the later ones accumulating.
  for (int k0 = 0; k0 < depth; k0 += 10)
    GemmMicroKernel(a.data() + k0, depth, b.data() + k0 * columns, columns, split.data(), columns, rows, columns,
                    std::min(10, depth - k0), k0 > 0);
  for (int i = 0; i < rows * columns; ++i) ASSERT_EQ(Bits(whole[i]), Bits(split[i])) << i;
}

// ---- packing ---------------------------------------------------------------

TEST(PackRows, PadsToEightWithZeros) {
  const int rows = 3, columns = 13, sourceStride = 17, destinationStride = 16;
  auto source = jktest::RandomFloats(rows * sourceStride, 9);
  jktest::Guarded destination(rows * destinationStride, 5.0f);
  PackRows(rows, columns, source.data(), sourceStride, destination.data(), destinationStride, true);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < destinationStride; ++c)
      EXPECT_EQ(Bits(destination[r * destinationStride + c]), Bits(c < columns ? source[r * sourceStride + c] : 0.0f));
  EXPECT_TRUE(destination.GuardsIntact());
}

TEST(PackRows, WithoutPaddingCopiesOnlyTheBlock) {
  const int rows = 4, columns = 21, stride = 27;
  auto source = jktest::RandomFloats(rows * stride, 10);
  jktest::Guarded destination(rows * stride, 5.0f);
  PackRows(rows, columns, source.data(), stride, destination.data(), stride, false);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < stride; ++c)
      EXPECT_EQ(Bits(destination[r * stride + c]), Bits(c < columns ? source[r * stride + c] : 5.0f));
  EXPECT_TRUE(destination.GuardsIntact());
}

TEST(PackTransposed, IsTheExactTranspose) {
  // Rows through the 4-row path and the single-row path, columns through the
  // 4 x 4 transposes and the value-by-value tail.
  const int shapes[][2] = {{6, 5}, {4, 4}, {1, 1}, {9, 11}, {3, 8}, {12, 17}};
  for (const auto& shape : shapes) {
    const int rows = shape[0], columns = shape[1];
    for (bool pad : {false, true}) {
      if (pad && columns % 8 == 0) continue;
      SCOPED_TRACE(::testing::Message() << rows << "x" << columns << " pad " << pad);
      const int sourceStride = rows + 3;
      const int destinationStride = pad ? (columns + 7) / 8 * 8 : columns + 2;
      auto source = jktest::RandomFloats(columns * sourceStride, 12);
      jktest::Guarded destination(rows * destinationStride, 5.0f);
      PackTransposed(rows, columns, source.data(), sourceStride, destination.data(), destinationStride, pad);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < destinationStride; ++c) {
          const float expected = c < columns ? source[c * sourceStride + r] : (pad ? 0.0f : 5.0f);
          ASSERT_EQ(Bits(destination[r * destinationStride + c]), Bits(expected)) << r << ", " << c;
        }
      EXPECT_TRUE(destination.GuardsIntact());
    }
  }
}

// ---- block copy and clear --------------------------------------------------

TEST(CopyBlock, CopiesExactlyTheCount) {
  for (uint64_t count : {0u, 1u, 7u, 31u, 32u, 33u, 64u, 101u}) {
    for (int offset : {0, 1, 3}) {
      std::vector<unsigned char> source(200), destination(200, 0xEE), cleared(200, 0xEE);
      for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + 1);
      CopyBlock(destination.data() + offset, source.data() + 2, count);
      ClearBlock(cleared.data() + offset, count);
      for (size_t i = 0; i < destination.size(); ++i) {
        const bool inside = i >= static_cast<size_t>(offset) && i < offset + count;
        ASSERT_EQ(destination[i], inside ? source[i - offset + 2] : 0xEE) << count << " at " << i;
        ASSERT_EQ(cleared[i], inside ? 0 : 0xEE) << count << " at " << i;
      }
    }
  }
}

TEST(BlockGuards, NullChecksAndTheirOrder) {
  unsigned char buffer[4] = {1, 2, 3, 4};
  // Nothing to move: no check, no access.
  EXPECT_FALSE(RaisedBy([] { CopyBlockGuarded(nullptr, nullptr, 0); }));
  EXPECT_FALSE(RaisedBy([] { ClearBlockGuarded(nullptr, 0); }));
  ExpectNull(RaisedBy([&] { CopyBlockGuarded(buffer, nullptr, 1); }), "source");
  ExpectNull(RaisedBy([&] { CopyBlockGuarded(nullptr, buffer, 1); }), "destination");
  ExpectNull(RaisedBy([] { CopyBlockGuarded(nullptr, nullptr, 1); }), "destination");
  ExpectNull(RaisedBy([] { ClearBlockGuarded(nullptr, 3); }), "destination");
  EXPECT_EQ(buffer[0], 1);
}

TEST(BlockGuards, PackingRaisesForNullRows) {
  std::vector<float> source(64, 1.0f);
  ExpectNull(RaisedBy([&] { PackRows(2, 13, source.data(), 13, nullptr, 16, true); }), "destination");
  ExpectNull(RaisedBy([&] { PackRows(2, 8, source.data(), 8, nullptr, 8, false); }), "destination");
  jktest::Guarded destination(32, 5.0f);
  ExpectNull(RaisedBy([&] { PackRows(2, 13, nullptr, 13, destination.data(), 16, true); }), "source");
  // The padding group was written before the copy found the null source.
  EXPECT_EQ(destination[8], 0.0f);
  EXPECT_EQ(destination[0], 5.0f);
  ExpectNull(RaisedBy([&] { PackTransposed(5, 3, source.data(), 5, nullptr, 8, true); }), "destination");
  ExpectNull(RaisedBy([&] { PackTransposed(2, 3, source.data(), 2, nullptr, 8, true); }), "destination");
  EXPECT_TRUE(destination.GuardsIntact());
}

}  // namespace
