// The GEMM core (micro-kernel, packing, block copy and clear, through the
// internal library) and MatMulJob through the module's exported entry.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <optional>
#include <string>

#include "jkhost/ops/matmul.h"
#include "jobkernels/records/record_policy.h"
#include "kernels/gemm/gemm_core.h"
#include "runtime/host_table.h"
#include "raised_by.h"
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

using jktest::Raised;
using jktest::RaisedBy;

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

// The guarded forms are inline, with 32-byte steps and then pieces of 16, 8,
// 4, 2 and 1 bytes: every tail length, at every alignment, moves exactly the
// count. A size known at the call (a full 32-float chunk) takes the unrolled
// steps.
TEST(BlockGuards, GuardedFormsMoveExactlyTheCount) {
  auto check = [](uint64_t count, int offset, auto copy, auto clear) {
    std::vector<unsigned char> source(300), destination(300, 0xEE), cleared(300, 0xEE);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + 1);
    copy(destination.data() + offset, source.data() + 2, count);
    clear(cleared.data() + offset, count);
    for (size_t i = 0; i < destination.size(); ++i) {
      const bool inside = i >= static_cast<size_t>(offset) && i < offset + count;
      ASSERT_EQ(destination[i], inside ? source[i - offset + 2] : 0xEE) << count << " at " << i;
      ASSERT_EQ(cleared[i], inside ? 0 : 0xEE) << count << " at " << i;
    }
  };
  for (uint64_t count = 0; count <= 200; ++count)
    for (int offset : {0, 1, 3, 4})
      check(count, offset, [](void* d, const void* s, uint64_t n) { CopyBlockGuarded(d, s, n); },
            [](void* d, uint64_t n) { ClearBlockGuarded(d, n); });
  for (int offset : {0, 1, 3, 4})
    check(128, offset, [](void* d, const void* s, uint64_t) { CopyBlockGuarded(d, s, 128); },
          [](void* d, uint64_t) { ClearBlockGuarded(d, 128); });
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

// ---- MatMulJob through the exported entry ------------------------------------

// One MatMulJob case: shapes, tiling, layout flags and a two-level batch
// (o0 inner, o1 outer) with each operand's matrix stride per level (0 where
// it is broadcast).
struct MatMulCase {
  int m, n, k;
  int blockM, blockN, blockK;
  bool transposeA, transposeB, accumulate;
  int pad = 0;  // extra elements in every row stride (single matrices only: C matrices are m * n apart)
  int o0 = 1, o1 = 1;
  int sa0 = 1, sa1 = 1, sb0 = 1, sb1 = 1;  // matrix strides; defaults: no broadcast
};

int BlocksPerBatch(const MatMulCase& t) {
  return t.n > t.m ? (t.n + t.blockN - 1) / t.blockN : (t.m + t.blockM - 1) / t.blockM;
}

struct MatMulData {
  std::vector<float> a, b, old;
  int strideA, strideB, strideC, aMatrices, bMatrices, matrices;
};

MatMulData MakeData(const MatMulCase& t, uint32_t seed) {
  MatMulData d;
  d.strideA = (t.transposeA ? t.m : t.k) + t.pad;
  d.strideB = (t.transposeB ? t.k : t.n) + t.pad;
  d.strideC = t.n + t.pad;
  d.matrices = t.o0 * t.o1;
  d.aMatrices = (t.sa0 ? t.o0 : 1) * (t.sa1 ? t.o1 : 1);
  d.bMatrices = (t.sb0 ? t.o0 : 1) * (t.sb1 ? t.o1 : 1);
  // Matrix j starts j * M * K after a whatever the strides; the last one
  // still needs its full strided extent.
  const size_t extentA = static_cast<size_t>(t.transposeA ? t.k : t.m) * d.strideA;
  const size_t extentB = static_cast<size_t>(t.transposeB ? t.n : t.k) * d.strideB;
  const size_t extentC = static_cast<size_t>(t.m) * d.strideC;
  d.a = jktest::RandomFloats((d.aMatrices - 1) * size_t(t.m) * t.k + extentA + 1, seed);
  d.b = jktest::RandomFloats((d.bMatrices - 1) * size_t(t.k) * t.n + extentB + 1, seed + 1);
  d.old = jktest::RandomFloats((d.matrices - 1) * size_t(t.m) * t.n + extentC + 1, seed + 2, -8.0f, 8.0f);
  return d;
}

