// The cost of handing one parallel run to every worker: an almost empty run
// of a real job (ReduceSumF32Job over one element per worker, one work index
// per worker) and an almost empty Host::ParallelFor, against an empty
// `#pragma omp parallel` region of libgomp with the same thread count.
//
// Cases, each on every hardware thread (JK_BENCH_THREADS overrides):
//   run_back_to_back          runs one after another, nothing in between
//   run_idle_1ms, _10ms, _100ms  each run after the caller slept that long:
//                             the workers have had time to fall asleep
//   parallel_for_back_to_back, parallel_for_idle_1ms  the same through
//                             Host::ParallelFor
//   instances_back_to_back    Host::RunInstances of three such records in
//                             one run, against a region doing three
//                             workers' updates per thread
//   instances_small_back_to_back  Host::RunInstances of twice as many
//                             records as workers, one work index each,
//                             against a region doing two updates per thread
// Every run is timed on its own; the rate is 1 / the median run (runs per
// millisecond, higher is better), and the counters give the median, the
// 10th and 90th percentiles and the mean in microseconds. The idle cases
// also give the CPU time the whole process burnt while the caller slept
// (idle_cpu_us per idle period, all threads; idle_cores = that time / the
// period): what the waiting workers take from other work. allocs_per_run
// counts the operator new calls of the whole process during the timed runs
// (a run should make none).
//
// Each side runs in a process of its own (scripts/run-bench separates them
// by the impl in the name), so the host's pool threads do not exist while
// the libgomp team is timed, and the other way round.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <functional>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "bench_util.h"
#include "jkhost/host.h"
#include "jobkernels/records/reduce.h"

// Every allocation of the process is counted, so that a run that allocates
// shows in its figures.
namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void SleepSeconds(double seconds) {
  timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  while (nanosleep(&t, &t) != 0) {
  }
}

enum class Kind { Run, ParallelFor, Instances };

struct Case {
  const char* name;
  Kind kind;
  double idle;     // seconds slept before each run
  double minTime;  // seconds of measurement, idle included
  int records = 0; // Instances: records per run, 0 = 2 per worker of one index each
};

// Google Benchmark picks the iteration count from the time: a side whose
// runs take milliseconds on a loaded machine still ends its case in about
// minTime.
const Case kCases[] = {
    {"run_back_to_back", Kind::Run, 0.0, 0.3},
    {"run_idle_1ms", Kind::Run, 1e-3, 0.6},
    {"run_idle_10ms", Kind::Run, 10e-3, 0.8},
    {"run_idle_100ms", Kind::Run, 100e-3, 1.2},
    {"parallel_for_back_to_back", Kind::ParallelFor, 0.0, 0.3},
    {"parallel_for_idle_1ms", Kind::ParallelFor, 1e-3, 0.6},
    {"instances_back_to_back", Kind::Instances, 0.0, 0.3, 3},
    {"instances_small_back_to_back", Kind::Instances, 0.0, 0.3, 0},
};

// Times run() once per iteration (after the case's idle sleep) and sets the
// rate and counters.
template <typename Run>
void Measure(benchmark::State& state, const Case& c, Run run) {
  for (int i = 0; i < 50; ++i) run();  // threads started, caches warm
  std::vector<double> times;
  times.reserve(static_cast<size_t>(state.max_iterations));
  double idleCpu = 0, idleWall = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    if (c.idle > 0) {
      const double cpu0 = ProcessCpuSeconds(), wall0 = jkbench::Seconds();
      SleepSeconds(c.idle);
      idleCpu += ProcessCpuSeconds() - cpu0;
      idleWall += jkbench::Seconds() - wall0;
    }
    const int64_t allocated = g_allocations.load(std::memory_order_relaxed);
    const double t0 = jkbench::Seconds();
    run();
    const double t1 = jkbench::Seconds();
    allocations += g_allocations.load(std::memory_order_relaxed) - allocated;
    times.push_back(t1 - t0);
  }
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[static_cast<size_t>(q * static_cast<double>(times.size() - 1))] * 1e6; };
  double sum = 0;
  for (double t : times) sum += t;
  const double median = at(0.5);
  jkbench::SetRate(state, 1e3 / median, "runs/ms");
  state.counters["median_us"] = median;
  state.counters["p10_us"] = at(0.1);
  state.counters["p90_us"] = at(0.9);
  state.counters["mean_us"] = sum / static_cast<double>(times.size()) * 1e6;
  state.counters["allocs_per_run"] = static_cast<double>(allocations) / static_cast<double>(times.size());
  if (c.idle > 0) {
    state.counters["idle_cpu_us"] = idleCpu / static_cast<double>(times.size()) * 1e6;
    state.counters["idle_cores"] = idleCpu / idleWall;
  }
}

