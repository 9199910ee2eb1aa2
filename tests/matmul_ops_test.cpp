// The MatMul and Gemm operators: ONNX shapes and broadcasting, the values
// MatMulJob computes, and validation before any record is built.
#include <initializer_list>

#include "jkhost/ops/matmul.h"
#include "test_util.h"

namespace {

using jkhost::DType;
using jkhost::Shape;
using jkhost::Tensor;
using jktest::Bits;

Tensor RandomTensor(Shape shape, uint32_t seed) {
  const int64_t n = jkhost::ElementCount(shape);
  return Tensor::F32(shape, jktest::RandomFloats(static_cast<size_t>(n), seed));
}

// ONNX MatMul by definition: promote 1-D operands, broadcast the batch
// dimensions, and compute every element as one fma chain in increasing k
// (the order MatMulJob fixes).
std::vector<float> ReferenceMatMul(const Tensor& a, const Tensor& b, Shape* outShape) {
  Shape sa = a.shape(), sb = b.shape();
  if (sa.size() == 1) sa.insert(sa.begin(), 1);
  if (sb.size() == 1) sb.push_back(1);
  const int64_t m = sa[sa.size() - 2], k = sa.back(), n = sb.back();
  const size_t rank = std::max(sa.size(), sb.size()) - 2;
  Shape batch(rank), ia(rank), ib(rank);
  for (size_t i = 0; i < rank; ++i) {
    ia[i] = i + sa.size() - 2 >= rank ? sa[i + sa.size() - 2 - rank] : 1;
    ib[i] = i + sb.size() - 2 >= rank ? sb[i + sb.size() - 2 - rank] : 1;
    batch[i] = std::max(ia[i], ib[i]);
  }
  *outShape = batch;
  if (a.rank() > 1) outShape->push_back(m);
  if (b.rank() > 1) outShape->push_back(n);
  const int64_t matrices = jkhost::ElementCount(batch);
  std::vector<float> out(static_cast<size_t>(matrices * m * n));
  for (int64_t j = 0; j < matrices; ++j) {
    int64_t rem = j, ja = 0, jb = 0, strideA = 1, strideB = 1;
    for (size_t d = rank; d-- > 0;) {
      const int64_t i = rem % batch[d];
      rem /= batch[d];
      ja += (ia[d] == 1 ? 0 : i) * strideA;
      jb += (ib[d] == 1 ? 0 : i) * strideB;
      strideA *= ia[d];
      strideB *= ib[d];
    }
    const float* pa = a.data<float>() + ja * m * k;
    const float* pb = b.data<float>() + jb * k * n;
    for (int64_t r = 0; r < m; ++r)
      for (int64_t c = 0; c < n; ++c) {
        float v = 0.0f;
        for (int64_t q = 0; q < k; ++q) v = __builtin_fmaf(pa[r * k + q], pb[q * n + c], v);
        out[static_cast<size_t>((j * m + r) * n + c)] = v;
      }
  }
  return out;
}

TEST(MatMulOp, OnnxShapesAndFmaChainValues) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  const std::pair<Shape, Shape> cases[] = {
      {{7}, {7}},                          // dot product: a scalar
      {{9}, {9, 20}},                      // row vector times matrix
      {{20, 9}, {9}},                      // matrix times column vector
      {{1, 33}, {33, 1}},                  // M = N = 1
      {{5, 300}, {300, 37}},               // K over several depth blocks, ragged N
      {{2, 3, 6, 10}, {10, 17}},           // B broadcast over two batch dimensions
      {{3, 1, 4, 8}, {1, 4, 8, 12}},       // both broadcast, in different dimensions
      {{2, 1, 3, 5, 6}, {4, 1, 6, 9}},     // ranks differ
      {{130, 96}, {96, 128}},              // large enough for the packed-panel route
      {{3, 100, 70}, {70, 72}},            // packed route with one B for three products
      {{0, 5}, {5, 8}},                    // empty output
      {{6, 0}, {0, 10}},                   // empty product: zeros
      {{64, 2048}, {2048, 64}},            // fewer bands than workers: column slabs
      {{40, 3000}, {3000, 50}},            // the same with a ragged last slab
  };
  for (const auto& [shapeA, shapeB] : cases) {
    SCOPED_TRACE(jkhost::ShapeString(shapeA) + " x " + jkhost::ShapeString(shapeB));
    const Tensor a = RandomTensor(shapeA, 1), b = RandomTensor(shapeB, 2);
    Shape expectedShape;
    const std::vector<float> expected = ReferenceMatMul(a, b, &expectedShape);
    for (int workers : jktest::WorkerCounts()) {
      const Tensor y = jkhost::MatMul(jktest::HostWith(workers), a, b);
      ASSERT_EQ(y.shape(), expectedShape);
      for (int64_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(Bits(y.data<float>()[i]), Bits(expected[i])) << "element " << i << ", " << workers << " workers";
    }
  }
}

TEST(MatMulOp, LargeProductsTakeThePanelRoute) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  // Products big enough to repay it have B laid out once in 24-wide panels
  // that the job reads in place; like small products with tiles a multiple
  // of 8 wide, they then allocate no scratch. A ragged last panel (N = 130)
  // goes through the job's scratch tiles.
  jkhost::Host host(1);
  const int64_t before = jkhost::Memory(2).allocations;
  jkhost::MatMul(host, RandomTensor({8, 16}, 1), RandomTensor({16, 24}, 2));
  EXPECT_EQ(jkhost::Memory(2).allocations, before);
  for (const Shape& shapeB : {Shape{96, 128}, Shape{96, 130}}) {
    const Tensor a = RandomTensor({130, 96}, 1), b = RandomTensor(shapeB, 2);
    const int64_t start = jkhost::Memory(2).allocations;
    const Tensor y = jkhost::MatMul(host, a, b);
    if (shapeB[1] % 8 == 0) {
      EXPECT_EQ(jkhost::Memory(2).allocations, start);
    }
    Shape shape;
    const std::vector<float> expected = ReferenceMatMul(a, b, &shape);
    for (int64_t i = 0; i < y.size(); ++i) ASSERT_EQ(Bits(y.data<float>()[i]), Bits(expected[i])) << i;
  }
}