JkMatMulRecord MakeRecord(const MatMulCase& t, const MatMulData& d, float* c) {
  JkMatMulRecord r;
  std::memset(&r, 0, sizeof r);
  for (int i = 0; i < 8; ++i) r.aBatchDivisors[i] = r.bBatchDivisors[i] = 1;
  r.aBatchDivisors[0] = r.bBatchDivisors[0] = t.o0;
  r.aBatchDivisors[1] = r.bBatchDivisors[1] = t.o1;
  const int sa0 = t.sa0, sa1 = t.sa1 ? (t.sa0 ? t.o0 : 1) : 0;
  const int sb0 = t.sb0, sb1 = t.sb1 ? (t.sb0 ? t.o0 : 1) : 0;
  r.aBatchWeights[0] = sa0;
  r.aBatchWeights[1] = sa1 - t.o0 * sa0;
  r.bBatchWeights[0] = sb0;
  r.bBatchWeights[1] = sb1 - t.o0 * sb0;
  r.a = d.a.data();
  r.b = d.b.data();
  r.c = c;
  r.m = t.m;
  r.n = t.n;
  r.k = t.k;
  r.strideA = d.strideA;
  r.strideB = d.strideB;
  r.strideC = d.strideC;
  r.transposeA = t.transposeA;
  r.transposeB = t.transposeB;
  r.accumulate = t.accumulate;
  r.blocksPerBatch = BlocksPerBatch(t);
  r.blockM = t.blockM;
  r.blockN = t.blockN;
  r.blockK = t.blockK;
  return r;
}

// The product as one fma chain per element in increasing k; every element
// outside the matrices keeps its old value.
std::vector<float> Reference(const MatMulCase& t, const MatMulData& d) {
  std::vector<float> c = d.old;
  for (int i1 = 0; i1 < t.o1; ++i1)
    for (int i0 = 0; i0 < t.o0; ++i0) {
      const int j = i1 * t.o0 + i0;
      const int ja = (t.sa0 ? i0 : 0) + (t.sa1 ? i1 * (t.sa0 ? t.o0 : 1) : 0);
      const int jb = (t.sb0 ? i0 : 0) + (t.sb1 ? i1 * (t.sb0 ? t.o0 : 1) : 0);
      const float* a = d.a.data() + size_t(ja) * t.m * t.k;
      const float* b = d.b.data() + size_t(jb) * t.k * t.n;
      float* out = c.data() + size_t(j) * t.m * t.n;
      for (int m = 0; m < t.m; ++m)
        for (int n = 0; n < t.n; ++n) {
          float v = t.accumulate ? out[m * d.strideC + n] : 0.0f;
          for (int k = 0; k < t.k; ++k) {
            const float x = t.transposeA ? a[k * d.strideA + m] : a[m * d.strideA + k];
            const float y = t.transposeB ? b[n * d.strideB + k] : b[k * d.strideB + n];
            v = __builtin_fmaf(x, y, v);
          }
          out[m * d.strideC + n] = v;
        }
    }
  return c;
}

