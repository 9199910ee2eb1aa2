// Soak: hundreds of kernel errors of every kind in a row on many workers,
// then correct runs. Every error must reach the caller with its exact type
// and message, and afterwards every run is bit-exact, no block is left
// allocated and every worker's frame-chain head is back to null.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jkhost/budget.h"
#include "jkhost/ops.h"
#include "test_util.h"

namespace {

using jk::JobId;

constexpr int kWorkers = 16;
constexpr int kErrorsPerKind = 100;

// A 64 x 44 by 44 x 20 product in bands of 4 rows (16 work indices), each a
// ragged 4 x 20 tile of depth 16: every worker allocates its scratch.
struct Product {
  std::vector<float> a = jktest::RandomFloats(64 * 44, 1), b = jktest::RandomFloats(44 * 20, 2);
  std::vector<float> c = std::vector<float>(64 * 20, 0.0f);
  JkMatMulRecord Record(const float* pa, const float* pb, float* pc) const {
    JkMatMulRecord r{};
    r.a = pa;
    r.b = pb;
    r.c = pc;
    r.m = 64;
    r.n = 20;
    r.k = 44;
    r.strideA = 44;
    r.strideB = 20;
    r.strideC = 20;
    r.blockM = 4;
    r.blockN = 24;
    r.blockK = 16;
    r.blocksPerBatch = 16;
    return r;
  }
  int32_t count() const { return 16; }
};

// One ragged 4 x 20 tile of depth 8 at the start of every operand, so that a
// null operand reaches the block copies as a null pointer (a tile further in
// would address memory past null, which no kernel checks).
JkMatMulRecord OneTile(const float* a, const float* b, float* c) {
  JkMatMulRecord r{};
  r.a = a;
  r.b = b;
  r.c = c;
  r.m = 4;
  r.n = 20;
  r.k = 8;
  r.strideA = 8;
  r.strideB = 20;
  r.strideC = 20;
  r.blocksPerBatch = 1;
  r.blockM = 4;
  r.blockN = 24;
  r.blockK = 8;
  return r;
}

// A 3 x 3 convolution of 4 channels into 8 over 20 x 20, padded.
struct Convolution {
  std::vector<float> x = jktest::RandomFloats(4 * 20 * 20, 3), w = jktest::RandomFloats(8 * 4 * 9, 4),
                     bias = jktest::RandomFloats(8, 5);
  std::vector<float> y = std::vector<float>(8 * 20 * 20, 0.0f);
  JkConvRecord Record(float* out) const {
    JkConvRecord r;
    std::memset(&r, 0, sizeof r);
    r.input = x.data();
    r.weights = w.data();
    r.bias = bias.data();
    r.output = out;
    r.hasBias = 1;
    r.groups = 1;
    r.inChannelsPerGroup = 4;
    r.outChannelsPerGroup = 8;
    r.spatialRank = 2;
    r.inputSpatialSize = 400;
    r.kernelSpatialSize = 9;
    r.outputSpatialSize = 400;
    for (int i = 0; i < 2; ++i) {
      r.inputShape[i] = 20;
      r.kernelShape[i] = 3;
      r.outputShape[i] = 20;
      r.strides[i] = 1;
      r.padsBegin[i] = 1;
      r.dilations[i] = 1;
    }
    r.outputMin = -3.4028235e38f;
    r.tilesPerGroup = static_cast<int32_t>(JkConvTilesPerGroup(r.outChannelsPerGroup, r.outputSpatialSize));
    return r;
  }
  int32_t count() const { return 4; }
};

struct ErrorKind {
  const char* name;
  const char* typeName;
  const char* message;
  std::function<void(jkhost::Host&)> run;
};


TEST(Soak, HundredsOfKernelErrorsOnManyWorkersThenCorrectRuns) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  JK_REQUIRE_JOB(JobId::ConvJob);
  const jkhost::MemoryStats scratchBefore = jkhost::Memory(2);
  const int64_t budgetBefore = jkhost::BudgetedBytes();
  jkhost::Host host(kWorkers);

  // What correct runs give, before any error.
  Product product;
  Convolution conv;
  JkMatMulRecord good = product.Record(product.a.data(), product.b.data(), product.c.data());
  host.Run(JobId::MatMulJob, good, product.count(), jktest::Split(kWorkers, 1));
  const std::vector<float> expectedC = product.c;
  JkConvRecord goodConv = conv.Record(conv.y.data());
  host.Run(JobId::ConvJob, goodConv, conv.count(), jktest::Split(kWorkers, 1));
  const std::vector<float> expectedY = conv.y;