TEST(MatMulOp, PanelsPackedOnThePoolGiveTheFmaChain) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  // Products large enough that the one-shot operator lays B out in panels
  // (B stored as is and transposed), with a ragged last panel and a depth
  // that is not a multiple of the packing's row blocks: on several of the
  // pool's workers, and on one worker with an A that fits L2 in groups of
  // panels, the last group narrower. Every element is still the fma chain.
  struct Case {
    int64_t m, n, k;
  };
  for (const Case& t : {Case{340, 730, 730}, Case{93, 200, 2800}}) {
    const int64_t m = t.m, n = t.n, k = t.k;
    const std::vector<float> a = jktest::RandomFloats(static_cast<size_t>(m * k), 1);
    const std::vector<float> b = jktest::RandomFloats(static_cast<size_t>(k * n), 2);
    for (bool transposeB : {false, true}) {
      std::vector<float> expected(static_cast<size_t>(m * n));
      for (int64_t r = 0; r < m; ++r)
        for (int64_t c = 0; c < n; ++c) {
          float v = 0.0f;
          for (int64_t q = 0; q < k; ++q) v = __builtin_fmaf(a[r * k + q], b[transposeB ? c * k + q : q * n + c], v);
          expected[static_cast<size_t>(r * n + c)] = v;
        }
      for (int workers : jktest::WorkerCounts()) {
        SCOPED_TRACE(::testing::Message() << m << " x " << n << " x " << k << ", transposeB " << transposeB << ", "
                                          << workers << " workers");
        std::vector<float> c(static_cast<size_t>(m * n), 7.0f);
        jkhost::MatMulInto(jktest::HostWith(workers), a.data(), b.data(), c.data(), m, n, k, false, transposeB, false);
        for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(Bits(c[i]), Bits(expected[i])) << i;
      }
    }
  }
}

