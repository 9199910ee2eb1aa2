// Several job instances in one parallel run: each instance's indices are
// all computed exactly once, an error stops only its own instance and
// reaches the caller with the instances that failed, and the pool keeps
// working afterwards.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "jkhost/host.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jktest::Bits;

// One product of a x b (m x k by k x n, row-major) into c as a MatMulJob
// record with blocks 4 x 8 x 8: bands of 4 rows, ragged when n % 8 != 0.
JkMatMulRecord Product(const float* a, const float* b, float* c, int m, int n, int k) {
  JkMatMulRecord r;
  std::memset(&r, 0, sizeof r);
  for (int i = 0; i < 8; ++i) r.aBatchDivisors[i] = r.bBatchDivisors[i] = 1;
  r.a = a;
  r.b = b;
  r.c = c;
  r.m = m;
  r.n = n;
  r.k = k;
  r.strideA = k;
  r.strideB = n;
  r.strideC = n;
  r.blockM = 4;
  r.blockN = 8;
  r.blockK = 8;
  r.blocksPerBatch = n > m ? (n + 7) / 8 : (m + 3) / 4;
  return r;
}

std::vector<float> FmaProduct(const std::vector<float>& a, const std::vector<float>& b, int m, int n, int k) {
  std::vector<float> c(static_cast<size_t>(m) * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float v = 0.0f;
      for (int q = 0; q < k; ++q) v = __builtin_fmaf(a[i * k + q], b[q * n + j], v);
      c[i * n + j] = v;
    }
  return c;
}

struct Shape3 {
  int m, n, k;
};
const Shape3 kShapes[] = {{37, 20, 19}, {5, 61, 30}, {16, 16, 70}, {9, 13, 3}};

TEST(RunInstances, EveryInstanceComputesItsOwnRecordUnderAnySplit) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  std::vector<std::vector<float>> as, bs, expected;
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    const Shape3 s = kShapes[i];
    as.push_back(jktest::RandomFloats(size_t(s.m) * s.k, 10 + uint32_t(i)));
    bs.push_back(jktest::RandomFloats(size_t(s.k) * s.n, 20 + uint32_t(i)));
    expected.push_back(FmaProduct(as[i], bs[i], s.m, s.n, s.k));
  }
  for (int workers : jktest::WorkerCounts())
    for (const jkhost::RunOptions& split : {jktest::Split(workers, 1), jktest::Split(workers, 2, true, 9),
                                            jktest::Split(workers, 1, true, 4)}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, batch " << split.batchSize);
      jkhost::Host& host = jktest::HostWith(workers);
      std::vector<jktest::Guarded> outs;
      for (const Shape3& s : kShapes) outs.emplace_back(size_t(s.m) * s.n, -7.0f);
      std::vector<JkMatMulRecord> records;
      for (size_t i = 0; i < std::size(kShapes); ++i)
        records.push_back(Product(as[i].data(), bs[i].data(), outs[i].data(), kShapes[i].m, kShapes[i].n, kShapes[i].k));
      std::vector<jkhost::JobInstance> instances;
      int64_t total = 0;
      for (JkMatMulRecord& r : records) {
        instances.push_back({JobId::MatMulJob, &r, sizeof r, r.blocksPerBatch});
        total += r.blocksPerBatch;
      }
      // An instance without indices takes part without effect.
      JkMatMulRecord idle = records[0];
      instances.insert(instances.begin() + 1, {JobId::MatMulJob, &idle, sizeof idle, 0});
      host.RunInstances(instances, split);
      EXPECT_EQ(host.lastStats().patchedIndices, total);
      EXPECT_TRUE(host.lastStats().patchMatchedRecord);
      for (size_t i = 0; i < outs.size(); ++i) {
        ASSERT_TRUE(outs[i].GuardsIntact()) << "instance " << i;
        for (size_t e = 0; e < expected[i].size(); ++e)
          ASSERT_EQ(Bits(outs[i][e]), Bits(expected[i][e])) << "instance " << i << " element " << e;
      }
    }
}

