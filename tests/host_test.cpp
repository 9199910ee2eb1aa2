// The reference host: batch hand-out on the pool, services, accounting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "test_util.h"

namespace {

// A 1 x 1 max-pool with stride 1 copies its input, so every work index
// shows in the output exactly when its batch ran.
struct CopyJob {
  explicit CopyJob(int32_t n) : input(n), output(n) {
    std::iota(input.begin(), input.end(), 1.0f);
    record = JkPool2DRecord{input.data(), output.data(), 1, n, 1, n, 1, 1, 1, 1, 0, 0};
  }
  std::vector<float> input;
  jktest::Guarded output;
  JkPool2DRecord record;
};

TEST(Host, EveryIndexRunsExactlyOnceUnderAnySplit) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  struct Case {
    int workers;
    int32_t count, batch;
    bool random;
    int emptyEvery;
  };
  const Case cases[] = {
      {1, 1000, 7, false, 0}, {2, 1000, 1, false, 0}, {7, 9973, 13, true, 0},
      {16, 5000, 3, true, 5}, {3, 2, 100, false, 0},  {20, 7, 1, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.count << " indices");
    CopyJob job(c.count);
    jkhost::Host& host = jktest::HostWith(c.workers);
    jkhost::RunOptions options = jktest::Split(c.workers, c.batch, c.random, 11);
    options.emptyBatchEvery = c.emptyEvery;
    host.Run(jk::JobId::MaxPool2DJob, job.record, c.count, options);
    for (int32_t i = 0; i < c.count; ++i) ASSERT_EQ(job.output[i], job.input[i]) << "index " << i;
    EXPECT_TRUE(job.output.GuardsIntact());
    const jkhost::RunStats& s = host.lastStats();
    EXPECT_EQ(s.patchedIndices, c.count);
    EXPECT_EQ(s.patchCalls, s.batches);
    // Each worker's last call finds nothing left.
    EXPECT_EQ(s.stealCalls, s.batches + c.workers);
    EXPECT_TRUE(s.patchMatchedRecord);
    if (c.emptyEvery) {
      EXPECT_GT(s.emptyBatches, 0);
    }
  }
}

// What RunOptions::rangeDone reported: per instance and index how often it
// was reported, per worker the thread it came on and how many ranges, and
// ranges whose outputs were not all written when reported.
struct RangeLog {
  std::vector<const CopyJob*> jobs;  // per instance
  std::mutex mutex;
  std::vector<std::vector<int>> hits;
  std::vector<std::thread::id> threadOf;
  std::vector<int64_t> ranges;
  int unfinished = 0;
  int strangers = 0;  // a worker reported from two threads, or worker 0 not from the caller

  RangeLog(std::vector<const CopyJob*> of, int workers) : jobs(std::move(of)), threadOf(workers), ranges(workers, 0) {
    for (const CopyJob* job : jobs) hits.emplace_back(job->input.size(), 0);
    threadOf[0] = std::this_thread::get_id();
  }
  static void Done(void* context, size_t instance, int worker, int32_t begin, int32_t end) {
    RangeLog& log = *static_cast<RangeLog*>(context);
    std::lock_guard<std::mutex> lock(log.mutex);
    if (begin >= end) ++log.unfinished;  // an empty range is never reported
    const CopyJob& job = *log.jobs[instance];
    for (int32_t i = begin; i < end; ++i) {
      ++log.hits[instance][i];
      if (job.output[i] != job.input[i]) ++log.unfinished;
    }
    std::thread::id& t = log.threadOf[worker];
    if (t == std::thread::id()) t = std::this_thread::get_id();
    if (t != std::this_thread::get_id()) ++log.strangers;
    ++log.ranges[worker];
  }
  jkhost::RunOptions Options(jkhost::RunOptions o) {
    o.rangeDone = &Done;
    o.rangeContext = this;
    return o;
  }
  void ExpectEveryIndexOnce() const {
    EXPECT_EQ(unfinished, 0);
    EXPECT_EQ(strangers, 0);
    for (size_t k = 0; k < hits.size(); ++k)
      for (size_t i = 0; i < hits[k].size(); ++i) ASSERT_EQ(hits[k][i], 1) << "instance " << k << " index " << i;
    for (size_t a = 0; a < threadOf.size(); ++a)
      for (size_t b = a + 1; b < threadOf.size(); ++b)
        if (threadOf[a] != std::thread::id()) EXPECT_NE(threadOf[a], threadOf[b]) << "workers " << a << ", " << b;
  }
};

