// The host and operators under hostile use: callers that get sizes, options
// and buffers wrong, threads that cannot start, tiny inputs that ask for huge
// outputs. Each case is refused before anything is written, or runs right.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "jkhost/budget.h"
#include "jkhost/ops.h"
#include "test_util.h"

namespace {

using jkhost::DType;
using jkhost::Tensor;

// A 1 x 1 max-pool with stride 1 copies its input: every index shows.
struct CopyJob {
  explicit CopyJob(int32_t n) : input(n), output(n) {
    std::iota(input.begin(), input.end(), 1.0f);
    record = JkPool2DRecord{input.data(), output.data(), 1, n, 1, n, 1, 1, 1, 1, 0, 0};
  }
  bool Copied() const {
    for (size_t i = 0; i < input.size(); ++i)
      if (output[i] != input[i]) return false;
    return output.GuardsIntact();
  }
  std::vector<float> input;
  jktest::Guarded output;
  JkPool2DRecord record;
};

// Runs f on another thread and fails the process when it has not finished
// within the limit: a hang cannot be reported any other way.
template <typename F>
void WithinSeconds(int seconds, const char* what, F f) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %d s\n", what, seconds);
    std::fflush(stderr);
    std::abort();
  }
  done.get();
}

TEST(HostHardening, APoolThreadThatCannotStartFailsTheRunAndLeavesThePoolUsable) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  jkhost::Host host(6);
  {
    // Two threads run; the third of the five a 6-worker run needs fails to start.
    CopyJob warm(600);
    host.Run(jk::JobId::MaxPool2DJob, warm.record, 600, jktest::Split(3, 7));
    EXPECT_TRUE(warm.Copied());
    CopyJob job(600);
    jkhost::FailNextThreadStarts(1);
    EXPECT_THROW(host.Run(jk::JobId::MaxPool2DJob, job.record, 600, jktest::Split(6, 7)), std::runtime_error);
    jkhost::FailNextThreadStarts(0);
  }
  // The next runs start the missing threads and finish.
  for (int workers : {6, 3, 9}) {
    CopyJob job(600);
    WithinSeconds(60, "a run after a failed thread start", [&] {
      host.Run(jk::JobId::MaxPool2DJob, job.record, 600, jktest::Split(workers, 7));
    });
    EXPECT_TRUE(job.Copied()) << workers << " workers";
  }
}

TEST(HostHardening, AThreadFailingPartWayStartsNoTask) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  jkhost::Host host(4);
  CopyJob job(100);
  jkhost::FailNextThreadStarts(1);
  try {
    host.Run(jk::JobId::MaxPool2DJob, job.record, 100, jktest::Split(4, 5));
    ADD_FAILURE() << "the run did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start worker thread"), std::string::npos) << e.what();
  }
  jkhost::FailNextThreadStarts(0);
  // Nothing ran: the output is as it was.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(job.output[i], 0.0f);
}

TEST(TensorHardening, ByteCountsThatWrapAreRefused) {
  struct Case {
    DType dtype;
    int64_t count;
  };
  const Case cases[] = {
      {DType::F32, int64_t{1} << 62},       // 2^64 bytes: wraps to 0
      {DType::I64, (int64_t{1} << 61) + 1},  // wraps to 8
      {DType::I32, INT64_MAX / 4 + 1},
      {DType::U8, INT64_MAX},               // rounding to 64 bytes would wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << jkhost::DTypeName(c.dtype) << " x " << c.count);
    EXPECT_THROW(Tensor(c.dtype, {c.count}), jkhost::ShapeError);
  }
  // Past the budget but not wrapping: refused by the budget, not allocated.
  jkhost::ScopedMemoryBudget budget(int64_t{1} << 30);
  EXPECT_THROW(Tensor(DType::F32, {int64_t{1} << 40}), jkhost::MemoryBudgetError);
}

