// Axis reductions: ReduceSumF32Job and ReduceMaxF32Job on a contiguous axis
// (4096 rows x 1024) and a strided one (1024 x 1024 x 64), ArgMaxF32Job and
// CumSumF32Job, on one thread and on every hardware thread. Anchors of the
// same run: the machine's read bandwidth (jkbench::ReadBandwidthGBs, row
// "read_bandwidth") and oneDNN's reduction held to AVX2 (row "onednn") where
// it has one. Rate: bytes read (CumSum: read plus written) per second.
//
// The data never fits in cache: every case rotates through as many copies of
// its input as a 2 GiB arena holds (128 copies of a 16 MiB input), far more
// than any cache of the machine, including the large last-level caches a
// virtual machine's host may have behind the 32 MiB it reports.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "bench_util.h"
#include "jkhost/host.h"
#include "jobkernels/records/reduce.h"
#include "kernels/reduce/reduce.h"

namespace {

using jkbench::HostWith;
using jkbench::Seconds;
using jkbench::SetOneDnnThreads;

using jk::reduce::Op;
using jk::reduce::Record;

// A case names its job; what the job computes and the record it reads come
// from the family's list.
struct ReduceCase {
  const char* name;
  jk::JobId job;
  int outer, length, inner;
  Record record() const { return jk::reduce::RecordOf(job); }
  Op op() const { return jk::reduce::MemberOf(job).op; }
  size_t Elements() const { return size_t(outer) * length * inner; }
  double Bytes() const { return 4.0 * Elements() * (record() == Record::CumSum ? 2 : 1); }
};

const ReduceCase kCases[] = {
    {"sum_contiguous_4096x1024", jk::JobId::ReduceSumF32Job, 4096, 1024, 1},
    {"sum_strided_1024x1024x64", jk::JobId::ReduceSumF32Job, 1024, 1024, 64},
    {"max_contiguous_4096x1024", jk::JobId::ReduceMaxF32Job, 4096, 1024, 1},
    {"max_strided_1024x1024x64", jk::JobId::ReduceMaxF32Job, 1024, 1024, 64},
    {"argmax_contiguous_4096x1024", jk::JobId::ArgMaxF32Job, 4096, 1024, 1},
    {"argmax_strided_1024x1024x64", jk::JobId::ArgMaxF32Job, 1024, 1024, 64},
    {"cumsum_contiguous_4096x1024", jk::JobId::CumSumF32Job, 4096, 1024, 1},
    {"cumsum_strided_256x1024x64", jk::JobId::CumSumF32Job, 256, 1024, 64},
};

struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;

// 64-byte aligned, as the host's tensors are.
AlignedFloats Allocate(size_t count) {
  const size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
  AlignedFloats p(static_cast<float*>(std::aligned_alloc(64, bytes)));
  if (!p) throw std::bad_alloc();
  return p;
}

// Every input of every case lies in one arena of random floats; a case
// sees it as consecutive copies of its input.
constexpr size_t kArenaFloats = (size_t{2} << 30) / sizeof(float);

const float* Arena() {
  static const AlignedFloats arena = [] {
    AlignedFloats a = Allocate(kArenaFloats);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const size_t block = size_t{1} << 22;  // 16 MiB of random values, repeated
    for (size_t e = 0; e < block; ++e) a[e] = d(rng);
    for (size_t at = block; at < kArenaFloats; at += block) std::memcpy(a.get() + at, a.get(), block * sizeof(float));
    return a;
  }();
  return arena.get();
}

// The inputs of one case, shared by the library and the anchor rows.
struct Buffers {
  std::vector<const float*> inputs;
  AlignedFloats output;
};

Buffers& BuffersOf(const ReduceCase& c) {
  static std::vector<std::unique_ptr<Buffers>> all(std::size(kCases));
  auto& b = all[&c - kCases];
  if (!b) {
    b = std::make_unique<Buffers>();
    for (size_t at = 0; at + c.Elements() <= kArenaFloats; at += c.Elements()) b->inputs.push_back(Arena() + at);
    const size_t outputs = c.record() == Record::CumSum ? c.Elements() : size_t(c.outer) * c.inner;
    b->output = Allocate(outputs);
    std::memset(b->output.get(), 0, outputs * sizeof(float));
  }
  return *b;
}

template <typename Fn>
void Measure(benchmark::State& state, const ReduceCase& c, Fn run) {
  const int copies = static_cast<int>(BuffersOf(c).inputs.size());
  run(0);  // warm the threads
  int next = 0;
  const double t0 = Seconds();
  for (auto _ : state) {
    run(next);
    next = (next + 1) % copies;
  }
  const double seconds = Seconds() - t0;
  jkbench::SetRate(state, c.Bytes() * state.iterations() / seconds / 1e9, "GB/s");
}

double HostDispatchSeconds(int threads) {
  static std::vector<double> cache(1024, 0.0);
  if (cache[threads] > 0) return cache[threads];
  jkhost::Host& host = HostWith(threads);
  std::vector<float> in(threads), out(threads);
  JkReduceRecord r{in.data(), out.data(), 1, 1, 0.0f};
  for (int i = 0; i < 50; ++i) host.Run(jk::JobId::ReduceSumF32Job, r, threads);
  double best = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    const double t0 = Seconds();
    for (int i = 0; i < 100; ++i) host.Run(jk::JobId::ReduceSumF32Job, r, threads);
    best = std::min(best, (Seconds() - t0) / 100);
  }
  cache[threads] = best;
  return best;
}