// Each finished range is reported once, on the worker that ran it, with its
// outputs written; with it the run computes what it computes without.
TEST(Host, RangeDoneReportsEachFinishedRangeOnceOnItsWorker) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  struct Case {
    int workers;
    int32_t count, batch;
    bool random;
    int emptyEvery;
  };
  const Case cases[] = {{1, 1000, 7, false, 0}, {2, 1000, 1, true, 0}, {7, 9973, 13, true, 0},
                        {7, 500, 3, true, 3},   {2, 3, 100, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.count << " indices");
    jkhost::Host& host = jktest::HostWith(c.workers);
    jkhost::RunOptions split = jktest::Split(c.workers, c.batch, c.random, 5);
    split.emptyBatchEvery = c.emptyEvery;
    {
      CopyJob job(c.count);
      RangeLog log({&job}, c.workers);
      host.Run(jk::JobId::MaxPool2DJob, job.record, c.count, log.Options(split));
      EXPECT_TRUE(job.output.GuardsIntact());
      log.ExpectEveryIndexOnce();
      const jkhost::RunStats& s = host.lastStats();
      if (!c.emptyEvery)
        for (int w = 0; w < c.workers; ++w) EXPECT_EQ(log.ranges[w], s.batchesPerWorker[w]) << "worker " << w;
    }
    // Instances report their own number.
    std::vector<std::unique_ptr<CopyJob>> jobs;
    std::vector<const CopyJob*> of;
    std::vector<jkhost::JobInstance> instances;
    for (int32_t n : {c.count, 1, c.count / 2 + 1}) {
      jobs.push_back(std::make_unique<CopyJob>(n));
      of.push_back(jobs.back().get());
      instances.push_back({jk::JobId::MaxPool2DJob, &jobs.back()->record, sizeof jobs.back()->record, n});
    }
    RangeLog log(of, c.workers);
    host.RunInstances(instances, log.Options(split));
    log.ExpectEveryIndexOnce();
    // The same host runs on without the callback.
    CopyJob plain(c.count);
    host.Run(jk::JobId::MaxPool2DJob, plain.record, c.count, split);
    for (int32_t i = 0; i < c.count; ++i) ASSERT_EQ(plain.output[i], plain.input[i]) << "index " << i;
  }
}

TEST(Host, NoWorkStillRunsEveryWorkerOnce) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  CopyJob job(4);
  jkhost::Host& host = jktest::HostWith(5);
  host.Run(jk::JobId::MaxPool2DJob, job.record, 0, jktest::Split(5, 1));
  EXPECT_EQ(host.lastStats().stealCalls, 5);
  EXPECT_EQ(host.lastStats().patchCalls, 0);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(job.output[i], 0.0f);
}

TEST(Host, RefusesJobsTheModuleDoesNotExport) {
  jkhost::Host& host = jktest::HostWith(2);
  for (const jk::JobInfo& info : jk::kJobs) {
    if (info.built) continue;
    char record[256] = {};
    auto job = static_cast<jk::JobId>(&info - jk::kJobs);
    EXPECT_THROW(host.Run(job, record, sizeof record, 1), std::runtime_error) << info.name;
    break;
  }
}