TEST(RunInstances, AnErrorStopsOnlyItsInstanceAndReachesTheCaller) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const Shape3 s = {24, 20, 11};
  const std::vector<float> a = jktest::RandomFloats(size_t(s.m) * s.k, 3), b = jktest::RandomFloats(size_t(s.k) * s.n, 4);
  const std::vector<float> expected = FmaProduct(a, b, s.m, s.n, s.k);
  for (int workers : jktest::WorkerCounts()) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    jkhost::Host& host = jktest::HostWith(workers);
    std::vector<jktest::Guarded> outs;
    for (int i = 0; i < 4; ++i) outs.emplace_back(size_t(s.m) * s.n, -7.0f);
    std::vector<JkMatMulRecord> records;
    for (int i = 0; i < 4; ++i) records.push_back(Product(a.data(), b.data(), outs[i].data(), s.m, s.n, s.k));
    // Instances 1 and 3 accumulate one row of 4 columns onto a null C: the
    // ragged tile copies the old C from it, which raises "source".
    for (int bad : {1, 3}) {
      records[bad] = Product(a.data(), b.data(), nullptr, 1, 4, s.k);
      records[bad].strideB = s.n;
      records[bad].accumulate = 1;
    }
    std::vector<jkhost::JobInstance> instances;
    for (JkMatMulRecord& r : records) instances.push_back({JobId::MatMulJob, &r, sizeof r, r.blocksPerBatch});
    try {
      host.RunInstances(instances, jktest::Split(workers, 1, true, 2));
      ADD_FAILURE() << "the run did not report the error";
    } catch (const jkhost::InstanceError& e) {
      EXPECT_EQ(e.typeName(), "System.ArgumentNullException");
      EXPECT_EQ(e.message(), "source");
      EXPECT_EQ(e.instance(), 1u);
      EXPECT_EQ(e.failedInstances(), (std::vector<size_t>{1, 3}));
    }
    for (int good : {0, 2}) {
      ASSERT_TRUE(outs[good].GuardsIntact());
      for (size_t e = 0; e < expected.size(); ++e)
        ASSERT_EQ(Bits(outs[good][e]), Bits(expected[e])) << "instance " << good << " element " << e;
    }
    // The pool runs the next job in full.
    jktest::Guarded again(size_t(s.m) * s.n, -7.0f);
    JkMatMulRecord r = Product(a.data(), b.data(), again.data(), s.m, s.n, s.k);
    host.Run(JobId::MatMulJob, r, r.blocksPerBatch, jktest::Split(workers, 1));
    for (size_t e = 0; e < expected.size(); ++e) ASSERT_EQ(Bits(again[e]), Bits(expected[e])) << e;
  }
}

// RunOptions::rangeDone: the range an entry raised an error in is never
// reported; the others are, once each, and the error reaches the caller.
TEST(RunInstances, RangeDoneSkipsTheRangeAnEntryRaisedIn) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const Shape3 s = {24, 20, 11};
  const std::vector<float> a = jktest::RandomFloats(size_t(s.m) * s.k, 3), b = jktest::RandomFloats(size_t(s.k) * s.n, 4);
  struct Log {
    std::mutex mutex;
    std::vector<std::vector<int>> hits;
    static void Done(void* context, size_t instance, int, int32_t begin, int32_t end) {
      Log& log = *static_cast<Log*>(context);
      std::lock_guard<std::mutex> lock(log.mutex);
      for (int32_t i = begin; i < end; ++i) ++log.hits[instance][i];
    }
  };
  for (int workers : jktest::WorkerCounts()) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    jkhost::Host& host = jktest::HostWith(workers);
    std::vector<jktest::Guarded> outs;
    for (int i = 0; i < 3; ++i) outs.emplace_back(size_t(s.m) * s.n, -7.0f);
    std::vector<JkMatMulRecord> records;
    for (int i = 0; i < 3; ++i) records.push_back(Product(a.data(), b.data(), outs[i].data(), s.m, s.n, s.k));
    // Instance 1 is one index that raises (as in the test above).
    records[1] = Product(a.data(), b.data(), nullptr, 1, 4, s.k);
    records[1].strideB = s.n;
    records[1].accumulate = 1;
    std::vector<jkhost::JobInstance> instances;
    Log log;
    for (JkMatMulRecord& r : records) {
      instances.push_back({JobId::MatMulJob, &r, sizeof r, r.blocksPerBatch});
      log.hits.emplace_back(static_cast<size_t>(r.blocksPerBatch), 0);
    }
    jkhost::RunOptions options = jktest::Split(workers, 1, true, 2);
    options.rangeDone = &Log::Done;
    options.rangeContext = &log;
    EXPECT_THROW(host.RunInstances(instances, options), jkhost::InstanceError);
    EXPECT_EQ(log.hits[1], std::vector<int>{0});
    for (int good : {0, 2})
      for (size_t i = 0; i < log.hits[good].size(); ++i) ASSERT_EQ(log.hits[good][i], 1) << good << " index " << i;
    // The pool runs on, reporting every range of the next run.
    Log again;
    again.hits.emplace_back(static_cast<size_t>(records[0].blocksPerBatch), 0);
    options.rangeContext = &again;
    host.Run(JobId::MatMulJob, records[0], records[0].blocksPerBatch, options);
    for (size_t i = 0; i < again.hits[0].size(); ++i) ASSERT_EQ(again.hits[0][i], 1) << "index " << i;
  }
}

