// Softmax: every member of the family (SoftmaxJob, LogSoftmaxJob) against
// oneDNN's softmax (accurate and log) over the last axis of a row-major
// matrix, in the same run, on one thread and on every hardware thread,
// oneDNN held to AVX2. Rate: elements per second (G elements/s). Buffers are
// reused from iteration to iteration: 16384 x 1000 (64 MB per tensor) runs
// out of memory, 32 x 4096 out of cache.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "onednn_start.h"

#include "bench_util.h"
#include "jobkernels/records/softmax.h"
#include "kernels/softmax/softmax.h"

namespace {

using jkbench::HostWith;
using jkbench::Seconds;
using jk::softmax::Result;

// Rows are independent vectors of `length` values each. Elements() widens to double before
// multiplying, so the count is not limited to the range of int: 16384 x 1000 gives 16,384,000.
struct SoftmaxCase {
  const char* name;
  int rows, length;
  double Elements() const { return double(rows) * length; }
};
// CheckAgainstOneDnn picks the smaller case by its index 1, so reordering this table changes what
// the check covers and how long it takes.
const SoftmaxCase kCases[] = {{"16384x1000", 16384, 1000}, {"32x4096", 32, 4096}};

struct MemberCase {
  Result result;
  const char* name;
  dnnl::algorithm algorithm;
};
// The macro turns each entry of JK_SOFTMAX_MEMBERS into one row and ignores the job name. Every
// member other than Softmax is paired with oneDNN's log softmax, so a new kind of member needs its
// own branch here.
const MemberCase kMembers[] = {
#define JK_SOFTMAX_BENCH_MEMBER(job, member)                                                          \
  {Result::member, #member,                                                                           \
   Result::member == Result::Softmax ? dnnl::algorithm::softmax_accurate : dnnl::algorithm::softmax_log},
    JK_SOFTMAX_MEMBERS(JK_SOFTMAX_BENCH_MEMBER)
#undef JK_SOFTMAX_BENCH_MEMBER
};

// Callers allocate and fill their buffers before this call, which keeps setup out of the time. The
// rate is elements times iterations over seconds: 131,072 elements run 1000 times in 0.1 s give
// 1.31 Gelem/s.
template <typename Fn>
void Measure(benchmark::State& state, const SoftmaxCase& c, Fn run) {
  run();  // warm the caches and the threads
  const double t0 = Seconds();
  for (auto _ : state) run();
  const double seconds = Seconds() - t0;
  jkbench::SetRate(state, c.Elements() * state.iterations() / seconds / 1e9, "Gelem/s");
}

void BenchJobkernels(benchmark::State& state, const SoftmaxCase& c, const MemberCase& m, int threads) {
  std::vector<float> input = jkbench::RandomFloats(size_t(c.rows) * c.length, -8.0f, 8.0f, 3), output(input.size());
  // The record carries the matrix pointers and the row length, while the number of rows goes to
  // Run separately as its count.
  JkSoftmaxRecord r{input.data(), output.data(), c.length, 1};
  jkhost::Host& host = HostWith(threads);
  jkhost::RunOptions options;
  options.workers = threads;
  Measure(state, c, [&] { host.Run(jk::softmax::JobFor(m.result), r, c.rows, options); });
}

dnnl::softmax_v2_forward::primitive_desc OneDnnDesc(const SoftmaxCase& c, const MemberCase& m, const dnnl::engine& eng) {
  using namespace dnnl;
  // Tag ab fixes plain row-major order for source and destination, so oneDNN cannot choose a
  // blocked layout and the vectors can be wrapped without a reorder. Axis 1 in the next line is
  // the row's length.
  memory::desc md({c.rows, c.length}, memory::data_type::f32, memory::format_tag::ab);
  softmax_v2_forward::desc d(prop_kind::forward_inference, m.algorithm, md, md, 1);
  return softmax_v2_forward::primitive_desc(d, eng);
}

void BenchOneDnn(benchmark::State& state, const SoftmaxCase& c, const MemberCase& m, int threads) {
  using namespace dnnl;
  // The thread count is set before the descriptor is made, because oneDNN may plan its split of
  // the work at creation.
  jkbench::SetOneDnnThreads(threads);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  auto pd = OneDnnDesc(c, m, eng);
  // Google Benchmark can enter this function many times, so the flag limits the line to one per
  // process. It names the implementation chosen for the configuration that runs first.
  static bool shown = false;
  if (!shown) {
    std::fprintf(stderr, "oneDNN softmax: %s\n", pd.impl_info_str());
    shown = true;
  }
  std::vector<float> input = jkbench::RandomFloats(size_t(c.rows) * c.length, -8.0f, 8.0f, 3), output(input.size());
  // These memory objects only borrow the vectors' storage, so both vectors must outlive every
  // execution.
  memory src(pd.src_desc(), eng, input.data()), dst(pd.dst_desc(), eng, output.data());
  softmax_v2_forward prim(pd);
  Measure(state, c, [&] {
    prim.execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
    strm.wait();
  });
}

// The jobs and oneDNN agree to within a few ulp on the smaller case.
bool CheckAgainstOneDnn() {
  using namespace dnnl;
  const SoftmaxCase& c = kCases[1];
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  for (const MemberCase& m : kMembers) {
    std::vector<float> input = jkbench::RandomFloats(size_t(c.rows) * c.length, -8.0f, 8.0f, 3), ours(input.size()), theirs(input.size());
    auto pd = OneDnnDesc(c, m, eng);
    memory src(pd.src_desc(), eng, input.data()), dst(pd.dst_desc(), eng, theirs.data());
    softmax_v2_forward(pd).execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
    strm.wait();
    JkSoftmaxRecord r{input.data(), ours.data(), c.length, 1};
    HostWith(1).Run(jk::softmax::JobFor(m.result), r, c.rows);
    // The error is relative to oneDNN's value, with a floor of 1e-30 that keeps the divisor above
    // zero. For example, 0.50001 against 0.5 gives 2e-5 and passes the limit of 1e-4.
    double worst = 0;
    for (size_t i = 0; i < ours.size(); ++i)
      worst = std::max(worst, std::fabs(double(ours[i]) - theirs[i]) / std::max(1e-30, std::fabs(double(theirs[i]))));
    if (worst > 1e-4) {
      std::fprintf(stderr, "softmax_bench: %s differs from oneDNN by %g relative\n", m.name, worst);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!jkbench::StartOneDnnBench(&argc, argv)) return 1;
  // The comparison comes before any registration, so a mismatch ends the program without printing
  // a rate.
  if (!CheckAgainstOneDnn()) return 1;
  const int all = jkbench::HardwareThreads();
  for (const MemberCase& m : kMembers) {
    for (const SoftmaxCase& c : kCases) {
      for (int threads : {1, all}) {
        const std::string prefix =
            std::string("softmax/") + m.name + "_" + c.name + "_t" + std::to_string(threads) + "/";
        const SoftmaxCase* pc = &c;
        const MemberCase* pm = &m;
        // The lambdas run later, inside RunSpecifiedBenchmarks, when the loop variables are gone.
        // They therefore copy pointers to the static tables and the thread count. Real time is
        // used because the work may run on threads other than the one being timed.
        benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(), [pc, pm, threads](benchmark::State& s) {
          BenchJobkernels(s, *pc, *pm, threads);
        })->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "onednn").c_str(), [pc, pm, threads](benchmark::State& s) {
          BenchOneDnn(s, *pc, *pm, threads);
        })->UseRealTime();
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