// An entry must leave the thread's frame-chain head as it found it, on
// return and when it raises. The stand-in module's one entry (exported as
// MaxPool2DJob) breaks that on request; the host reports each breach as a
// contract violation, in preference to the error the entry raised, puts the
// head back and stays usable.
TEST(Host, EntryThatLeavesTheFrameChainChangedIsAContractViolation) {
  jkhost::Module faulty(JK_FRAME_FAULT_MODULE_PATH);
  ASSERT_NE(faulty.Entry(jk::JobId::MaxPool2DJob), nullptr);
  enum : int32_t { kWellBehaved, kLeavesFrame, kRaisesLinked, kRaisesUnlinked, kReplacesHead };
  const struct {
    int32_t mode;
    const char* name;
  } breaches[] = {{kLeavesFrame, "frame left linked on return"},
                  {kRaisesLinked, "frame left linked when raising"},
                  {kReplacesHead, "another frame in the head on return"}};
  for (int workers : jktest::WorkerCounts()) {
    jkhost::Host host(workers, &faulty);
    int32_t record[1] = {kWellBehaved};
    host.Run(jk::JobId::MaxPool2DJob, record, sizeof record, 50, jktest::Split(workers, 3));
    EXPECT_EQ(host.lastStats().patchedIndices, 50);
    for (const auto& b : breaches) {
      SCOPED_TRACE(testing::Message() << b.name << ", " << workers << " workers");
      record[0] = b.mode;
      try {
        host.Run(jk::JobId::MaxPool2DJob, record, sizeof record, 50, jktest::Split(workers, 3));
        ADD_FAILURE() << "no contract violation reported";
      } catch (const jkhost::ContractViolation& e) {
        EXPECT_NE(std::string(e.what()).find("MaxPool2DJob"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("frame-chain head"), std::string::npos) << e.what();
      }
      EXPECT_EQ(*jkhost::FrameChainHead(), nullptr) << "the caller's head is put back";
      record[0] = kWellBehaved;
      host.Run(jk::JobId::MaxPool2DJob, record, sizeof record, 50, jktest::Split(workers, 3));
      EXPECT_EQ(host.lastStats().patchedIndices, 50);
    }
    // The correct error path is an ordinary kernel error.
    record[0] = kRaisesUnlinked;
    try {
      host.Run(jk::JobId::MaxPool2DJob, record, sizeof record, 50, jktest::Split(workers, 3));
      ADD_FAILURE() << "no error raised";
    } catch (const jkhost::KernelError& e) {
      EXPECT_EQ(e.typeName(), "System.ArgumentNullException");
      EXPECT_EQ(e.message(), "source");
    }
  }
  // Single-shot runs are held to the same contract.
  jkhost::Host host(1, &faulty);
  int32_t record[1] = {kLeavesFrame};
  EXPECT_THROW(host.RunOnce(jk::JobId::ResampleNearestTableJob, record), jkhost::ContractViolation);
  record[0] = kRaisesLinked;
  EXPECT_THROW(host.RunOnce(jk::JobId::ResampleNearestTableJob, record), jkhost::ContractViolation);
  EXPECT_EQ(*jkhost::FrameChainHead(), nullptr);
}

// The real module's error path unlinks its frame: a kernel error arrives as
// itself, never as a contract violation, on every worker count.
TEST(Host, KernelErrorsLeaveTheFrameChainAsFound) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  for (int workers : jktest::WorkerCounts()) {
    jkhost::Host host(workers);
    // A ragged 4 x 20 tile needs scratch; every allocation fails.
    jktest::RaggedTileProduct product;
    JkMatMulRecord& r = product.record;
    jkhost::FailNextMallocs(1);
    try {
      host.Run(jk::JobId::MatMulJob, r, 1, jktest::Split(workers, 1));
      ADD_FAILURE() << "no error raised";
    } catch (const jkhost::KernelError& e) {
      EXPECT_EQ(e.typeName(), "System.OutOfMemoryException");
    }
    jkhost::FailNextMallocs(0);
    EXPECT_EQ(*jkhost::FrameChainHead(), nullptr);
  }
}

