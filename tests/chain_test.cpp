// Chains of jobs over fixed ranges (RunChains): every entry a chain calls
// sees exactly the range it was given, however the batches inside it are
// cut and whichever worker takes the piece; errors reach the caller once
// every worker has stopped; calls the chain was not set up for are refused.
#include <limits>
#include <string>
#include <vector>

#include "../host/src/host_internal.h"
#include "jobkernels/records/normalization.h"
#include "jobkernels/records/reduce.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jktest::Bits;

// Host defaults of a worker count, fixed or random batches, put back after.
template <typename Fn>
void UnderEverySplit(Fn check) {
  for (int workers : jktest::WorkerCounts())
    for (bool random : {false, true}) {
      jkhost::Host& host = jktest::HostWith(workers);
      const jkhost::RunOptions saved = host.defaults();
      host.defaults() = jktest::Split(workers, random ? 2 : 0, random, 11u + workers);
      check(host, "workers " + std::to_string(workers) + (random ? ", random batches" : ""));
      host.defaults() = saved;
    }
}

// Pieces of uneven sizes over 500 rows: the even pieces sum their rows
// (each chain call over exactly the piece's rows, on a record over the
// whole tensor) and then the mean of the same rows into a second output;
// the odd pieces call nothing. Every even piece's rows get what one run of
// each job gives them, and no odd piece's row is written.
TEST(Chains, EveryCallRunsExactlyItsRange) {
  const int32_t rows = 500, n = 37;
  const std::vector<float> x = jktest::RandomFloats(rows * n, 7, -1.0f, 1.0f);
  std::vector<float> wantSum(rows), wantMean(rows);
  JkReduceRecord sum{x.data(), wantSum.data(), n, 1, 0.0f}, mean{x.data(), wantMean.data(), n, 1, 0.0f};
  jktest::HostWith(1).Run(JobId::ReduceSumF32Job, sum, rows);
  jktest::HostWith(1).Run(JobId::ReduceMeanF32Job, mean, rows);
  std::vector<int32_t> starts{0};
  for (int32_t size = 1; starts.back() + size < rows; size = size % 23 + 3) starts.push_back(starts.back() + size);
  starts.push_back(rows);
  const float sentinel = std::numeric_limits<float>::quiet_NaN();
  UnderEverySplit([&](jkhost::Host& host, const std::string& how) {
    jktest::Guarded sums(rows, sentinel), means(rows, sentinel);
    jkhost::RunChains(host, {JobId::ReduceSumF32Job, JobId::ReduceMeanF32Job},
                      static_cast<int64_t>(starts.size() - 1), [&](jkhost::ChainCalls& calls, int64_t piece) {
                        if (piece % 2) return;
                        const int32_t first = starts[piece], last = starts[piece + 1];
                        JkReduceRecord s{x.data(), sums.data(), n, 1, 0.0f}, m{x.data(), means.data(), n, 1, 0.0f};
                        if (!calls.Call(JobId::ReduceSumF32Job, &s, first, last)) return;
                        calls.Call(JobId::ReduceMeanF32Job, &m, first, last);
                      });
    EXPECT_TRUE(sums.GuardsIntact()) << how;
    EXPECT_TRUE(means.GuardsIntact()) << how;
    for (size_t p = 0; p + 1 < starts.size(); ++p)
      for (int32_t r = starts[p]; r < starts[p + 1]; ++r) {
        ASSERT_EQ(Bits(sums[r]), Bits(p % 2 ? sentinel : wantSum[r])) << "row " << r << ", " << how;
        ASSERT_EQ(Bits(means[r]), Bits(p % 2 ? sentinel : wantMean[r])) << "row " << r << ", " << how;
      }
  });
}

// Pieces 3 and 5 run the layer pass on a null output, which raises: the
// run throws that error as a KernelError once every worker has stopped,
// and the host runs its next job as before.
TEST(Chains, KernelErrorReachesTheCaller) {
  const int32_t rows = 64, n = 40;
  const std::vector<float> x = jktest::RandomFloats(rows * n, 8), scale(n, 1.0f), bias(n, 0.0f);
  std::vector<float> statistics(2 * rows, 1.0f);
  UnderEverySplit([&](jkhost::Host& host, const std::string& how) {
    std::vector<float> y(x.size());
    try {
      jkhost::RunChains(host, {JobId::LayerNormalizationJob}, rows / 4, [&](jkhost::ChainCalls& calls, int64_t piece) {
        JkLayerNormalizationRecord pass{1e-5f, n, 0, x.data(), scale.data(), bias.data(), statistics.data(),
                                        piece == 3 || piece == 5 ? nullptr : y.data()};
        calls.Call(JobId::LayerNormalizationJob, &pass, static_cast<int32_t>(4 * piece),
                   static_cast<int32_t>(4 * piece + 4));
      });
      ADD_FAILURE() << "no error, " << how;
    } catch (const jkhost::KernelError& e) {
      EXPECT_EQ(e.typeName(), "System.ArgumentNullException") << how;
      EXPECT_EQ(e.message(), "destination") << how;
    }
    std::vector<float> sums(rows);
    JkReduceRecord sum{x.data(), sums.data(), n, 1, 0.0f};
    host.Run(JobId::ReduceSumF32Job, sum, rows);
    std::vector<float> want(rows);
    JkReduceRecord ref{x.data(), want.data(), n, 1, 0.0f};
    jktest::HostWith(1).Run(JobId::ReduceSumF32Job, ref, rows);
    for (int32_t r = 0; r < rows; ++r) ASSERT_EQ(Bits(sums[r]), Bits(want[r])) << how;
  });
}

// A call to a job the chain was not set up with stops the chains with a
// ContractViolation; jobs that cannot run as chain calls (a single-shot
// job, a job that keeps scratch in its record) are refused before anything
// runs.
TEST(Chains, CallsOutsideTheNamedJobsAreRefused) {
  jkhost::Host& host = jktest::HostWith(2);
  const std::vector<float> x(64, 1.0f);
  std::vector<float> out(8);
  int64_t ran = 0;
  EXPECT_THROW(jkhost::RunChains(host, {JobId::ReduceSumF32Job}, 4,
                                 [&](jkhost::ChainCalls& calls, int64_t) {
                                   JkReduceRecord r{x.data(), out.data(), 8, 1, 0.0f};
                                   calls.Call(JobId::ReduceMeanF32Job, &r, 0, 8);
                                 }),
               jkhost::ContractViolation);
  auto count = [&](jkhost::ChainCalls&, int64_t) { ++ran; };
  EXPECT_THROW(jkhost::RunChains(host, {JobId::FreeBuffersJob}, 4, count), std::invalid_argument);
  EXPECT_THROW(jkhost::RunChains(host, {JobId::MatMulJob}, 4, count), std::invalid_argument);
  EXPECT_EQ(ran, 0);
}

}  // namespace