TEST(MatMulOp, FewRowsOverCopiedSlabsOfBGiveTheFmaChain) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  // A few rows by a B larger than L2 whose rows are 4 KiB apart: on one
  // worker B is copied slab by slab to a stride off the power of two and
  // the slabs accumulate onto C. A depth that ends in a partial slab, a
  // partial 4-row block, A stored transposed, and accumulation onto C.
  struct Case {
    int64_t m, k;
    bool transposeA, accumulate;
  };
  const int64_t n = 1024;
  for (const Case& t : {Case{16, 520, false, false}, Case{9, 600, true, false}, Case{12, 520, false, true}}) {
    const std::vector<float> a = jktest::RandomFloats(static_cast<size_t>(t.m * t.k), 3);
    const std::vector<float> b = jktest::RandomFloats(static_cast<size_t>(t.k * n), 4);
    const std::vector<float> c0 = jktest::RandomFloats(static_cast<size_t>(t.m * n), 5);
    std::vector<float> expected(c0.size());
    for (int64_t r = 0; r < t.m; ++r)
      for (int64_t c = 0; c < n; ++c) {
        float v = t.accumulate ? c0[static_cast<size_t>(r * n + c)] : 0.0f;
        for (int64_t q = 0; q < t.k; ++q) v = __builtin_fmaf(a[t.transposeA ? q * t.m + r : r * t.k + q], b[q * n + c], v);
        expected[static_cast<size_t>(r * n + c)] = v;
      }
    for (int workers : jktest::WorkerCounts()) {
      SCOPED_TRACE(::testing::Message() << t.m << " x " << t.k << ", " << workers << " workers");
      std::vector<float> c = c0;
      jkhost::MatMulInto(jktest::HostWith(workers), a.data(), b.data(), c.data(), t.m, n, t.k, t.transposeA, false,
                         t.accumulate);
      for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(Bits(c[i]), Bits(expected[i])) << i;
    }
  }
}

TEST(MatMulOp, EveryRouteGivesTheFmaChainUnderRandomSplits) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  // One product per route the host picks from the shape and the workers:
  // B in panels (packed on the pool, one band per record on several
  // workers), a single row and four rows in tiles as wide as B, few rows by
  // a B whose rows are 4 KiB apart, column slabs, and accumulation onto C.
  // On the host's own worker counts and under explicit workers with random
  // batch sizes, every element is the fma chain in increasing k.
  struct Case {
    int64_t m, n, k;
    bool accumulate;
  };
  const jkhost::RunOptions splits[] = {jkhost::RunOptions{}, jktest::Split(2, 1, true, 3), jktest::Split(7, 1, true, 5),
                                       jktest::Split(7, 2)};
  for (const Case& t : {Case{340, 730, 730, false}, Case{1, 3000, 200, false}, Case{4, 2000, 300, true},
                        Case{16, 1024, 520, false}, Case{64, 64, 2048, false}, Case{130, 200, 96, true}}) {
    const std::vector<float> a = jktest::RandomFloats(static_cast<size_t>(t.m * t.k), 6);
    const std::vector<float> b = jktest::RandomFloats(static_cast<size_t>(t.k * t.n), 7);
    const std::vector<float> c0 = jktest::RandomFloats(static_cast<size_t>(t.m * t.n), 8);
    std::vector<float> expected(c0.size());
    for (int64_t r = 0; r < t.m; ++r)
      for (int64_t c = 0; c < t.n; ++c) {
        float v = t.accumulate ? c0[static_cast<size_t>(r * t.n + c)] : 0.0f;
        for (int64_t q = 0; q < t.k; ++q) v = __builtin_fmaf(a[r * t.k + q], b[q * t.n + c], v);
        expected[static_cast<size_t>(r * t.n + c)] = v;
      }
    for (int workers : jktest::WorkerCounts())
      for (const jkhost::RunOptions& split : splits) {
        if (split.workers > 0 && split.workers != workers) continue;
        SCOPED_TRACE(::testing::Message() << t.m << " x " << t.n << " x " << t.k << ", " << workers << " workers"
                                          << (split.randomBatches ? ", random batches" : ""));
        jkhost::Host& host = jktest::HostWith(workers);
        host.defaults() = split;
        std::vector<float> c = c0;
        jkhost::MatMulInto(host, a.data(), b.data(), c.data(), t.m, t.n, t.k, false, false, t.accumulate);
        host.defaults() = jkhost::RunOptions{};
        for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(Bits(c[i]), Bits(expected[i])) << i;
      }
  }
}