TEST(HostHardening, RecordSizesOtherThanTheJobsAreRefused) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  jkhost::Host& host = jktest::HostWith(2);
  struct Case {
    jk::JobId job;
    size_t size;
  };
  const Case cases[] = {
      {jk::JobId::MatMulJob, 64},  // the scratch pointers lie past 64 bytes
      {jk::JobId::MatMulJob, sizeof(JkMatMulRecord) + 8},
      {jk::JobId::MatMulJob, 0},
      {jk::JobId::ConvJob, sizeof(JkConvRecord) - 8},
      {jk::JobId::ReduceMeanF32Job, sizeof(JkReduceRecord) * 2},
  };
  alignas(64) unsigned char record[1024] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << jk::Info(c.job).name << " with " << c.size << " bytes");
    EXPECT_THROW(host.Run(c.job, record, c.size, 1), std::invalid_argument);
  }
  // The right size runs.
  std::vector<float> a(4 * 8, 1.0f), b(8 * 8, 2.0f), out(4 * 8, 0.0f);
  jkhost::MatMulInto(host, a.data(), b.data(), out.data(), 4, 8, 8, false, false, false);
  for (float v : out) EXPECT_EQ(v, 16.0f);
}

TEST(HostHardening, RunOptionsThatStarveTheRunAreRefused) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  jkhost::Host& host = jktest::HostWith(2);
  for (int every : {1, -1, INT_MIN}) {
    CopyJob job(10);
    jkhost::RunOptions options = jktest::Split(2, 3);
    options.emptyBatchEvery = every;
    // Accepted, 1 would hand out empty batches for ever.
    WithinSeconds(60, "a run with every batch empty", [&] {
      EXPECT_THROW(host.Run(jk::JobId::MaxPool2DJob, job.record, 10, options), std::invalid_argument) << every;
    });
  }
  CopyJob job(10);
  jkhost::RunOptions options = jktest::Split(2, 3);
  options.emptyBatchEvery = 2;  // every other hand-out empty: still finishes
  WithinSeconds(60, "a run with every other batch empty",
                [&] { host.Run(jk::JobId::MaxPool2DJob, job.record, 10, options); });
  EXPECT_TRUE(job.Copied());
}

// Each kind of job runs only through its own call: RunOnce refuses a
// parallel-for job, Run a single-shot one (several workers would run its body
// several times: FreeBuffersJob would free each buffer twice).
TEST(HostHardening, EachKindOfJobRunsOnlyThroughItsOwnCall) {
  jkhost::Host& host = jktest::HostWith(2);
  const jkhost::MemoryStats before = jkhost::Memory(2);
  for (const jk::JobInfo& info : jk::kJobs) {
    if (!info.built) continue;
    alignas(64) unsigned char record[512] = {};
    const jk::JobId job = static_cast<jk::JobId>(&info - jk::kJobs);
    if (info.serviceSet == 'A' || info.serviceSet == 'B') {
      EXPECT_THROW(host.RunOnce(job, record), std::invalid_argument) << info.name;
    } else {
      EXPECT_THROW(host.Run(job, record, sizeof record, 4, jktest::Split(2, 1)), std::invalid_argument) << info.name;
    }
  }
  EXPECT_EQ(jkhost::Memory(2).frees, before.frees);
}

TEST(HostHardening, AHostOverAModuleNotInitializedRefusesToRun) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  const std::string path = jktest::PrivateModuleCopy();
  {
    jkhost::Module module(path, false);
    jkhost::Host host(2, &module);
    CopyJob job(10);
    EXPECT_FALSE(module.ready());
    EXPECT_THROW(host.Run(jk::JobId::MaxPool2DJob, job.record, 10), std::logic_error);
    EXPECT_THROW(host.RunOnce(jk::JobId::FreeBuffersJob, &job.record), std::logic_error);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(job.output[i], 0.0f);
    // Initialized, it runs; a second start-up would wrap the abort slot twice.
    module.Initialize(&jkhost::ResolveService, &jkhost::FrameChainHead);
    EXPECT_TRUE(module.ready());
    host.Run(jk::JobId::MaxPool2DJob, job.record, 10);
    EXPECT_TRUE(job.Copied());
    EXPECT_THROW(module.Initialize(&jkhost::ResolveService, &jkhost::FrameChainHead), std::logic_error);
  }
  std::remove(path.c_str());
}