TEST(HostServices, AllocatorAccountsPerLabelAndRejectsForeignFrees) {
  auto malloc = reinterpret_cast<JkMallocFn>(jkhost::ResolveService("Engine.Memory::Malloc"));
  auto free = reinterpret_cast<JkFreeFn>(jkhost::ResolveService("Engine.Memory::Free"));
  ASSERT_NE(malloc, nullptr);
  ASSERT_NE(free, nullptr);
  const jkhost::MemoryStats before = jkhost::Memory(7);
  void* p = malloc(1000, 64, 7, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(jkhost::Memory(7).liveBytes, before.liveBytes + 1000);
  EXPECT_EQ(jkhost::Memory(7).liveBlocks, before.liveBlocks + 1);
  int local = 0;
  free(&local, 7);  // not from this allocator
  free(p, 3);       // wrong label
  EXPECT_EQ(jkhost::Memory(7).badFrees, before.badFrees + 1);
  EXPECT_EQ(jkhost::Memory(7).liveBlocks, before.liveBlocks + 1);
  free(p, 7);
  EXPECT_EQ(jkhost::Memory(7).liveBlocks, before.liveBlocks);
  EXPECT_EQ(jkhost::Memory(7).liveBytes, before.liveBytes);

  jkhost::FailNextMallocs(1);
  EXPECT_EQ(malloc(16, 64, 7, 0), nullptr);
  void* q = malloc(16, 64, 7, 0);
  EXPECT_NE(q, nullptr);
  free(q, 7);
}

TEST(HostServices, ReplicateWritesCountBlocksAndResolverKnowsOnlyTheSixNames) {
  auto replicate = reinterpret_cast<JkMemReplicateFn>(jkhost::ResolveService("Engine.Memory::MemReplicate"));
  ASSERT_NE(replicate, nullptr);
  const int32_t block[3] = {1, 2, 3};
  int32_t out[10] = {};
  replicate(out, block, sizeof block, 3);
  const int32_t expected[10] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 0};
  EXPECT_EQ(0, std::memcmp(out, expected, sizeof out));
  EXPECT_EQ(jkhost::ResolveService("Engine.Memory::Realloc"), nullptr);
  EXPECT_EQ(jkhost::ResolveService(nullptr), nullptr);
}

// The pool's threads wait for their next run with pause instructions for a
// while and then sleep. A run may arrive while they spin, while they are on
// the way to sleep or once they sleep; runs may take only some of the
// threads, on a pool wider than the 32 bits that pick whom a wake-up
// reaches. Every run runs each worker's entry once and every index once.
TEST(HostPool, RunsArrivingWhileWorkersSpinFallAsleepOrSleep) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  jkhost::Host host(40);
  const int gapsUs[] = {0, 5, 20, 40, 48, 50, 52, 55, 60, 75, 100, 300, 2000};
  const int widths[] = {40, 2, 33, 17, 40, 32, 3};
  std::mt19937 random(7);
  for (int round = 0; round < 182; ++round) {
    const int workers = widths[round % 7];
    const int32_t count = workers * (1 + round % 3);
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << workers << " workers");
    CopyJob job(count);
    std::this_thread::sleep_for(std::chrono::microseconds(gapsUs[round % 13] + static_cast<int>(random() % 4)));
    // An explicit worker count runs every worker's entry; the default lets
    // the caller leave workers that arrive after the last index behind.
    const bool every = round % 2 == 0;
    if (every) {
      host.Run(jk::JobId::MaxPool2DJob, job.record, count, jktest::Split(workers, 1));
    } else {
      jkhost::RunOptions options;
      options.batchSize = 1 + round % 2;
      host.Run(jk::JobId::MaxPool2DJob, job.record, count, options);
    }
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(job.output[i], job.input[i]) << "index " << i;
    const jkhost::RunStats& s = host.lastStats();
    ASSERT_EQ(s.patchedIndices, count);
    const int used = static_cast<int>(s.batchesPerWorker.size());
    ASSERT_EQ(used, every ? workers : std::min(40, count));
    if (every) {
      ASSERT_EQ(s.stealCalls, s.batches + workers);
    } else {
      ASSERT_GE(s.stealCalls, s.batches + 1);
      ASSERT_LE(s.stealCalls, s.batches + used);
    }
    // The same through ParallelFor, whose ranges go to whoever asks first.
    std::this_thread::sleep_for(std::chrono::microseconds(gapsUs[(round + 5) % 13]));
    std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
    host.ParallelFor(count, 1 + round % 3, [&hits](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
    });
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "index " << i;
  }
}

