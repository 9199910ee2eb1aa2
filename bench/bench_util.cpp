/*
 * Measures what the machine can do and turns benchmark results into counters relative to it. The
 * two anchors, an fma loop kept in registers and a threaded read of a large buffer, are timed with
 * the same steady clock, keep the best of several rounds and cache the result. The fraction
 * setters divide a row's rate by these anchors, so the first such call may run a whole measurement
 * and belongs outside a timed loop.
 */
#include "bench_util.h"

#include <dlfcn.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace jkbench {

// The engine's sequence is fixed by the standard but the distribution's is not, so equal seeds
// give equal values only with the same standard library.
std::vector<float> RandomFloats(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SetOneDnnThreads(int threads) {
  using SetFn = void (*)(int);
  // Looked up on the first call only, and a null result is kept too, so the OpenMP runtime must
  // already be loaded by then.
  static const SetFn set = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (!set) {
    std::fprintf(stderr, "bench: omp_set_num_threads not found; oneDNN keeps its default threads\n");
    return;
  }
  set(threads);
}

namespace {

// 12 independent chains hide the fma latency on every AVX2 core. They are
// named values rather than an array so that they stay in registers (an
// array indexed in a loop is kept in memory at -O2, and its loads and stores
// then bound the loop instead of the fma units).
__attribute__((noinline)) float FmaLoop(int64_t iterations, float seed) {
  __m256 a0 = _mm256_set1_ps(seed + 0), a1 = _mm256_set1_ps(seed + 1), a2 = _mm256_set1_ps(seed + 2),
         a3 = _mm256_set1_ps(seed + 3), a4 = _mm256_set1_ps(seed + 4), a5 = _mm256_set1_ps(seed + 5),
         a6 = _mm256_set1_ps(seed + 6), a7 = _mm256_set1_ps(seed + 7), a8 = _mm256_set1_ps(seed + 8),
         a9 = _mm256_set1_ps(seed + 9), a10 = _mm256_set1_ps(seed + 10), a11 = _mm256_set1_ps(seed + 11);
  // Each step pulls a lane towards c / (1 - m), about 0.1, so the values stay finite and normal
  // however long the loop runs.
  const __m256 m = _mm256_set1_ps(0.999999f);
  const __m256 c = _mm256_set1_ps(1e-7f);
  for (int64_t it = 0; it < iterations; ++it) {
    a0 = _mm256_fmadd_ps(a0, m, c);
    a1 = _mm256_fmadd_ps(a1, m, c);
    a2 = _mm256_fmadd_ps(a2, m, c);
    a3 = _mm256_fmadd_ps(a3, m, c);
    a4 = _mm256_fmadd_ps(a4, m, c);
    a5 = _mm256_fmadd_ps(a5, m, c);
    a6 = _mm256_fmadd_ps(a6, m, c);
    a7 = _mm256_fmadd_ps(a7, m, c);
    a8 = _mm256_fmadd_ps(a8, m, c);
    a9 = _mm256_fmadd_ps(a9, m, c);
    a10 = _mm256_fmadd_ps(a10, m, c);
    a11 = _mm256_fmadd_ps(a11, m, c);
    // Empty, but the compiler must assume it changes a0 to a5, so it cannot merge or precompute
    // their steps across iterations.
    __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));
  }
  // Summing every chain makes each one's result needed, so none is removed as dead code.
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                           _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  s = _mm256_add_ps(s, _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
  return _mm256_cvtss_f32(s);
}

}  // namespace

double FmaPeakGflops() {
  static const double peak = [] {
    FmaLoop(1 << 20, 1.0f);
    double best = 0;
    for (int r = 0; r < 5; ++r) {
      const int64_t n = 50'000'000;
      double t0 = Seconds();
      benchmark::DoNotOptimize(FmaLoop(n, 1.0f + r));
      double t = Seconds() - t0;
      // 12 chains x 8 lanes x 2 flops is 192 per iteration, 9.6e9 per round: 0.1 s gives 96
      // GFLOP/s.
      best = std::max(best, n * 12.0 * 8 * 2 / t / 1e9);
    }
    return best;
  }();
  return peak;
}

double ReadBandwidthGBs(int threads) {
  // Indexed by thread count; 0 marks a count not yet measured.
  static std::vector<double> cache(1024, 0.0);
  if (threads < 1) threads = 1;
  if (cache[threads] > 0) return cache[threads];
  // 2 GiB in all: more than any cache of the machine, the large last-level
  // caches a virtual machine's host may have included.
  const size_t floatsPerThread = (size_t{2} << 30) / sizeof(float) / threads;
  std::vector<float*> parts(threads);
  for (int t = 0; t < threads; ++t) {
    parts[t] = static_cast<float*>(std::aligned_alloc(64, floatsPerThread * sizeof(float)));
  }
  // Writing gives every page its own memory; untouched pages could all read from one shared zero
  // page, which would measure the cache.
  auto touch = [&](int t) {
    for (size_t i = 0; i < floatsPerThread; ++i) parts[t][i] = 1.0f;
  };
  auto read = [&](int t) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    const float* p = parts[t];
    // A tail of up to 31 floats stays unread: 3 threads get 178956970 floats each and skip 10.
    for (size_t i = 0; i + 32 <= floatsPerThread; i += 32) {
      s0 = _mm256_add_ps(s0, _mm256_load_ps(p + i));
      s1 = _mm256_add_ps(s1, _mm256_load_ps(p + i + 8));
      s2 = _mm256_add_ps(s2, _mm256_load_ps(p + i + 16));
      s3 = _mm256_add_ps(s3, _mm256_load_ps(p + i + 24));
    }
    benchmark::DoNotOptimize(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  };
  // Starts new threads on each call and joins them before returning, so the timed rounds include
  // that small cost.
  auto parallel = [&](auto fn) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(fn, t);
    for (auto& th : pool) th.join();
  };
  parallel(touch);
  double best = 0;
  for (int r = 0; r < 4; ++r) {
    double t0 = Seconds();
    parallel(read);
    double t = Seconds() - t0;
    best = std::max(best, floatsPerThread * sizeof(float) * threads / t / 1e9);
  }
  for (float* p : parts) std::free(p);
  cache[threads] = best;
  return best;
}

// The thread count of the all-thread cases: the hardware threads, or
// JK_BENCH_THREADS when set (a share of a machine that others use too).
int HardwareThreads() {
  // Unset, non-numeric, zero or negative values fall through to the hardware count.
  if (const char* v = std::getenv("JK_BENCH_THREADS"))
    if (std::atoi(v) > 0) return std::atoi(v);
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

void SetRate(benchmark::State& state, double value, const std::string& unit) {
  state.counters["rate"] = value;
  state.SetLabel(unit);
}

// With a peak of 60, 96 GFLOP/s on 4 threads gives 96 / 240 = 0.4.
void SetPeakFraction(benchmark::State& state, double gflops, int threads) {
  state.counters["peak"] = gflops / (FmaPeakGflops() * std::max(threads, 1));
}

void SetBandwidthFraction(benchmark::State& state, double gbs, int threads) {
  state.counters["bandwidth"] = gbs / ReadBandwidthGBs(threads);
}

}  // namespace jkbench