void Library(benchmark::State& state, const Case* c, int threads) {
  jkhost::Host& host = jkbench::HostWith(threads);
  std::vector<float> in(static_cast<size_t>(threads), 1.0f), out(static_cast<size_t>(threads), 0.0f);
  JkReduceRecord record{in.data(), out.data(), 1, 1, 0.0f};
  if (!host.module().Entry(jk::JobId::ReduceSumF32Job)) {
    state.SkipWithError("ReduceSumF32Job is not built");
    return;
  }
  if (c->kind == Kind::ParallelFor) {
    float* o = out.data();
    const std::function<void(int64_t, int64_t)> body = [o](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) o[i] += 1.0f;
    };
    Measure(state, *c, [&] { host.ParallelFor(threads, 1, body); });
  } else if (c->kind == Kind::Instances) {
    // Each record sums its own column of ones into its own output.
    const int records = c->records > 0 ? c->records : 2 * threads;
    const int32_t count = c->records > 0 ? threads : 1;
    std::vector<float> outs(static_cast<size_t>(records) * out.size());
    std::vector<JkReduceRecord> recs(static_cast<size_t>(records), record);
    std::vector<jkhost::JobInstance> instances;
    for (int r = 0; r < records; ++r) {
      recs[r].output = outs.data() + static_cast<size_t>(r) * out.size();
      instances.push_back({jk::JobId::ReduceSumF32Job, &recs[r], sizeof recs[r], count});
    }
    Measure(state, *c, [&] { host.RunInstances(instances); });
    benchmark::DoNotOptimize(outs.data());
  } else {
    Measure(state, *c, [&] { host.Run(jk::JobId::ReduceSumF32Job, record, threads); });
  }
  benchmark::DoNotOptimize(out.data());
}

#ifdef _OPENMP
void Gomp(benchmark::State& state, const Case* c, int threads) {
  std::vector<float> out(static_cast<size_t>(threads) * 48, 0.0f);
  float* o = out.data();
  if (c->kind == Kind::Instances) {
    const int updates = c->records > 0 ? c->records : 2;
    Measure(state, *c, [&] {
#pragma omp parallel num_threads(threads)
      for (int k = 0; k < updates; ++k) o[(k * threads + omp_get_thread_num()) * 16] += 1.0f;
    });
  } else {
    Measure(state, *c, [&] {
#pragma omp parallel num_threads(threads)
      o[omp_get_thread_num() * 16] += 1.0f;
    });
  }
  benchmark::DoNotOptimize(out.data());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int threads = jkbench::HardwareThreads();
  for (const Case& c : kCases) {
    const Case* pc = &c;
    const std::string prefix = std::string("pool_dispatch/") + c.name + "_t" + std::to_string(threads) + "/";
    benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(),
                                 [pc, threads](benchmark::State& s) { Library(s, pc, threads); })
        ->MinTime(c.minTime)
        ->UseRealTime();
#ifdef _OPENMP
    benchmark::RegisterBenchmark((prefix + "libgomp").c_str(),
                                 [pc, threads](benchmark::State& s) { Gomp(s, pc, threads); })
        ->MinTime(c.minTime)
        ->UseRealTime();
#endif
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
