// Buffer utility jobs: ReplicateBlockJob (through the host's MemReplicate
// service) against the same copies made directly with memcpy, and a zero fill
// by replication (jkhost::FillF32) against memset, on one thread. The job adds
// its entry frame and the host's single-shot call to the service's copies;
// the ratio shows what that costs. Rate: bytes written per second; the
// destinations (at most 4 MiB) stay in the caches from iteration to iteration.
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "jkhost/host.h"
#include "jkhost/ops/utility.h"
#include "runtime/buffer_jobs.h"

namespace {

using jkbench::Seconds;

struct ReplicateCase {
  const char* name;
  int32_t blockLength;  // 4-byte elements
  int32_t count;
  double Bytes() const { return 4.0 * blockLength * count; }
};

const ReplicateCase kCases[] = {
    {"row_16x64", 16, 64},            // a short bias row, broadcast
    {"row_1000x256", 1000, 256},      // a wide row over many rows
    {"block_4KiB_x1024", 1024, 1024}, // 4 MiB of 4 KiB blocks
};

template <typename Fn>
void Measure(benchmark::State& state, double bytes, Fn run) {
  run();
  const double t0 = Seconds();
  for (auto _ : state) run();
  const double seconds = Seconds() - t0;
  jkbench::SetRate(state, bytes * state.iterations() / seconds / 1e9, "GB/s");
}

void BenchJob(benchmark::State& state, const ReplicateCase& c) {
  std::vector<float> block(c.blockLength, 1.0f);
  std::vector<float> out(size_t(c.blockLength) * c.count);
  JkReplicateBlockRecord r{block.data(), out.data(), c.blockLength, c.count};
  jkhost::Host& host = jkbench::HostWith(1);
  Measure(state, c.Bytes(), [&] { host.RunOnce(jk::JobId::ReplicateBlockJob, &r); });
}

void BenchMemcpy(benchmark::State& state, const ReplicateCase& c) {
  std::vector<float> block(c.blockLength, 1.0f);
  std::vector<float> out(size_t(c.blockLength) * c.count);
  const size_t bytes = size_t(c.blockLength) * 4;
  Measure(state, c.Bytes(), [&] {
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    for (int32_t i = 0; i < c.count; ++i) std::memcpy(d + i * bytes, block.data(), bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  });
}

constexpr int64_t kFillCount = 1 << 20;  // 4 MiB

void BenchFill(benchmark::State& state) {
  std::vector<float> out(kFillCount, 1.0f);
  jkhost::Host& host = jkbench::HostWith(1);
  Measure(state, 4.0 * kFillCount, [&] { jkhost::FillF32(host, out.data(), 0.0f, kFillCount); });
}

void BenchMemset(benchmark::State& state) {
  std::vector<float> out(kFillCount, 1.0f);
  Measure(state, 4.0 * kFillCount, [&] {
    std::memset(out.data(), 0, out.size() * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!jkhost::Module::Shared().Entry(jk::JobId::ReplicateBlockJob)) {
    std::fprintf(stderr, "utility_bench: ReplicateBlockJob is not built\n");
    return 0;
  }
  for (const ReplicateCase& c : kCases) {
    const std::string prefix = std::string("utility/replicate_") + c.name + "_t1/";
    const ReplicateCase* pc = &c;
    benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(), [pc](benchmark::State& s) { BenchJob(s, *pc); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "memcpy").c_str(), [pc](benchmark::State& s) { BenchMemcpy(s, *pc); })
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("utility/zero_fill_4MiB_t1/jobkernels", BenchFill)->UseRealTime();
  benchmark::RegisterBenchmark("utility/zero_fill_4MiB_t1/memset", BenchMemset)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
