// Throughput of the 8-lane ExpF32, LogF32 and TanhF32 against the AVX2
// 1-ulp functions of SLEEF and the 8-lane AVX2 expf/logf/tanhf of glibc's
// libmvec, on one thread over an L1-resident array, in elements per second.
//
// Cases: math/exp8, math/log8, math/tanh8; impls jobkernels, sleef, libmvec.
#include <immintrin.h>
#include <sleef.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "math/math.h"

extern "C" __m256 _ZGVdN8v_expf(__m256);
extern "C" __m256 _ZGVdN8v_logf(__m256);
extern "C" __m256 _ZGVdN8v_tanhf(__m256);

namespace {

constexpr size_t kElements = 4096;  // 16 KiB in, 16 KiB out: stays in L1

// Inputs over the range a kernel feeds each function: exp arguments in
// [-87, 88], log arguments log-uniform over [1e-30, 1e30], tanh in [-9, 9].
std::vector<float> Inputs(double lo, double hi, bool logUniform) {
  std::vector<float> v(kElements);
  uint64_t s = 0x243f6a8885a308d3ull;
  for (size_t i = 0; i < kElements; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    double u = static_cast<double>(s >> 11) * 0x1p-53;
    double x = lo + (hi - lo) * u;
    v[i] = static_cast<float>(logUniform ? std::exp(x) : x);
  }
  return v;
}

// The library's functions are inline and inlined here, as in its kernels;
// the anchors are called through their library entry points.
template <class F>
void Run(benchmark::State& state, const std::vector<float>& in, F f) {
  std::vector<float> out(kElements);
  for (auto _ : state) {
    for (size_t i = 0; i < kElements; i += 8) _mm256_storeu_ps(out.data() + i, f(_mm256_loadu_ps(in.data() + i)));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double elements = static_cast<double>(state.iterations()) * kElements;
  state.SetItemsProcessed(static_cast<int64_t>(elements));
  state.counters["rate"] = benchmark::Counter(elements / 1e9, benchmark::Counter::kIsRate);
  state.SetLabel("Gelem/s");
}


const std::vector<float>& ExpInputs() {
  static const std::vector<float> v = Inputs(-87.0, 88.0, false);
  return v;
}
const std::vector<float>& LogInputs() {
  static const std::vector<float> v = Inputs(std::log(1e-30), std::log(1e30), true);
  return v;
}
const std::vector<float>& TanhInputs() {
  static const std::vector<float> v = Inputs(-9.0, 9.0, false);
  return v;
}

void ExpJobkernels(benchmark::State& s) { Run(s, ExpInputs(), [](__m256 x) { return jk::math::ExpF32(x); }); }
void ExpSleef(benchmark::State& s) { Run(s, ExpInputs(), [](__m256 x) { return Sleef_expf8_u10avx2(x); }); }
void ExpLibmvec(benchmark::State& s) { Run(s, ExpInputs(), [](__m256 x) { return _ZGVdN8v_expf(x); }); }
void LogJobkernels(benchmark::State& s) { Run(s, LogInputs(), [](__m256 x) { return jk::math::LogF32(x); }); }
void LogSleef(benchmark::State& s) { Run(s, LogInputs(), [](__m256 x) { return Sleef_logf8_u10avx2(x); }); }
void LogLibmvec(benchmark::State& s) { Run(s, LogInputs(), [](__m256 x) { return _ZGVdN8v_logf(x); }); }
void TanhJobkernels(benchmark::State& s) { Run(s, TanhInputs(), [](__m256 x) { return jk::math::TanhF32(x); }); }
void TanhSleef(benchmark::State& s) { Run(s, TanhInputs(), [](__m256 x) { return Sleef_tanhf8_u10avx2(x); }); }
void TanhLibmvec(benchmark::State& s) { Run(s, TanhInputs(), [](__m256 x) { return _ZGVdN8v_tanhf(x); }); }

}  // namespace

BENCHMARK(ExpJobkernels)->Name("math/exp8/jobkernels");
BENCHMARK(ExpSleef)->Name("math/exp8/sleef");
BENCHMARK(ExpLibmvec)->Name("math/exp8/libmvec");
BENCHMARK(LogJobkernels)->Name("math/log8/jobkernels");
BENCHMARK(LogSleef)->Name("math/log8/sleef");
BENCHMARK(LogLibmvec)->Name("math/log8/libmvec");
BENCHMARK(TanhJobkernels)->Name("math/tanh8/jobkernels");
BENCHMARK(TanhSleef)->Name("math/tanh8/sleef");
BENCHMARK(TanhLibmvec)->Name("math/tanh8/libmvec");

BENCHMARK_MAIN();