TEST(MatMulOp, RejectsInvalidShapesAndTypes) {
  jkhost::Host& host = jktest::HostWith(1);
  const Tensor scalar = Tensor::F32({}, {1.0f});
  EXPECT_THROW(jkhost::MatMul(host, scalar, RandomTensor({1, 3}, 1)), jkhost::ShapeError);
  EXPECT_THROW(jkhost::MatMul(host, RandomTensor({2, 3}, 1), RandomTensor({4, 5}, 2)), jkhost::ShapeError);
  EXPECT_THROW(jkhost::MatMul(host, RandomTensor({2, 2, 3}, 1), RandomTensor({3, 3, 4}, 2)), jkhost::ShapeError);
  EXPECT_THROW(jkhost::MatMul(host, Tensor(DType::I32, {2, 2}), RandomTensor({2, 2}, 2)), jkhost::UnsupportedError);
  // 2^32 output elements: refused before the output is allocated.
  EXPECT_THROW(jkhost::MatMul(host, Tensor(DType::F32, {65536, 1}), Tensor(DType::F32, {1, 65536})),
               jkhost::UnsupportedError);
  // Nine batch dimensions whose broadcast patterns alternate cannot be
  // merged into the eight entries of the batch walk.
  Shape sa, sb;
  for (int d = 0; d < 9; ++d) {
    sa.push_back(d % 2 ? 2 : 1);
    sb.push_back(d % 2 ? 1 : 2);
  }
  sa.insert(sa.end(), {1, 1});
  sb.insert(sb.end(), {1, 1});
  EXPECT_THROW(jkhost::MatMul(host, Tensor(DType::F32, sa), Tensor(DType::F32, sb)), jkhost::UnsupportedError);
  // The same count of dimensions merges when the pattern allows it.
  for (size_t d = 0; d < 9; ++d) sb[d] = sa[d];
  EXPECT_EQ(jkhost::MatMul(host, Tensor(DType::F32, sa), Tensor(DType::F32, sb)).rank(), 11u);
}

struct GemmCase {
  int m, n, k;
  bool transA, transB;
  float alpha, beta;
  Shape c;  // empty with hasC false: no C
  bool hasC;
};

// The Gemm operator's cases: shapes, transpositions, alpha and beta, and every
// broadcast form of C.
const GemmCase kGemmCases[] = {
    {5, 7, 9, false, false, 1.0f, 1.0f, {}, false},
    {5, 7, 9, true, false, 0.5f, 2.0f, {5, 7}, true},
    {5, 7, 9, false, true, 1.0f, -1.0f, {7}, true},
    {5, 7, 9, true, true, 3.0f, 1.0f, {5, 1}, true},
    {5, 7, 9, false, false, 1.0f, 0.25f, {1, 7}, true},
    {5, 7, 9, false, false, 1.0f, 1.5f, {}, true},  // scalar C
    {70, 90, 130, false, true, 1.0f, 1.0f, {90}, true},
    {96, 100, 80, false, false, -2.0f, 1.0f, {96, 100}, true},
    {1, 300, 64, true, true, 1.0f, 1.0f, {1, 300}, true},
};