TEST(RunInstances, RefusesBadInstancesBeforeRunning) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  jkhost::Host& host = jktest::HostWith(2);
  JkMatMulRecord r;
  std::memset(&r, 0, sizeof r);
  std::vector<jkhost::JobInstance> negative = {{JobId::MatMulJob, &r, sizeof r, -1}};
  EXPECT_THROW(host.RunInstances(negative), std::invalid_argument);
  std::vector<jkhost::JobInstance> shortRecord = {{JobId::MatMulJob, &r, 100, 1}};
  EXPECT_THROW(host.RunInstances(shortRecord), std::invalid_argument);
  // A record longer than the job's is refused as Run refuses it, and so is a
  // single-shot job; the message names the instance.
  std::vector<jkhost::JobInstance> longRecord = {{JobId::MatMulJob, &r, sizeof r, 0},
                                                 {JobId::MatMulJob, &r, sizeof r + 8, 1}};
  try {
    host.RunInstances(longRecord);
    ADD_FAILURE() << "a record longer than the job's was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("instance 1"), std::string::npos) << e.what();
  }
  int32_t table[8] = {};
  std::vector<jkhost::JobInstance> singleShot = {{JobId::ResampleNearestTableJob, table, sizeof table, 1}};
  EXPECT_THROW(host.RunInstances(singleShot), std::invalid_argument);
  EXPECT_NO_THROW(host.RunInstances({}));
}

TEST(RunInstances, LaterInstancesOfAJobKeepTheirOwnScratch) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  // Ragged tiles allocate tileC and packedB per worker and record copy, at
  // most 2 x 2 x 2 blocks here however often the instances run: later runs
  // reuse them.
  jkhost::Host host(2);
  const Shape3 s = {8, 20, 5};
  const std::vector<float> a = jktest::RandomFloats(size_t(s.m) * s.k, 3), b = jktest::RandomFloats(size_t(s.k) * s.n, 4);
  std::vector<float> c0(size_t(s.m) * s.n), c1(c0.size());
  JkMatMulRecord r0 = Product(a.data(), b.data(), c0.data(), s.m, s.n, s.k);
  JkMatMulRecord r1 = Product(a.data(), b.data(), c1.data(), s.m, s.n, s.k);
  std::vector<jkhost::JobInstance> instances = {{JobId::MatMulJob, &r0, sizeof r0, r0.blocksPerBatch},
                                                {JobId::MatMulJob, &r1, sizeof r1, r1.blocksPerBatch}};
  const int64_t allocations = jkhost::Memory(2).allocations;
  for (int run = 0; run < 6; ++run) host.RunInstances(instances, jktest::Split(2, 1, true, run + 1u));
  EXPECT_GE(jkhost::Memory(2).allocations - allocations, 2);
  EXPECT_LE(jkhost::Memory(2).allocations - allocations, 8);
  const int64_t live = jkhost::Memory(2).liveBlocks;
  host.ReleaseWorkerRecords();
  EXPECT_LT(jkhost::Memory(2).liveBlocks, live);
  EXPECT_EQ(c0, FmaProduct(a, b, s.m, s.n, s.k));
  EXPECT_EQ(c1, c0);
}