// Several instances in one run with the default worker count, after idle
// spells of every length: the caller empties every instance, whichever
// workers have woken by then help, and every index of every instance runs
// once.
TEST(HostPool, InstancesAfterIdleSpellsRunEveryIndexOnce) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  jkhost::Host host(12);
  const int gapsUs[] = {0, 30, 50, 70, 500, 3000};
  for (int round = 0; round < 36; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const int32_t counts[3] = {1 + round % 5, 0, 7 + round % 11};
    CopyJob a(counts[0]), b(1), c(counts[2]);
    std::this_thread::sleep_for(std::chrono::microseconds(gapsUs[round % 6]));
    host.RunInstances({{jk::JobId::MaxPool2DJob, &a.record, sizeof a.record, counts[0]},
                       {jk::JobId::MaxPool2DJob, &b.record, sizeof b.record, counts[1]},
                       {jk::JobId::MaxPool2DJob, &c.record, sizeof c.record, counts[2]}});
    for (int32_t i = 0; i < counts[0]; ++i) ASSERT_EQ(a.output[i], a.input[i]) << "index " << i;
    EXPECT_EQ(b.output[0], 0.0f);
    for (int32_t i = 0; i < counts[2]; ++i) ASSERT_EQ(c.output[i], c.input[i]) << "index " << i;
    EXPECT_EQ(host.lastStats().patchedIndices, counts[0] + counts[2]);
  }
}

// Runs from several threads are serialised: many tiny runs and parallel-fors
// back to back from four caller threads on one host each compute exactly
// their own outputs.
TEST(HostPool, TinyRunsBackToBackFromSeveralCallerThreads) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  jkhost::Host host(8);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&host, &wrong, t] {
      for (int run = 0; run < 400; ++run) {
        const int32_t count = 1 + (run + t) % 11;
        CopyJob job(count);
        if (run % 2) {
          host.Run(jk::JobId::MaxPool2DJob, job.record, count);
        } else {
          float* out = job.output.data();
          const float* in = job.input.data();
          host.ParallelFor(count, 1, [out, in](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) out[i] = in[i] + 1.0f;
          });
        }
        for (int32_t i = 0; i < count; ++i)
          if (job.output[i] != job.input[i] + (run % 2 ? 0.0f : 1.0f)) wrong.fetch_add(1);
        if (!job.output.GuardsIntact()) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A host keeps what a run sets up (the task its threads run, the posted
// run, the hand-out's settings) and rewrites only what changes. Runs that
// repeat one shape back to back, then change one thing at a time (the
// count, the worker count, the record's contents at the same address, the
// job, the contents of the same instance list), with a failing run and
// parallel-fors between them, each compute exactly their own outputs, and
// the failing run still reports its error.
TEST(HostPool, RepeatedRunsThenOneChangeRunTheNewShape) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  jkhost::Host host(6);
  std::vector<float> input(64);
  std::iota(input.begin(), input.end(), 1.0f);
  JkPool2DRecord record{};  // rewritten in place for every run
  enum class Kind { Run, Instances, ParallelFor, Error };
  struct Step {
    Kind kind;
    int32_t count;
    int workers;  // 0: the host's default
  };
  const Step steps[] = {{Kind::Run, 12, 0},        {Kind::Run, 12, 0},      {Kind::Run, 12, 0},
                        {Kind::Run, 5, 0},         {Kind::Run, 5, 3},       {Kind::Run, 5, 3},
                        {Kind::Error, 1, 6},       {Kind::Run, 5, 3},       {Kind::ParallelFor, 9, 0},
                        {Kind::Run, 40, 0},        {Kind::Instances, 7, 0}, {Kind::Instances, 7, 0},
                        {Kind::Instances, 2, 0},   {Kind::Instances, 30, 4}, {Kind::Run, 1, 0},
                        {Kind::Run, 64, 6},        {Kind::Error, 1, 0},     {Kind::Run, 64, 6}};
  std::vector<jkhost::JobInstance> instances(3);  // one list, its contents changed from run to run
  std::vector<JkPool2DRecord> instanceRecords(3);
  int round = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "step " << round++ << ": " << step.count << " on " << step.workers);
    jkhost::RunOptions options;
    options.workers = step.workers;
    if (step.kind == Kind::Error) {
      jktest::RaggedTileProduct product;
      jkhost::FailNextMallocs(1);
      EXPECT_THROW(host.Run(jk::JobId::MatMulJob, product.record, step.count, options), jkhost::KernelError);
      jkhost::FailNextMallocs(0);
      continue;
    }
    if (step.kind == Kind::ParallelFor) {
      std::vector<std::atomic<int>> hits(static_cast<size_t>(step.count));
      host.ParallelFor(step.count, 1, [&hits](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
      });
      for (int32_t i = 0; i < step.count; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "index " << i;
      continue;
    }
    if (step.kind == Kind::Instances) {
      // Instance i copies count + i elements into its own output.
      std::vector<jktest::Guarded> outs;
      outs.reserve(instances.size());
      for (size_t i = 0; i < instances.size(); ++i) {
        const int32_t n = step.count + static_cast<int32_t>(i);
        outs.emplace_back(static_cast<size_t>(n), -7.0f);
        instanceRecords[i] = JkPool2DRecord{input.data(), outs[i].data(), 1, n, 1, n, 1, 1, 1, 1, 0, 0};
        instances[i] = {jk::JobId::MaxPool2DJob, &instanceRecords[i], sizeof instanceRecords[i], n};
      }
      host.RunInstances(instances, options);
      for (size_t i = 0; i < instances.size(); ++i) {
        ASSERT_TRUE(outs[i].GuardsIntact()) << "instance " << i;
        for (int32_t e = 0; e < instances[i].count; ++e) ASSERT_EQ(outs[i][e], input[e]) << "instance " << i;
      }
      continue;
    }
    jktest::Guarded output(static_cast<size_t>(step.count), -7.0f);
    record = JkPool2DRecord{input.data(), output.data(), 1, step.count, 1, step.count, 1, 1, 1, 1, 0, 0};
    host.Run(jk::JobId::MaxPool2DJob, record, step.count, options);
    ASSERT_TRUE(output.GuardsIntact());
    for (int32_t i = 0; i < step.count; ++i) ASSERT_EQ(output[i], input[i]) << "index " << i;
    EXPECT_EQ(host.lastStats().patchedIndices, step.count);
  }
}

