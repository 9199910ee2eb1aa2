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
// Every run is timed on its own; the rate is 1 / the median run (runs per
// millisecond, higher is better), and the counters give the median, the
// 10th and 90th percentiles and the mean in microseconds. The idle cases
// also give the CPU time the whole process burnt while the caller slept
// (idle_cpu_us per idle period, all threads; idle_cores = that time / the
// period): what the waiting workers take from other work.
//
// Each side runs in a process of its own (scripts/run-bench separates them
// by the impl in the name), so the host's pool threads do not exist while
// the libgomp team is timed, and the other way round.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "bench_util.h"
#include "jkhost/host.h"
#include "jobkernels/records/reduce.h"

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

struct Case {
  const char* name;
  bool parallelFor;  // Host::ParallelFor instead of Host::Run
  double idle;       // seconds slept before each run
  double minTime;    // seconds of measurement, idle included
};

// Google Benchmark picks the iteration count from the time: a side whose
// runs take milliseconds on a loaded machine still ends its case in about
// minTime.
const Case kCases[] = {
    {"run_back_to_back", false, 0.0, 0.3},        {"run_idle_1ms", false, 1e-3, 0.6},
    {"run_idle_10ms", false, 10e-3, 0.8},         {"run_idle_100ms", false, 100e-3, 1.2},
    {"parallel_for_back_to_back", true, 0.0, 0.3}, {"parallel_for_idle_1ms", true, 1e-3, 0.6},
};

// Times run() once per iteration (after the case's idle sleep) and sets the
// rate and counters.
template <typename Run>
void Measure(benchmark::State& state, const Case& c, Run run) {
  for (int i = 0; i < 50; ++i) run();  // threads started, caches warm
  std::vector<double> times;
  times.reserve(static_cast<size_t>(state.max_iterations));
  double idleCpu = 0, idleWall = 0;
  for (auto _ : state) {
    if (c.idle > 0) {
      const double cpu0 = ProcessCpuSeconds(), wall0 = jkbench::Seconds();
      SleepSeconds(c.idle);
      idleCpu += ProcessCpuSeconds() - cpu0;
      idleWall += jkbench::Seconds() - wall0;
    }
    const double t0 = jkbench::Seconds();
    run();
    times.push_back(jkbench::Seconds() - t0);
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
  if (c->parallelFor) {
    float* o = out.data();
    const std::function<void(int64_t, int64_t)> body = [o](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) o[i] += 1.0f;
    };
    Measure(state, *c, [&] { host.ParallelFor(threads, 1, body); });
  } else {
    Measure(state, *c, [&] { host.Run(jk::JobId::ReduceSumF32Job, record, threads); });
  }
  benchmark::DoNotOptimize(out.data());
}

#ifdef _OPENMP
void Gomp(benchmark::State& state, const Case* c, int threads) {
  std::vector<float> out(static_cast<size_t>(threads) * 16, 0.0f);
  float* o = out.data();
  Measure(state, *c, [&] {
#pragma omp parallel num_threads(threads)
    o[omp_get_thread_num() * 16] += 1.0f;
  });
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