// The host keeps each instance's bookkeeping from run to run and grows it on
// demand: one host runs lists of different lengths, worker counts and jobs
// in the same positions (a product with record copies, then a copy job
// without, of another record size), a run in which one instance fails among
// them, and every later run is complete and reports only its own figures.
TEST(RunInstances, KeptBookkeepingServesRunsOfEveryShape) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  JK_REQUIRE_JOB(JobId::MaxPool2DJob);
  const Shape3 s = {13, 20, 11};
  const std::vector<float> a = jktest::RandomFloats(size_t(s.m) * s.k, 5), b = jktest::RandomFloats(size_t(s.k) * s.n, 6);
  const std::vector<float> product = FmaProduct(a, b, s.m, s.n, s.k);
  const int32_t copyLength = 37;
  std::vector<float> source(copyLength);
  for (int32_t i = 0; i < copyLength; ++i) source[i] = 0.5f * float(i) - 3.0f;
  jkhost::Host host(4);
  struct Step {
    int workers;         // 0: the host's default
    const char* layout;  // per instance: 'm' product, 'c' copy, 'x' a product that fails
  };
  const Step steps[] = {{0, "mmcm"}, {2, "c"}, {7, "mcmmcm"}, {3, "mx"}, {1, "cm"}, {0, "mcxmc"}, {5, "mm"}, {0, "c"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.layout << " on " << step.workers << " workers");
    const size_t n = std::strlen(step.layout);
    std::vector<jktest::Guarded> outs;
    outs.reserve(n);  // the records point into them
    std::vector<JkMatMulRecord> products(n);
    std::vector<JkPool2DRecord> copies(n);
    std::vector<jkhost::JobInstance> instances;
    std::vector<size_t> failing;
    int64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      const char kind = step.layout[i];
      if (kind == 'c') {
        outs.emplace_back(size_t(copyLength), -7.0f);
        copies[i] = JkPool2DRecord{source.data(), outs[i].data(), 1, copyLength, 1, copyLength, 1, 1, 1, 1, 0, 0};
        instances.push_back({JobId::MaxPool2DJob, &copies[i], sizeof copies[i], copyLength});
        total += copyLength;
        continue;
      }
      outs.emplace_back(size_t(s.m) * s.n, -7.0f);
      products[i] = Product(a.data(), b.data(), outs[i].data(), s.m, s.n, s.k);
      if (kind == 'x') {
        // One row of 4 columns accumulated onto a null C raises "source".
        products[i] = Product(a.data(), b.data(), nullptr, 1, 4, s.k);
        products[i].strideB = s.n;
        products[i].accumulate = 1;
        failing.push_back(i);
      }
      instances.push_back({JobId::MatMulJob, &products[i], sizeof products[i], products[i].blocksPerBatch});
      total += products[i].blocksPerBatch;
    }
    jkhost::RunOptions options = jktest::Split(step.workers, 1, true, uint32_t(n));
    options.workers = step.workers;
    if (failing.empty()) {
      host.RunInstances(instances, options);
      const jkhost::RunStats& stats = host.lastStats();
      EXPECT_EQ(stats.patchedIndices, total);
      EXPECT_EQ(stats.patchCalls, stats.batches);
      EXPECT_TRUE(stats.patchMatchedRecord);
      EXPECT_EQ(stats.batchesPerWorker.size(), size_t(step.workers > 0 ? step.workers : host.workers()));
    } else {
      try {
        host.RunInstances(instances, options);
        ADD_FAILURE() << "the run did not report the error";
      } catch (const jkhost::InstanceError& e) {
        EXPECT_EQ(e.message(), "source");
        EXPECT_EQ(e.instance(), failing.front());
        EXPECT_EQ(e.failedInstances(), failing);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const char kind = step.layout[i];
      if (kind == 'x') continue;
      ASSERT_TRUE(outs[i].GuardsIntact()) << "instance " << i;
      const std::vector<float>& expected = kind == 'c' ? source : product;
      for (size_t e = 0; e < expected.size(); ++e)
        ASSERT_EQ(Bits(outs[i][e]), Bits(expected[e])) << "instance " << i << " element " << e;
    }
  }
}