::testing::AssertionResult SameBits(const std::vector<float>& expected, const jktest::Guarded& got) {
  for (size_t i = 0; i < expected.size(); ++i)
    if (Bits(expected[i]) != Bits(got[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " expected " << expected[i];
  return got.GuardsIntact();
}

// Runs the case on a fresh copy of the old C and returns it.
void RunMatMul(const MatMulCase& t, const MatMulData& d, jktest::Guarded& c, jkhost::Host& host,
               const jkhost::RunOptions& options) {
  std::copy(d.old.begin(), d.old.end(), c.data());
  JkMatMulRecord r = MakeRecord(t, d, c.data());
  host.Run(jk::JobId::MatMulJob, r, d.matrices * BlocksPerBatch(t), options);
}

TEST(MatMulJob, BitIdenticalToFmaChainUnderAnySplit) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  const MatMulCase cases[] = {
      // N > M, two column bands, the second ragged (4 wide, padded to 8).
      {3, 20, 5, 4, 16, 8, false, false, false},
      {3, 20, 5, 4, 16, 8, false, false, true},
      // N <= M, ragged last column tile, K over two depth blocks.
      {37, 29, 100, 8, 16, 64, false, false, false, 3},
      // Both transposed, three depth blocks, ragged rows and columns.
      {13, 45, 70, 8, 24, 32, true, true, true, 1},
      {9, 50, 33, 4, 32, 16, true, false, false},
      {50, 9, 21, 16, 8, 8, false, true, true, 2},
      // A single row, a single column.
      {1, 300, 77, 4, 64, 32, false, false, false},
      {100, 1, 40, 24, 8, 16, false, false, true},
      // Several row tiles per column band and several column tiles per row band.
      {70, 130, 260, 16, 48, 128, false, false, true, 5},
      {130, 70, 19, 12, 24, 7, true, false, false},
      // Broadcast batch: A along the outer level, B along the inner one.
      {5, 16, 9, 4, 8, 4, false, false, false, 0, 3, 2, 1, 0, 0, 1},
      {6, 11, 9, 4, 8, 4, true, true, true, 0, 3, 2, 1, 0, 0, 1},
      // Plain batch of 4 without broadcast, N > M.
      {4, 40, 12, 4, 16, 8, false, false, true, 0, 2, 2},
  };
  for (const MatMulCase& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.m << "x" << t.n << "x" << t.k << " blocks " << t.blockM << "/" << t.blockN
                                      << "/" << t.blockK << " tA " << t.transposeA << " tB " << t.transposeB
                                      << " acc " << t.accumulate << " batch " << t.o0 << "x" << t.o1);
    const MatMulData d = MakeData(t, 100 + t.m + t.n);
    const std::vector<float> expected = Reference(t, d);
    jktest::Guarded c(d.old.size());
    for (int workers : jktest::WorkerCounts()) {
      RunMatMul(t, d, c, jktest::HostWith(workers), jktest::Split(workers, 1));
      ASSERT_TRUE(SameBits(expected, c)) << workers << " workers, batches of 1";
      RunMatMul(t, d, c, jktest::HostWith(workers), jktest::Split(workers, 2, true, 7 + workers));
      ASSERT_TRUE(SameBits(expected, c)) << workers << " workers, random batches";
    }
  }
}

TEST(MatMulJob, BroadcastWalkPicksTheOperandMatrices) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  // Divisors (3, 2), weights (1, -3) for A and (0, 1) for B: batches 0-5 use
  // A matrices 0 1 2 0 1 2 and B matrices 0 0 0 1 1 1. Each A matrix is the
  // 1 x 1 value 10^j and each B matrix the value j + 1, so C = A * B names both.
  JkMatMulRecord r;
  std::memset(&r, 0, sizeof r);
  for (int i = 0; i < 8; ++i) r.aBatchDivisors[i] = r.bBatchDivisors[i] = 1;
  r.aBatchDivisors[0] = r.bBatchDivisors[0] = 3;
  r.aBatchDivisors[1] = r.bBatchDivisors[1] = 2;
  r.aBatchWeights[0] = 1;
  r.aBatchWeights[1] = -3;
  r.bBatchWeights[1] = 1;
  const float a[3] = {1.0f, 10.0f, 100.0f}, b[2] = {1.0f, 2.0f};
  jktest::Guarded c(6, -1.0f);
  r.a = a;
  r.b = b;
  r.c = c.data();
  r.m = r.n = r.k = 1;
  r.strideA = r.strideB = r.strideC = 1;
  r.blocksPerBatch = r.blockM = r.blockK = 1;
  r.blockN = 8;
  jktest::HostWith(2).Run(jk::JobId::MatMulJob, r, 6, jktest::Split(2, 1));
  const float expected[6] = {1, 10, 100, 2, 20, 200};
  for (int j = 0; j < 6; ++j) EXPECT_EQ(c[j], expected[j]) << "batch " << j;
  EXPECT_TRUE(c.GuardsIntact());
}