// A host goes away cleanly whatever its threads are doing: never started,
// spinning right after a run, asleep after a long pause, asleep after a
// kernel error.
TEST(HostPool, ShutsDownWhetherThreadsSpinSleepOrNeverStarted) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  enum class Before { Nothing, Run, RunThenSleep, ErrorThenSleep };
  for (Before before : {Before::Nothing, Before::Run, Before::RunThenSleep, Before::ErrorThenSleep}) {
    SCOPED_TRACE(static_cast<int>(before));
    auto host = std::make_unique<jkhost::Host>(6);
    if (before == Before::Run || before == Before::RunThenSleep) {
      CopyJob job(12);
      host->Run(jk::JobId::MaxPool2DJob, job.record, 12, jktest::Split(6, 1));
      for (int32_t i = 0; i < 12; ++i) ASSERT_EQ(job.output[i], job.input[i]);
    }
    if (before == Before::ErrorThenSleep) {
      // A ragged 4 x 20 tile needs scratch, and its allocation fails.
      jktest::RaggedTileProduct product;
      JkMatMulRecord& r = product.record;
      jkhost::FailNextMallocs(1);
      EXPECT_THROW(host->Run(jk::JobId::MatMulJob, r, 1, jktest::Split(6, 1)), jkhost::KernelError);
      jkhost::FailNextMallocs(0);
    }
    if (before == Before::RunThenSleep || before == Before::ErrorThenSleep)
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (before != Before::Nothing) {
      const std::vector<void*> heads = host->FrameChainHeads();
      EXPECT_EQ(heads.size(), 6u);
      for (void* head : heads) EXPECT_EQ(head, nullptr);
    }
    host.reset();
  }
}

}  // namespace