// Each worker brings its own record copy up to date as it enters a run; a
// worker that sat out runs in which the block sizes changed still releases
// the scratch of the sizes it last ran with. Runs with the default worker
// count (in which late workers may sit out) alternate the block sizes; every
// product is right, and once the copies are released nothing is left live.
TEST(RunInstances, CopiesRefreshedByTheirWorkersFollowBlockSizeChanges) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const Shape3 s = {21, 29, 37};
  const std::vector<float> a = jktest::RandomFloats(size_t(s.m) * s.k, 8), b = jktest::RandomFloats(size_t(s.k) * s.n, 9);
  const std::vector<float> expected = FmaProduct(a, b, s.m, s.n, s.k);
  const jkhost::MemoryStats start = jkhost::Memory(2);
  {
    jkhost::Host host(4);
    const int blocks[][3] = {{4, 8, 8}, {8, 16, 8}, {4, 8, 16}, {4, 8, 8}, {12, 24, 32}};
    for (int round = 0; round < 20; ++round) {
      const int* block = blocks[round % 5];
      SCOPED_TRACE(::testing::Message() << "round " << round);
      jktest::Guarded c(size_t(s.m) * s.n, -7.0f);
      JkMatMulRecord r = Product(a.data(), b.data(), c.data(), s.m, s.n, s.k);
      r.blockM = block[0];
      r.blockN = block[1];
      r.blockK = block[2];
      r.blocksPerBatch = s.n > s.m ? (s.n + r.blockN - 1) / r.blockN : (s.m + r.blockM - 1) / r.blockM;
      const int32_t count = r.blocksPerBatch;
      if (round % 2) {
        host.Run(JobId::MatMulJob, r, count);
      } else {
        host.RunInstances({{JobId::MatMulJob, &r, sizeof r, count}});
      }
      ASSERT_TRUE(c.GuardsIntact());
      for (size_t e = 0; e < expected.size(); ++e) ASSERT_EQ(Bits(c[e]), Bits(expected[e])) << "element " << e;
    }
    host.ReleaseWorkerRecords();
    EXPECT_EQ(jkhost::Memory(2).liveBlocks, start.liveBlocks);
  }
  EXPECT_EQ(jkhost::Memory(2).badFrees, start.badFrees);
}

// Many instances with a few indices each (more instances than workers, and
// fewer), some with none: each worker owns the indices of the instances its
// turn starts with and steals the rest, and every index of every instance is
// still handed out exactly once, on the host's default worker count and on
// explicit counts, with fixed and random batches. A failing instance among
// them stops only itself.
TEST(RunInstances, ManySmallInstancesHandOutEveryIndexOnce) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  JK_REQUIRE_JOB(JobId::MaxPool2DJob);
  std::vector<float> source(5);
  for (size_t e = 0; e < source.size(); ++e) source[e] = 1.25f * float(e) - 2.0f;
  const int32_t lengths[] = {3, 1, 0, 2, 5, 1, 1, 4, 0, 2, 3, 1, 5, 2, 1, 1, 3};
  for (int hostWorkers : jktest::WorkerCounts()) {
    jkhost::Host& host = jktest::HostWith(hostWorkers);
    for (size_t n : {size_t(2), size_t(5), std::size(lengths)}) {
      for (int workers : {0, hostWorkers}) {
        for (int fail : {-1, int(n / 2)}) {
          for (bool random : {false, true}) {
            SCOPED_TRACE(::testing::Message() << n << " instances on " << hostWorkers << " workers, run with "
                                              << workers << (random ? ", random batches" : "") << ", failing "
                                              << fail);
            std::vector<jktest::Guarded> outs;
            outs.reserve(n);
            std::vector<JkPool2DRecord> copies(n);
            JkMatMulRecord bad = Product(source.data(), source.data(), nullptr, 1, 4, 1);
            bad.strideB = 4;
            bad.accumulate = 1;
            std::vector<jkhost::JobInstance> instances;
            int64_t total = 0;
            for (size_t i = 0; i < n; ++i) {
              const int32_t length = lengths[i];
              outs.emplace_back(size_t(length), -7.0f);
              if (int(i) == fail) {
                instances.push_back({JobId::MatMulJob, &bad, sizeof bad, bad.blocksPerBatch});
                continue;
              }
              copies[i] = JkPool2DRecord{source.data(), outs[i].data(), 1, length, 1, length, 1, 1, 1, 1, 0, 0};
              instances.push_back({JobId::MaxPool2DJob, &copies[i], sizeof copies[i], length});
              total += length;
            }
            jkhost::RunOptions options = jktest::Split(workers, 1, random, uint32_t(n + 3));
            if (fail < 0) {
              host.RunInstances(instances, options);
              const jkhost::RunStats& stats = host.lastStats();
              EXPECT_EQ(stats.patchedIndices, total);
              EXPECT_EQ(stats.patchCalls, stats.batches);
              EXPECT_TRUE(stats.patchMatchedRecord);
            } else {
              try {
                host.RunInstances(instances, options);
                ADD_FAILURE() << "the run did not report the error";
              } catch (const jkhost::InstanceError& e) {
                EXPECT_EQ(e.message(), "source");
                EXPECT_EQ(e.instance(), size_t(fail));
                EXPECT_EQ(e.failedInstances(), std::vector<size_t>{size_t(fail)});
              }
            }
            for (size_t i = 0; i < n; ++i) {
              if (int(i) == fail) continue;
              ASSERT_TRUE(outs[i].GuardsIntact()) << "instance " << i;
              for (int32_t e = 0; e < lengths[i]; ++e)
                ASSERT_EQ(Bits(outs[i][e]), Bits(source[e])) << "instance " << i << " element " << e;
            }
          }
        }
      }
    }
  }
}