TEST(MatMulJob, EmptyDepthWritesZerosOrKeepsC) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  // Plain and ragged tiles, both band directions.
  const MatMulCase cases[] = {
      {5, 20, 0, 4, 16, 8, false, false, false, 2},
      {20, 5, 0, 4, 16, 8, true, true, false, 1},
  };
  for (MatMulCase t : cases) {
    for (bool accumulate : {false, true}) {
      t.accumulate = accumulate;
      MatMulData d = MakeData(t, 3);
      jktest::Guarded c(d.old.size());
      RunMatMul(t, d, c, jktest::HostWith(2), jktest::Split(2, 1));
      for (int m = 0; m < t.m; ++m)
        for (int j = 0; j < d.strideC; ++j) {
          const size_t at = size_t(m) * d.strideC + j;
          const float expected = (!accumulate && j < t.n) ? 0.0f : d.old[at];
          ASSERT_EQ(Bits(c[at]), Bits(expected)) << "acc " << accumulate << " C(" << m << ", " << j << ")";
        }
      EXPECT_TRUE(c.GuardsIntact());
    }
  }
}

TEST(MatMulJob, EmptyOutputWritesNothing) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  for (auto [m, n] : {std::pair{0, 16}, std::pair{16, 0}}) {
    MatMulCase t{std::max(m, 1), std::max(n, 1), 4, 4, 8, 4, false, false, false};
    MatMulData d = MakeData(t, 4);
    jktest::Guarded c(d.old.size(), 3.0f);
    JkMatMulRecord r = MakeRecord(t, d, c.data());
    r.m = m;
    r.n = n;
    r.blocksPerBatch = 2;
    jktest::HostWith(2).Run(jk::JobId::MatMulJob, r, 2, jktest::Split(2, 1));
    for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i], 3.0f);
    EXPECT_TRUE(c.GuardsIntact());
  }
}

TEST(MatMulJob, ScratchIsAllocatedOnceAndKeptPerWorker) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  // One worker, so that which panels get allocated does not depend on which
  // worker took the ragged band.
  jkhost::Host host(1);
  const MatMulCase transposed{13, 45, 70, 8, 24, 32, true, true, false};
  const MatMulCase plain{16, 48, 40, 8, 24, 16, false, false, false};
  MatMulData dt = MakeData(transposed, 5), dp = MakeData(plain, 6);
  jktest::Guarded ct(dt.old.size()), cp(dp.old.size());
  // Operands in micro-kernel layout and tiles a multiple of 8 wide: no scratch.
  const jkhost::MemoryStats start = jkhost::Memory(2);
  RunMatMul(plain, dp, cp, host, jktest::Split(1, 1));
  EXPECT_EQ(jkhost::Memory(2).allocations, start.allocations);
  // Transposed and ragged: the worker allocates its three panels once.
  RunMatMul(transposed, dt, ct, host, jktest::Split(1, 1));
  const jkhost::MemoryStats first = jkhost::Memory(2);
  EXPECT_EQ(first.allocations - start.allocations, 3);
  RunMatMul(transposed, dt, ct, host, jktest::Split(1, 1));
  EXPECT_EQ(jkhost::Memory(2).allocations, first.allocations);
  EXPECT_TRUE(SameBits(Reference(transposed, dt), ct));
  // Larger blocks: the retained panels are too small and are replaced.
  MatMulCase bigger = transposed;
  bigger.blockK = 64;
  RunMatMul(bigger, dt, ct, host, jktest::Split(1, 1));
  EXPECT_EQ(jkhost::Memory(2).allocations - first.allocations, 3);
  EXPECT_TRUE(SameBits(Reference(bigger, dt), ct));
  host.ReleaseWorkerRecords();
  EXPECT_EQ(jkhost::Memory(2).liveBlocks, start.liveBlocks);
}