  std::vector<float> scratchC(product.c.size()), scratchY(conv.y.size());
  const ErrorKind kinds[] = {
      {"MatMul without memory", "System.OutOfMemoryException", "",
       [&](jkhost::Host& h) {
         h.ReleaseWorkerRecords();  // every worker allocates afresh
         jkhost::FailNextMallocs(1 << 20);
         JkMatMulRecord r = product.Record(product.a.data(), product.b.data(), scratchC.data());
         h.Run(JobId::MatMulJob, r, product.count(), jktest::Split(kWorkers, 1));
       }},
      // The guarded copies: B packed for a ragged tile,
      // C read back for accumulation, C cleared by an empty product.
      {"MatMul with a null B", "System.ArgumentNullException", "source",
       [&](jkhost::Host& h) {
         JkMatMulRecord r = OneTile(product.a.data(), nullptr, scratchC.data());
         h.Run(JobId::MatMulJob, r, 1, jktest::Split(kWorkers, 1));
       }},
      {"MatMul accumulating into a null C", "System.ArgumentNullException", "source",
       [&](jkhost::Host& h) {
         JkMatMulRecord r = OneTile(product.a.data(), product.b.data(), nullptr);
         r.accumulate = 1;
         h.Run(JobId::MatMulJob, r, 1, jktest::Split(kWorkers, 1));
       }},
      {"MatMul of depth 0 into a null C", "System.ArgumentNullException", "destination",
       [&](jkhost::Host& h) {
         JkMatMulRecord r = OneTile(product.a.data(), product.b.data(), nullptr);
         r.k = 0;
         h.Run(JobId::MatMulJob, r, 1, jktest::Split(kWorkers, 1));
       }},
      {"Conv without memory", "System.OutOfMemoryException", "",
       [&](jkhost::Host& h) {
         h.ReleaseWorkerRecords();
         jkhost::FailNextMallocs(1 << 20);
         JkConvRecord r = conv.Record(scratchY.data());
         h.Run(JobId::ConvJob, r, conv.count(), jktest::Split(kWorkers, 1));
       }},
  };

  int raised = 0;
  for (const ErrorKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (int i = 0; i < kErrorsPerKind; ++i) {
      try {
        kind.run(host);
        ADD_FAILURE() << "no error raised";
        break;
      } catch (const jkhost::KernelError& e) {
        jkhost::FailNextMallocs(0);
        ASSERT_EQ(e.typeName(), kind.typeName);
        ASSERT_EQ(e.message(), kind.message);
        ++raised;
      }
    }
  }
  EXPECT_EQ(raised, kErrorsPerKind * static_cast<int>(std::size(kinds)));

  // Every worker's head is back to null, and correct runs are bit-exact
  // under any split.
  for (void* head : host.FrameChainHeads()) EXPECT_EQ(head, nullptr);
  EXPECT_EQ(host.FrameChainHeads().size(), static_cast<size_t>(kWorkers));
  int runsAfter = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::fill(product.c.begin(), product.c.end(), 0.0f);
    std::fill(conv.y.begin(), conv.y.end(), 0.0f);
    host.Run(JobId::MatMulJob, good, product.count(), jktest::Split(kWorkers, 1 + seed % 3, true, seed));
    host.Run(JobId::ConvJob, goodConv, conv.count(), jktest::Split(kWorkers, 1, true, seed));
    ASSERT_EQ(0, std::memcmp(product.c.data(), expectedC.data(), expectedC.size() * sizeof(float))) << seed;
    ASSERT_EQ(0, std::memcmp(conv.y.data(), expectedY.data(), expectedY.size() * sizeof(float))) << seed;
    runsAfter += 2;
  }
  EXPECT_EQ(runsAfter, 40);
  for (void* head : host.FrameChainHeads()) EXPECT_EQ(head, nullptr);

  // Nothing is left allocated once the host lets go of its scratch.
  host.ReleaseWorkerRecords();
  const jkhost::MemoryStats scratchAfter = jkhost::Memory(2);
  EXPECT_EQ(scratchAfter.liveBlocks, scratchBefore.liveBlocks);
  EXPECT_EQ(scratchAfter.liveBytes, scratchBefore.liveBytes);
  EXPECT_EQ(scratchAfter.badFrees, scratchBefore.badFrees);
  EXPECT_EQ(jkhost::BudgetedBytes(), budgetBefore);
}

}  // namespace