void Library(benchmark::State& state, const ReduceCase* c, int threads) {
  Buffers& b = BuffersOf(*c);
  jkhost::Host& host = HostWith(threads);
  const int32_t columns = c->outer * c->inner;
  const Record record = c->record();
  if (record != Record::Reduce && record != Record::ArgReduce && record != Record::CumSum) {
    state.SkipWithError("no case for this record");
    return;
  }
  Measure(state, *c, [&](int copy) {
    const float* in = b.inputs[copy];
    switch (record) {
      case Record::Reduce: {
        JkReduceRecord r{in, b.output.get(), c->length, c->inner, 0.0f};
        host.Run(c->job, r, columns);
        break;
      }
      case Record::ArgReduce: {
        JkArgReduceRecord r{in, reinterpret_cast<int32_t*>(b.output.get()), c->length, c->inner};
        host.Run(c->job, r, columns);
        break;
      }
      case Record::CumSum: {
        JkCumSumRecord r{in, b.output.get(), c->length, c->inner, 0, 0};
        host.Run(c->job, r, columns);
        break;
      }
      default:
        break;
    }
  });
  const double bandwidth = jkbench::ReadBandwidthGBs(threads);
  const double rate = state.counters["rate"];
  state.counters["of_read_bandwidth"] = rate / bandwidth;
  // The host's fixed cost of one run (waking its workers, handing out and
  // patching batches), measured on a run of one tiny column per worker, and
  // the rate of the rest of the time.
  const double dispatch = HostDispatchSeconds(threads);
  const double perRun = c->Bytes() / (rate * 1e9);
  state.counters["host_dispatch_us"] = dispatch * 1e6;
  if (perRun > dispatch) state.counters["of_read_bandwidth_after_dispatch"] = c->Bytes() / (perRun - dispatch) / 1e9 / bandwidth;
}

void ReadBandwidth(benchmark::State& state, int threads) {
  double gbs = jkbench::ReadBandwidthGBs(threads);
  for (auto _ : state) benchmark::DoNotOptimize(gbs);
  jkbench::SetRate(state, gbs, "GB/s");
}

void OneDnn(benchmark::State& state, const ReduceCase* c, int threads) {
  dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);
  SetOneDnnThreads(threads);
  Buffers& b = BuffersOf(*c);
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  // oneDNN 2.6 has a jit reduction (jit:avx2) for the innermost axis of a 2-D
  // tensor; the strided axis runs on its reference implementation (ref:any).
  const bool contiguous = c->inner == 1;
  const dnnl::memory::desc src = contiguous ? dnnl::memory::desc({c->outer, c->length}, dt::f32, tag::ab)
                                            : dnnl::memory::desc({c->outer, c->length, c->inner}, dt::f32, tag::abc);
  const dnnl::memory::desc dst = contiguous ? dnnl::memory::desc({c->outer, 1}, dt::f32, tag::ab)
                                            : dnnl::memory::desc({c->outer, 1, c->inner}, dt::f32, tag::abc);
  const auto algorithm = c->op() == Op::Sum ? dnnl::algorithm::reduction_sum : dnnl::algorithm::reduction_max;
  dnnl::reduction::primitive_desc pd(dnnl::reduction::desc(algorithm, src, dst, 0.0f, 0.0f), engine);
  dnnl::reduction reduction(pd);
  std::vector<dnnl::memory> sources;
  for (const float* in : b.inputs) sources.emplace_back(src, engine, const_cast<float*>(in));
  dnnl::memory destination(dst, engine, b.output.get());
  std::fprintf(stderr, "reduce_bench: %s: oneDNN runs %s\n", c->name, pd.impl_info_str());
  Measure(state, *c, [&](int copy) {
    reduction.execute(stream, {{DNNL_ARG_SRC, sources[copy]}, {DNNL_ARG_DST, destination}});
    stream.wait();
  });
}

void Register() {
  const int all = jkbench::HardwareThreads();
  for (const int threads : {1, all}) {
    for (const ReduceCase& c : kCases) {
      const std::string base = std::string("reduce/") + c.name + "_t" + std::to_string(threads) + "/";
      benchmark::RegisterBenchmark((base + "jobkernels").c_str(), Library, &c, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark((base + "read_bandwidth").c_str(), ReadBandwidth, threads)
          ->Unit(benchmark::kMillisecond);
      if (c.op() == Op::Sum || c.op() == Op::Max)
        benchmark::RegisterBenchmark((base + "onednn").c_str(), OneDnn, &c, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
