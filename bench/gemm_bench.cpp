// MatMulJob against OpenBLAS in the same run: square products 64 to 2048 and
// inference shapes, on one thread and on every hardware thread.
//
// Cases are "gemm/<shape>_<threads>/<impl>" with impl "jobkernels",
// "openblas" (cblas_sgemm) and, for M = 1, "openblas_sgemv" on the same
// product. Counters: rate (GFLOP/s, 2 * M * N * K per product) and
// fma_peak, the fraction of the fma peak of the threads in use (the
// register-only fma rate of one thread times the thread count).
//
// Operands are allocated once per case and reused, so shapes whose B fits in
// the caches run warm; M = 1 with K = N = 4096 streams 64 MiB of B from memory.
#include <openblas-pthread/cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "jkhost/host.h"
#include "jkhost/ops/matmul.h"

namespace {

using jkbench::HostWith;

struct Shape {
  int m, n, k;
  std::string name;
};

std::vector<float> Random(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(x >> 8) * 0x1p-24f - 0.5f;
  }
  return v;
}

struct Operands {
  std::vector<float> a, b, c;
  explicit Operands(const Shape& s)
      : a(Random(size_t(s.m) * s.k, 1)), b(Random(size_t(s.k) * s.n, 2)), c(size_t(s.m) * s.n) {}
};

void SetRates(benchmark::State& state, const Shape& s, int threads) {
  const double flops = 2.0 * s.m * s.n * s.k;
  state.counters["rate"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fma_peak"] = benchmark::Counter(flops * 1e-9 / (jkbench::FmaPeakGflops() * threads),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("GFLOP/s");
}

// The operators' path into a caller-owned C, as an engine calls it: the
// host picks the workers, the blocks and whether B goes through the packed
// panels, builds the record and runs MatMulJob.
void JobKernels(benchmark::State& state, Shape s, int threads) {
  Operands x(s);
  jkhost::Host& host = HostWith(threads);
  // OpenBLAS's idle threads keep polling for about 2^28 cycles after its
  // last call; let them park so that they do not share the cores measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  for (auto _ : state) {
    jkhost::MatMulInto(host, x.a.data(), x.b.data(), x.c.data(), s.m, s.n, s.k, false, false, false);
    benchmark::DoNotOptimize(x.c.data());
  }
  SetRates(state, s, threads);
}

// B prepared once (the constant operand of a model), then run into a
// caller-owned C.
void JobKernelsPrepared(benchmark::State& state, Shape s, int threads) {
  Operands x(s);
  jkhost::Host& host = HostWith(threads);
  const jkhost::Tensor a = jkhost::Tensor::F32({s.m, s.k}, x.a);
  // The rows per run are known, as a model runner knows them.
  const jkhost::PreparedMatMul prepared = jkhost::PrepareMatMul(host, jkhost::Tensor::F32({s.k, s.n}, x.b), s.m);
  jkhost::Tensor c(jkhost::DType::F32, {s.m, s.n});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  for (auto _ : state) {
    prepared.RunInto(host, a, c);
    benchmark::DoNotOptimize(c.raw());
  }
  SetRates(state, s, threads);
}

void OpenBlasGemm(benchmark::State& state, Shape s, int threads) {
  Operands x(s);
  openblas_set_num_threads(threads);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, x.a.data(), s.k, x.b.data(), s.n,
                0.0f, x.c.data(), s.n);
    benchmark::DoNotOptimize(x.c.data());
  }
  SetRates(state, s, threads);
}

// y (1 x N) = x (1 x K) * B (K x N): B^T x with B stored row-major.
void OpenBlasGemv(benchmark::State& state, Shape s, int threads) {
  Operands x(s);
  openblas_set_num_threads(threads);
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasTrans, s.k, s.n, 1.0f, x.b.data(), s.n, x.a.data(), 1, 0.0f, x.c.data(), 1);
    benchmark::DoNotOptimize(x.c.data());
  }
  SetRates(state, s, threads);
}

std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  for (int n : {64, 128, 256, 512, 1024, 2048}) shapes.push_back({n, n, n, "square_" + std::to_string(n)});
  for (int m : {1, 4, 16})
    for (int kn : {512, 1024, 2048, 4096})
      shapes.push_back({m, kn, kn, "m" + std::to_string(m) + "_k" + std::to_string(kn) + "_n" + std::to_string(kn)});
  shapes.push_back({256, 256, 2304, "m256_k2304_n256"});
  return shapes;
}

void Register() {
  const int all = jkbench::HardwareThreads();
  for (int threads : {1, all}) {
    const std::string suffix = threads == 1 ? "_1t" : "_" + std::to_string(all) + "t";
    for (const Shape& s : Shapes()) {
      const std::string base = "gemm/" + s.name + suffix + "/";
      benchmark::RegisterBenchmark((base + "jobkernels").c_str(), JobKernels, s, threads)->UseRealTime();
      benchmark::RegisterBenchmark((base + "openblas").c_str(), OpenBlasGemm, s, threads)->UseRealTime();
      if (s.m == 1)
        benchmark::RegisterBenchmark((base + "openblas_sgemv").c_str(), OpenBlasGemv, s, threads)->UseRealTime();
    }
    // The prepared form against the same anchors, on the goal shapes.
    for (const Shape& s : Shapes()) {
      const bool goal = (s.m == s.n && s.m >= 512) || s.k == 2304 || (s.k == 4096 && s.n == 4096);
      if (!goal) continue;
      const std::string base = "gemm_prepared/" + s.name + suffix + "/";
      benchmark::RegisterBenchmark((base + "jobkernels").c_str(), JobKernelsPrepared, s, threads)->UseRealTime();
      benchmark::RegisterBenchmark((base + "openblas").c_str(), OpenBlasGemm, s, threads)->UseRealTime();
      if (s.m == 1)
        benchmark::RegisterBenchmark((base + "openblas_sgemv").c_str(), OpenBlasGemv, s, threads)->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("OpenBLAS core: %s (OPENBLAS_CORETYPE=%s)\n", openblas_get_corename(),
              std::getenv("OPENBLAS_CORETYPE") ? std::getenv("OPENBLAS_CORETYPE") : "unset");
  std::printf("fma peak of one thread: %.1f GFLOP/s; hardware threads: %d\n", jkbench::FmaPeakGflops(),
              jkbench::HardwareThreads());
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