// The kept hand-outs of Run and of each instance switch between the ways
// they tell which slices may still hold indices: at most 32 slices that
// hold indices (a word tagged with the run), more of them (a plain word set
// before each run) and more than 64 workers (no word). Runs of every kind
// follow one another on the same host, each instance's hand-out passing
// from one way to another and back, one run with a failing instance among
// them; every index is still handed out exactly once.
TEST(RunInstances, KeptHandOutsSwitchBetweenFewAndManyOwners) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  JK_REQUIRE_JOB(JobId::MaxPool2DJob);
  const int32_t length = 97;
  std::vector<float> source(length);
  for (int32_t e = 0; e < length; ++e) source[e] = 0.75f * float(e) - 9.0f;
  jkhost::Host host(4);
  struct Step {
    bool instances;  // RunInstances, else Run
    size_t n;        // instances
    int workers;
    int fail;  // the failing instance, -1 none
  };
  const Step steps[] = {{false, 1, 40, -1}, {true, 1, 40, -1}, {true, 3, 40, -1}, {false, 1, 8, -1},
                        {true, 1, 70, -1},  {false, 1, 70, -1}, {true, 2, 40, 1},  {true, 1, 40, -1},
                        {false, 1, 40, -1}, {true, 3, 40, -1},  {true, 3, 8, 0},   {true, 1, 40, -1}};
  for (size_t k = 0; k < std::size(steps); ++k) {
    const Step& step = steps[k];
    SCOPED_TRACE(::testing::Message() << "step " << k << ": " << step.n << (step.instances ? " instances" : " run")
                                      << " on " << step.workers << " workers, failing " << step.fail);
    std::vector<jktest::Guarded> outs;
    outs.reserve(step.n);
    std::vector<JkPool2DRecord> copies(step.n);
    JkMatMulRecord bad = Product(source.data(), source.data(), nullptr, 1, 4, 1);
    bad.strideB = 4;
    bad.accumulate = 1;
    std::vector<jkhost::JobInstance> instances;
    for (size_t i = 0; i < step.n; ++i) {
      outs.emplace_back(size_t(length), -7.0f);
      if (int(i) == step.fail) {
        instances.push_back({JobId::MatMulJob, &bad, sizeof bad, bad.blocksPerBatch});
        continue;
      }
      copies[i] = JkPool2DRecord{source.data(), outs[i].data(), 1, length, 1, length, 1, 1, 1, 1, 0, 0};
      instances.push_back({JobId::MaxPool2DJob, &copies[i], sizeof copies[i], length});
    }
    jkhost::RunOptions options = jktest::Split(step.workers, 1, k % 2 == 1, uint32_t(k + 1));
    options.workers = step.workers;
    if (step.fail >= 0) {
      try {
        host.RunInstances(instances, options);
        ADD_FAILURE() << "the run did not report the error";
      } catch (const jkhost::InstanceError& e) {
        EXPECT_EQ(e.message(), "source");
        EXPECT_EQ(e.failedInstances(), std::vector<size_t>{size_t(step.fail)});
      }
    } else {
      if (step.instances)
        host.RunInstances(instances, options);
      else
        host.Run(JobId::MaxPool2DJob, copies[0], length, options);
      const jkhost::RunStats& stats = host.lastStats();
      EXPECT_EQ(stats.patchedIndices, int64_t(length) * int64_t(step.n));
      EXPECT_EQ(stats.batchesPerWorker.size(), size_t(step.workers));
    }
    for (size_t i = 0; i < step.n; ++i) {
      if (int(i) == step.fail) continue;
      ASSERT_TRUE(outs[i].GuardsIntact()) << "instance " << i;
      for (int32_t e = 0; e < length; ++e) ASSERT_EQ(Bits(outs[i][e]), Bits(source[e])) << "instance " << i << " element " << e;
    }
  }
}

}  // namespace