// A case's operands from fixed seeds, and its attributes.
struct GemmOperands {
  Tensor a, b, c;
  jkhost::GemmAttributes attributes;
  explicit GemmOperands(const GemmCase& t)
      : a(RandomTensor(t.transA ? Shape{t.k, t.m} : Shape{t.m, t.k}, 3)),
        b(RandomTensor(t.transB ? Shape{t.n, t.k} : Shape{t.k, t.n}, 4)),
        c(RandomTensor(t.c, 5)) {
    attributes.alpha = t.alpha;
    attributes.beta = t.beta;
    attributes.transA = t.transA;
    attributes.transB = t.transB;
  }
};

TEST(GemmOp, MatchesDoublePrecisionReference) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  for (const GemmCase& t : kGemmCases) {
    SCOPED_TRACE(::testing::Message() << t.m << "x" << t.n << "x" << t.k << " tA " << t.transA << " tB " << t.transB
                                      << " alpha " << t.alpha << " beta " << t.beta << " C " << jkhost::ShapeString(t.c));
    const GemmOperands o(t);
    const Tensor &a = o.a, &b = o.b, &c = o.c;
    const jkhost::GemmAttributes& attributes = o.attributes;
    for (int workers : {1, 7}) {
      const Tensor y = jkhost::Gemm(jktest::HostWith(workers), a, b, t.hasC ? &c : nullptr, attributes);
      ASSERT_EQ(y.shape(), (Shape{t.m, t.n}));
      for (int i = 0; i < t.m; ++i)
        for (int j = 0; j < t.n; ++j) {
          double sum = 0, magnitude = 0;
          for (int q = 0; q < t.k; ++q) {
            const double x = a.data<float>()[t.transA ? q * t.m + i : i * t.k + q];
            const double z = b.data<float>()[t.transB ? j * t.k + q : q * t.n + j];
            sum += x * z;
            magnitude += std::fabs(x * z);
          }
          double expected = t.alpha * sum, bound = std::fabs(t.alpha) * magnitude;
          if (t.hasC) {
            const size_t ci = t.c.size() == 2 ? (t.c[0] == 1 ? 0 : i) * t.c[1] + (t.c[1] == 1 ? 0 : j)
                                              : (t.c.size() == 1 && t.c[0] != 1 ? j : 0);
            expected += double(t.beta) * c.data<float>()[ci];
            bound += std::fabs(double(t.beta) * c.data<float>()[ci]);
          }
          // One rounding per fma step, plus the scaling of A or B and of C.
          const double tolerance = (t.k + 3) * 0x1p-24 * bound + 1e-30;
          ASSERT_NEAR(y.data<float>()[i * t.n + j], expected, tolerance) << "Y(" << i << ", " << j << ")";
        }
    }
  }
}

TEST(GemmOp, ZeroBetaIgnoresC) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  const Tensor a = RandomTensor({3, 4}, 6), b = RandomTensor({4, 8}, 7);
  const Tensor c = Tensor::F32({8}, std::vector<float>(8, std::nanf("")));
  jkhost::GemmAttributes attributes;
  attributes.beta = 0.0f;
  const Tensor with = jkhost::Gemm(jktest::HostWith(1), a, b, &c, attributes);
  const Tensor without = jkhost::Gemm(jktest::HostWith(1), a, b, nullptr, attributes);
  for (int64_t i = 0; i < with.size(); ++i) EXPECT_EQ(Bits(with.data<float>()[i]), Bits(without.data<float>()[i]));
}

TEST(GemmOp, RejectsInvalidShapesAndTypes) {
  jkhost::Host& host = jktest::HostWith(1);
  const jkhost::GemmAttributes plain;
  jkhost::GemmAttributes transA;
  transA.transA = true;
  EXPECT_THROW(jkhost::Gemm(host, RandomTensor({2, 3, 4}, 1), RandomTensor({4, 5}, 2), nullptr, plain),
               jkhost::ShapeError);
  EXPECT_THROW(jkhost::Gemm(host, RandomTensor({2, 3}, 1), RandomTensor({4, 5}, 2), nullptr, plain), jkhost::ShapeError);
  EXPECT_THROW(jkhost::Gemm(host, RandomTensor({2, 3}, 1), RandomTensor({3, 5}, 2), nullptr, transA),
               jkhost::ShapeError);
  for (const Shape& bad : {Shape{2, 4}, Shape{3}, Shape{1, 2, 5}, Shape{5, 2}}) {
    const Tensor c = RandomTensor(bad, 3);
    EXPECT_THROW(jkhost::Gemm(host, RandomTensor({2, 3}, 1), RandomTensor({3, 5}, 2), &c, plain), jkhost::ShapeError)
        << jkhost::ShapeString(bad);
  }
  const Tensor ints(DType::I32, {3, 5});
  EXPECT_THROW(jkhost::Gemm(host, RandomTensor({2, 3}, 1), ints, nullptr, plain), jkhost::UnsupportedError);
}

}  // namespace