TEST(OperatorHardening, MatMulIntoRefusesAnOutputSharingAnOperand) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  jkhost::Host& host = jktest::HostWith(2);
  const int64_t n = 64;
  std::vector<float> a = jktest::RandomFloats(n * n, 3), b = jktest::RandomFloats(n * n, 4);
  std::vector<float> ab(3 * n * n);  // A, then B, then room for C
  std::copy(a.begin(), a.end(), ab.begin());
  std::copy(b.begin(), b.end(), ab.begin() + n * n);
  float* pa = ab.data();
  float* pb = ab.data() + n * n;
  struct Case {
    const char* name;
    float* c;
    bool refused;
  };
  const Case cases[] = {
      {"C on A", pa, true},
      {"C on B", pb, true},
      {"C over the end of A", pa + n * n - 1, true},
      {"C over the end of B", pb + n * n - 1, true},
      {"C just past B", pb + n * n, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool accumulate : {false, true}) {
      if (c.refused) {
        EXPECT_THROW(jkhost::MatMulInto(host, pa, pb, c.c, n, n, n, false, false, accumulate), jkhost::ShapeError);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), pa));
        EXPECT_TRUE(std::equal(b.begin(), b.end(), pb));
      } else {
        std::fill(c.c, c.c + n * n, 0.0f);
        jkhost::MatMulInto(host, pa, pb, c.c, n, n, n, false, false, accumulate);
        std::vector<float> reference(n * n);
        jkhost::MatMulInto(host, a.data(), b.data(), reference.data(), n, n, n, false, false, false);
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), c.c));
      }
    }
  }
  // Transposed operands are held to their own extents.
  std::vector<float> t(8 * 4 + 8 * 4);
  EXPECT_THROW(jkhost::MatMulInto(host, t.data(), t.data() + 32, t.data() + 20, 4, 4, 8, true, true, false),
               jkhost::ShapeError);
}

TEST(OperatorHardening, TinyInputsAskingForHugeOutputsAreRefusedByTheBudget) {
  jkhost::Host& host = jktest::HostWith(2);
  jkhost::ScopedMemoryBudget budget(int64_t{1} << 30);
  const int64_t held = jkhost::BudgetedBytes();
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"ReduceLogSum over an empty axis",
       [&] {
         Tensor x(DType::F32, {0, INT32_MAX});
         jkhost::Reduce(host, jkhost::ReduceOp::LogSum, x, {{0}, true, false});
       },
       "ReduceLogSum output float32 [1, 2147483647] needs 8589934592 bytes"},
      {"MatMul of an empty inner dimension",
       [&] {
         Tensor a(DType::F32, {46340, 0}), b(DType::F32, {0, 46341});
         jkhost::MatMul(host, a, b);
       },
       "MatMul output float32 [46340, 46341] needs 8589767808 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "not refused";
    } catch (const jkhost::MemoryBudgetError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("memory budget"), std::string::npos) << e.what();
    }
    EXPECT_EQ(jkhost::BudgetedBytes(), held);
  }
}

TEST(OperatorHardening, TheBudgetCountsLiveTensorsAndKernelScratch) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  const int64_t held = jkhost::BudgetedBytes();
  {
    Tensor t(DType::F32, {1000});  // 4000 bytes, rounded to 4032
    EXPECT_EQ(jkhost::BudgetedBytes(), held + 4032);
    Tensor copy = t;  // shares the buffer
    EXPECT_EQ(jkhost::BudgetedBytes(), held + 4032);
  }
  EXPECT_EQ(jkhost::BudgetedBytes(), held);

  // Room for the operands but not for the job's scratch: the kernel is told
  // that no memory is left, and nothing stays held.
  jkhost::Host host(2);
  Tensor a = Tensor::F32({4, 20}, std::vector<float>(80, 1.0f));
  Tensor b = Tensor::F32({20, 20}, std::vector<float>(400, 1.0f));
  {
    jkhost::ScopedMemoryBudget budget(jkhost::BudgetedBytes() + 512);
    try {
      jkhost::MatMul(host, a, b);
      ADD_FAILURE() << "ran past the budget";
    } catch (const jkhost::KernelError& e) {
      EXPECT_EQ(e.typeName(), "System.OutOfMemoryException");
    }
  }
  host.ReleaseWorkerRecords();
  Tensor y = jkhost::MatMul(host, a, b);
  for (float v : y.values<float>()) EXPECT_EQ(v, 20.0f);
}

TEST(OperatorHardening, ByteSizesOnTheCommandLine) {
  struct Case {
    const char* text;
    int64_t bytes;  // 0: refused
  };
  const Case cases[] = {
      {"4096", 4096},          {"512M", int64_t{512} << 20}, {"2G", int64_t{2} << 30}, {"3t", int64_t{3} << 40},
      {"1k", 1024},            {"", 0},                      {"0", 0},                 {"-5", 0},
      {"12Q", 0},              {"1G5", 0},                   {"99999999999T", 0},      {"9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes) {
      EXPECT_EQ(jkhost::ParseByteSize(c.text), c.bytes);
    } else {
      EXPECT_THROW(jkhost::ParseByteSize(c.text), std::invalid_argument);
    }
  }
}