// The host keeps each worker's panels from run to run and must release them
// whenever a block size changes: all three block sizes are in the policy's
// key, and the three panel pointers are its scratch. (A panel kept past a
// growth of blockK would be written beyond its end; checked here without
// running the job, so the fault does not depend on the heap's layout.)
TEST(MatMulJob, RecordPolicyKeysEveryBlockSize) {
  const jk::RecordPolicy* policy = jk::FindRecordPolicy(jk::JobId::MatMulJob);
  ASSERT_NE(policy, nullptr);
  auto keyed = [&](size_t offset) {
    for (auto [begin, size] : policy->keyRanges)
      if (offset >= begin && offset + sizeof(int32_t) <= begin + size) return true;
    return false;
  };
  EXPECT_TRUE(keyed(offsetof(JkMatMulRecord, blockM)));
  EXPECT_TRUE(keyed(offsetof(JkMatMulRecord, blockN)));
  EXPECT_TRUE(keyed(offsetof(JkMatMulRecord, blockK)));
  std::vector<size_t> scratch(policy->scratchOffsets.begin(), policy->scratchOffsets.end());
  std::sort(scratch.begin(), scratch.end());
  std::vector<size_t> expected = {offsetof(JkMatMulRecord, packedA), offsetof(JkMatMulRecord, packedB),
                                  offsetof(JkMatMulRecord, tileC)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scratch, expected);
}

// The retained panels hold blockM x blockK (packed A), blockN x blockK
// (packed B) and blockM x blockN (C tile) floats. When any of the three block
// sizes changes from one run to the next, the worker's panels are released
// and allocated again at the new sizes: what is live afterwards is exactly
// the new sizes, and the product is still right.
TEST(MatMulJob, ScratchIsReallocatedWhenABlockSizeChanges) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  jkhost::Host host(1);
  // Both operands transposed and a ragged last column tile: all three panels.
  MatMulCase t{13, 45, 70, 8, 24, 32, true, true, false};
  const MatMulData d = MakeData(t, 9);
  jktest::Guarded c(d.old.size());
  const jkhost::MemoryStats start = jkhost::Memory(2);
  const struct {
    const char* change;
    int blockM, blockN, blockK;
  } steps[] = {{"first run", 8, 24, 32}, {"blockK grows", 8, 24, 64}, {"blockM grows", 16, 24, 64},
               {"blockN grows", 16, 40, 64}, {"all shrink", 4, 16, 8}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    t.blockM = step.blockM;
    t.blockN = step.blockN;
    t.blockK = step.blockK;
    const int64_t before = jkhost::Memory(2).allocations;
    RunMatMul(t, d, c, host, jktest::Split(1, 1));
    EXPECT_EQ(jkhost::Memory(2).allocations - before, 3);
    EXPECT_EQ(jkhost::Memory(2).liveBlocks - start.liveBlocks, 3);
    EXPECT_EQ(jkhost::Memory(2).liveBytes - start.liveBytes,
              4 * (t.blockM * t.blockK + t.blockN * t.blockK + t.blockM * t.blockN));
    EXPECT_TRUE(SameBits(Reference(t, d), c));
  }
  host.ReleaseWorkerRecords();
  EXPECT_EQ(jkhost::Memory(2).liveBlocks, start.liveBlocks);
  EXPECT_EQ(jkhost::Memory(2).badFrees, start.badFrees);
}

TEST(MatMulJob, FailedAllocationRaisesOutOfMemory) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  jkhost::Host host(3);
  const MatMulCase t{13, 45, 70, 8, 24, 32, true, false, false};
  MatMulData d = MakeData(t, 8);
  jktest::Guarded c(d.old.size());
  jkhost::FailNextMallocs(1);
  try {
    RunMatMul(t, d, c, host, jktest::Split(3, 1));
    ADD_FAILURE() << "no error raised";
  } catch (const jkhost::KernelError& e) {
    EXPECT_EQ(e.typeName(), "System.OutOfMemoryException");
    EXPECT_EQ(e.message(), "");
  }
  EXPECT_TRUE(c.GuardsIntact());
  // The pool and the retained records stay usable.
  RunMatMul(t, d, c, host, jktest::Split(3, 1));
  EXPECT_TRUE(SameBits(Reference(t, d), c));
}

}  // namespace