namespace {

// The prepared products give the bits of the one-shot operators on one
// worker, under any worker count and split, run after run.
const jkhost::RunOptions kPreparedSplits[] = {jktest::Split(1, 0), jktest::Split(2, 1, true, 3),
                                              jktest::Split(7, 1, true, 5), jktest::Split(7, 2)};

::testing::AssertionResult SameTensor(const Tensor& expected, const Tensor& got) {
  if (got.shape() != expected.shape())
    return ::testing::AssertionFailure() << "shape " << jkhost::ShapeString(got.shape()) << ", expected "
                                         << jkhost::ShapeString(expected.shape());
  for (int64_t i = 0; i < got.size(); ++i)
    if (Bits(got.data<float>()[i]) != Bits(expected.data<float>()[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << got.data<float>()[i] << " expected "
                                           << expected.data<float>()[i];
  return ::testing::AssertionSuccess();
}

// Each prepared layout, run twice and into a filled tensor under every split,
// gives the one-shot operator's bits.
template <class Prepared>
void ExpectPreparedGives(const Tensor& expected, std::initializer_list<const Prepared*> layouts, const Tensor& a) {
  for (const Prepared* layout : layouts)
    for (const jkhost::RunOptions& split : kPreparedSplits) {
      jkhost::Host& host = jktest::HostWith(split.workers);
      host.defaults() = split;
      for (int run = 0; run < 2; ++run) EXPECT_TRUE(SameTensor(expected, layout->Run(host, a))) << split.workers;
      Tensor into(DType::F32, expected.shape());
      std::fill(into.data<float>(), into.data<float>() + into.size(), 3.0f);
      layout->RunInto(host, a, into);
      EXPECT_TRUE(SameTensor(expected, into)) << "into, " << split.workers;
      host.defaults() = jkhost::RunOptions{};
    }
}

TEST(PreparedMatMul, SameBitsAsTheOneShotProduct) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  const std::pair<Shape, Shape> cases[] = {
      {{7}, {7}},                  {{9}, {9, 20}},           {{20, 9}, {9}},           {{1, 33}, {33, 1}},
      {{5, 300}, {300, 37}},       {{2, 3, 6, 10}, {10, 17}}, {{130, 96}, {96, 128}},  {{3, 100, 70}, {70, 72}},
      {{0, 5}, {5, 8}},            {{6, 0}, {0, 10}},         {{1, 64}, {64, 300}},    {{4, 520}, {520, 200}},
      {{16, 300}, {300, 260}},     {{64, 700}, {700, 48}},    {{300, 40}, {40, 23}},
  };
  for (const auto& [shapeA, shapeB] : cases) {
    SCOPED_TRACE(jkhost::ShapeString(shapeA) + " x " + jkhost::ShapeString(shapeB));
    const Tensor a = RandomTensor(shapeA, 1);
    Tensor b = RandomTensor(shapeB, 2);
    const Tensor expected = jkhost::MatMul(jktest::HostWith(1), a, b);
    // Panels, and B kept row-major for products expected to have one row.
    const jkhost::PreparedMatMul panels = jkhost::PrepareMatMul(jktest::HostWith(1), b);
    const jkhost::PreparedMatMul rowMajor = jkhost::PrepareMatMul(jktest::HostWith(1), b, 1);
    std::fill(b.data<float>(), b.data<float>() + b.size(), 5.0f);  // the prepared form holds its own layout
    ExpectPreparedGives<jkhost::PreparedMatMul>(expected, {&panels, &rowMajor}, a);
  }
}

TEST(PreparedMatMul, RejectsWhatMatMulRejects) {
  jkhost::Host& host = jktest::HostWith(1);
  EXPECT_THROW(jkhost::PrepareMatMul(host, Tensor(DType::I32, {3, 4})), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::PrepareMatMul(host, Tensor(DType::F32, {})), jkhost::ShapeError);
  EXPECT_THROW(jkhost::PrepareMatMul(host, Tensor(DType::F32, {2, 3, 4})), jkhost::UnsupportedError);
  const jkhost::PreparedMatMul p = jkhost::PrepareMatMul(host, RandomTensor({4, 5}, 1));
  EXPECT_THROW(p.Run(host, RandomTensor({3, 5}, 2)), jkhost::ShapeError);
  EXPECT_THROW(p.Run(host, Tensor(DType::I32, {3, 4})), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::PreparedMatMul().Run(host, RandomTensor({3, 4}, 2)), jkhost::ShapeError);
  Tensor a = RandomTensor({3, 4}, 2), wrong(DType::F32, {3, 4});
  EXPECT_THROW(p.RunInto(host, a, wrong), jkhost::ShapeError);
  Tensor view = a.Reshaped({3, 4});  // shares a's storage
  const jkhost::PreparedMatMul square = jkhost::PrepareMatMul(host, RandomTensor({4, 4}, 1));
  EXPECT_THROW(square.RunInto(host, a, view), jkhost::ShapeError);
}

TEST(PreparedGemm, SameBitsAsTheOneShotGemm) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  std::vector<GemmCase> cases(std::begin(kGemmCases), std::end(kGemmCases));
  cases.insert(cases.end(), {
      {200, 30, 20, false, true, 0.75f, 1.0f, {30}, true},  // A larger than B: alpha on the prepared panels
      {3, 40, 0, false, false, 1.0f, 1.0f, {40}, true},     // no depth: beta * C
  });
  for (const GemmCase& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.m << "x" << t.n << "x" << t.k << " tA " << t.transA << " tB " << t.transB
                                      << " alpha " << t.alpha << " C " << jkhost::ShapeString(t.c));
    const GemmOperands o(t);
    const Tensor &a = o.a, &b = o.b, &c = o.c;
    const jkhost::GemmAttributes& attributes = o.attributes;
    const Tensor expected = jkhost::Gemm(jktest::HostWith(1), a, b, t.hasC ? &c : nullptr, attributes);
    const jkhost::PreparedGemm panels = jkhost::PrepareGemm(jktest::HostWith(1), b, t.hasC ? &c : nullptr, attributes);
    const jkhost::PreparedGemm rowMajor =
        jkhost::PrepareGemm(jktest::HostWith(1), b, t.hasC ? &c : nullptr, attributes, 2);
    ExpectPreparedGives<jkhost::PreparedGemm>(expected, {&panels, &rowMajor}, a);
  }
}

TEST(PreparedGemm, RejectsCThatDoesNotBroadcast) {
  jkhost::Host& host = jktest::HostWith(1);
  const Tensor b = RandomTensor({4, 6}, 1);
  const Tensor wrong = RandomTensor({5}, 2);
  EXPECT_THROW(jkhost::PrepareGemm(host, b, &wrong, {}), jkhost::ShapeError);
  const Tensor c = RandomTensor({3, 6}, 2);
  const jkhost::PreparedGemm p = jkhost::PrepareGemm(host, b, &c, {});
  EXPECT_NO_THROW(p.Run(host, RandomTensor({3, 4}, 3)));
  EXPECT_THROW(p.Run(host, RandomTensor({2, 4}, 3)), jkhost::ShapeError);
  EXPECT_THROW(p.Run(host, RandomTensor({3, 5}, 3)), jkhost::ShapeError);
}

}  // namespace
