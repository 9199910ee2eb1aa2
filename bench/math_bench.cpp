// Throughput of the 8-lane ExpF32, LogF32 and TanhF32 against the AVX2
// 1-ulp functions of SLEEF and the 8-lane AVX2 expf/logf/tanhf of glibc's
// libmvec, on one thread over an L1-resident array, in elements per second.
// The power x^-0.75 over the bases LRN feeds it ([1, 2]), as LRNJob
// evaluates it (PowF32WithExponent, two groups of 8 lanes at once), against
// SLEEF's and libmvec's powf; and the one division of its logarithm alone
// (t = (m - 1) / (m + 1) in double, 4 lanes per division), which bounds it.
//
// Cases: math/exp8, math/log8, math/tanh8, math/pow8 (impls jobkernels,
// sleef, libmvec), math/pow8_division (jobkernels).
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
extern "C" __m256 _ZGVdN8vv_powf(__m256, __m256);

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

// The elements of every iteration as the rate, in G elements per second.
void SetElementRate(benchmark::State& state) {
  const double elements = static_cast<double>(state.iterations()) * kElements;
  state.SetItemsProcessed(static_cast<int64_t>(elements));
  state.counters["rate"] = benchmark::Counter(elements / 1e9, benchmark::Counter::kIsRate);
  state.SetLabel("Gelem/s");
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
  SetElementRate(state);
}

// Two vectors of 8 per step (as LRNJob's lane pass takes its powers).
template <class F>
void Run16(benchmark::State& state, const std::vector<float>& in, F f) {
  std::vector<float> out(kElements);
  for (auto _ : state) {
    for (size_t i = 0; i < kElements; i += 16) {
      const __m256 x[2] = {_mm256_loadu_ps(in.data() + i), _mm256_loadu_ps(in.data() + i + 8)};
      __m256 r[2];
      f(x, r);
      _mm256_storeu_ps(out.data() + i, r[0]);
      _mm256_storeu_ps(out.data() + i + 8, r[1]);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetElementRate(state);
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

const std::vector<float>& PowInputs() {
  static const std::vector<float> v = Inputs(1.0, 2.0, false);
  return v;
}
constexpr float kPowExponent = -0.75f;
void PowJobkernels(benchmark::State& s) {
  const jk::math::PowF32WithExponent power(kPowExponent);
  Run16(s, PowInputs(), [&](const __m256(&x)[2], __m256(&r)[2]) { power.Group<2>(x, r); });
}
void PowSleef(benchmark::State& s) {
  Run(s, PowInputs(), [](__m256 x) { return Sleef_powf8_u10avx2(x, _mm256_set1_ps(kPowExponent)); });
}
void PowLibmvec(benchmark::State& s) {
  Run(s, PowInputs(), [](__m256 x) { return _ZGVdN8vv_powf(x, _mm256_set1_ps(kPowExponent)); });
}
// The division alone, on the same lanes: four 4-lane divisions per 16
// elements, independent of one another.
void PowDivision(benchmark::State& s) {
  Run16(s, PowInputs(), [](const __m256(&x)[2], __m256(&r)[2]) {
    const __m256d one = _mm256_set1_pd(1.0);
    for (int g = 0; g < 2; ++g) {
      const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x[g]));
      const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x[g], 1));
      const __m256d tl = _mm256_div_pd(_mm256_sub_pd(lo, one), _mm256_add_pd(lo, one));
      const __m256d th = _mm256_div_pd(_mm256_sub_pd(hi, one), _mm256_add_pd(hi, one));
      r[g] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(tl)), _mm256_cvtpd_ps(th), 1);
    }
  });
}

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
BENCHMARK(PowJobkernels)->Name("math/pow8/jobkernels");
BENCHMARK(PowSleef)->Name("math/pow8/sleef");
BENCHMARK(PowLibmvec)->Name("math/pow8/libmvec");
BENCHMARK(PowDivision)->Name("math/pow8_division/jobkernels");

BENCHMARK_MAIN();