TEST(OperatorHardening, LogSumExpOfARowWithAnInfiniteMaximumIsThatMaximum) {
  JK_REQUIRE_JOB(jk::JobId::ReduceLogSumExpF32Job);
  jkhost::Host& host = jktest::HostWith(2);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> row;
    float expected;  // NaN: a NaN
  };
  std::vector<float> long40(40, 1.0f);
  long40[33] = inf;
  std::vector<float> long9(9, -3.0f);
  long9[0] = inf;
  std::vector<float> nanAfter(12, 0.5f);
  nanAfter[3] = inf;
  nanAfter[11] = nan;
  std::vector<float> nanBefore = nanAfter;
  std::swap(nanBefore[3], nanBefore[11]);
  const Case cases[] = {
      {{inf, 1.0f}, inf},     {{1.0f, inf}, inf}, {long40, inf}, {long9, inf}, {{inf, inf, 2.0f}, inf},
      {{-inf, -inf}, -inf}, {nanAfter, nan},    {nanBefore, nan},
  };
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.row.size());
    SCOPED_TRACE(testing::Message() << "row of " << n << " starting " << c.row[0]);
    // Contiguous: one row; strided: the row as the first axis of [n, 3].
    std::vector<float> strided;
    for (float v : c.row) strided.insert(strided.end(), {v, v, v});
    const Tensor rows[] = {Tensor::F32({1, n}, c.row), Tensor::F32({n, 3}, strided)};
    const int64_t axes[] = {1, 0};
    for (int layout = 0; layout < 2; ++layout) {
      Tensor y = jkhost::Reduce(host, jkhost::ReduceOp::LogSumExp, rows[layout], {{axes[layout]}, false, false});
      for (float v : y.values<float>()) {
        if (std::isnan(c.expected)) {
          EXPECT_TRUE(std::isnan(v)) << v;
        } else {
          EXPECT_EQ(v, c.expected);
        }
      }
    }
  }
}

}  // namespace

namespace {

// The kernel tests' output buffers: near writes show in the guard words, far
// ones fault on the pages either side.
TEST(GuardedBuffers, NearWritesShowAndFarWritesFault) {
  for (size_t count : {size_t{1}, size_t{37}, size_t{1024}, size_t{5000}}) {
    SCOPED_TRACE(count);
    jktest::Guarded g(count, 2.0f);
    EXPECT_TRUE(g.GuardsIntact());
    for (size_t i = 0; i < count; ++i) g.data()[i] = 3.0f;
    EXPECT_TRUE(g.GuardsIntact());
    g.data()[count] = 1.0f;
    EXPECT_FALSE(g.GuardsIntact());
    jktest::Guarded h(count);
    h.data()[-1] = 1.0f;
    EXPECT_FALSE(h.GuardsIntact());
    jktest::Guarded copy = g;
    EXPECT_EQ(copy[0], 3.0f);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  jktest::Guarded g(100);
  // The page after starts 64 words past the end. Between the page before
  // and the span lie 64 to 1087 words (the span is placed against the page
  // after it), so the page before always holds the word 1088 before.
  EXPECT_DEATH(g.data()[100 + 64] = 1.0f, "");
  EXPECT_DEATH(g.data()[-1088] = 1.0f, "");
}

}  // namespace

namespace {

// Found by the operators fuzz target: an empty operand whose other batch
// dimensions multiply past 2^63. The output is empty and nothing is formed
// from those dimensions (the products would wrap).
TEST(OperatorHardening, MatMulOfAnEmptyOperandWithHugeBatchDimensions) {
  jkhost::Host& host = jktest::HostWith(2);
  const int64_t huge = 289356276058554367;  // 2^58 and more: times 126 wraps
  const Tensor a(DType::F32, {3, 4});
  const Tensor b(DType::F32, {0, 2, 126, huge, 4, 0});
  const Tensor y = jkhost::MatMul(host, a, b);
  EXPECT_EQ(y.shape(), (jkhost::Shape{0, 2, 126, huge, 3, 0}));
  EXPECT_EQ(y.size(), 0);
}

}  // namespace
