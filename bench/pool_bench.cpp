// Pooling: the jobs against oneDNN's pooling in the same run, on one thread
// and on every hardware thread. The library computes in NCHW; oneDNN runs in
// its blocked layout nChw8c (its fastest on AVX2) and in plain NCHW, forward
// inference, held to AVX2. Rate: bytes of input plus output per second. The
// buffers are reused from iteration to iteration (warm caches: 4 MB of data).
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "onednn_start.h"

#include "bench_util.h"
#include "jkhost/host.h"
#include "jkhost/ops/pooling.h"
#include "jobkernels/records/spatial.h"

namespace {

using jkbench::HostWith;
using jkbench::Seconds;
using jkbench::SetOneDnnThreads;

// One pooling geometry with a square kernel and the same stride and padding in both directions.
// The name is only a label, so it has to be kept in step with the numbers by hand.
struct PoolCase {
  const char* name;
  bool max;
  int channels, height, width, kernel, stride, pad;
  // The integer division drops a last window that would not fit. For 112 with padding 1, kernel 3
  // and stride 2: (112 + 2 - 3) / 2 + 1 = 55 + 1 = 56; without padding, 109 / 2 + 1 = 55.
  int OutHeight() const { return (height + 2 * pad - kernel) / stride + 1; }
  int OutWidth() const { return (width + 2 * pad - kernel) / stride + 1; }
  // Four bytes per float, input plus output. The max case gives 4 * 64 * (112 * 112 + 56 * 56) =
  // 4014080 bytes per run.
  double Bytes() const {
    return 4.0 * channels * (double(height) * width + double(OutHeight()) * OutWidth());
  }
};

const PoolCase kCases[] = {
    {"max_3x3_s2_p1_64x112x112", true, 64, 112, 112, 3, 2, 1},
    {"avg_3x3_s2_64x112x112", false, 64, 112, 112, 3, 2, 0},
};

// Times the whole loop with its own clock and derives the rate from it: bytes of one run times the
// iterations, divided by the seconds. The first call stays outside the timed span.
template <typename Fn>
void Measure(benchmark::State& state, const PoolCase& c, Fn run) {
  run();  // warm the caches and the threads
  double t0 = Seconds();
  for (auto _ : state) run();
  double seconds = Seconds() - t0;
  const double gbs = c.Bytes() * state.iterations() / seconds / 1e9;
  jkbench::SetRate(state, gbs, "GB/s");
}

void BenchJobkernels(benchmark::State& state, const PoolCase& c, int threads) {
  std::vector<float> input = jkbench::RandomFloats(size_t(c.channels) * c.height * c.width);
  std::vector<float> output(size_t(c.channels) * c.OutHeight() * c.OutWidth());
  // Filled by position: every size appears twice, first for the height and then for the width,
  // with the square kernel, stride and padding repeated.
  JkPool2DRecord r{input.data(), output.data(), c.height, c.width, c.OutHeight(), c.OutWidth(), c.kernel,
                   c.kernel,     c.stride,      c.stride, c.pad,    c.pad};
  jkhost::Host& host = HostWith(threads);
  jkhost::RunOptions options;
  options.workers = threads;
  const auto job = c.max ? jk::JobId::MaxPool2DJob : jk::JobId::AveragePool2DJob;
  // The job's work items are output elements, not input elements: 64 * 56 * 56 = 200704 for the
  // max case.
  const int32_t count = static_cast<int32_t>(output.size());
  Measure(state, c, [&] { host.Run(job, r, count, options); });
  // Reads the "rate" counter back, so it must come after Measure, which reports the rate.
  jkbench::SetBandwidthFraction(state, state.counters["rate"], threads);
}

void BenchOneDnn(benchmark::State& state, const PoolCase& c, int threads, dnnl::memory::format_tag tag) {
  using namespace dnnl;
  SetOneDnnThreads(threads);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  memory::desc src({1, c.channels, c.height, c.width}, memory::data_type::f32, tag);
  memory::desc dst({1, c.channels, c.OutHeight(), c.OutWidth()}, memory::data_type::f32, tag);
  // The average leaves padded positions out of its divisor. The average case has no padding, so
  // each window divides by 9. CheckAgainstOneDnn repeats this description and has to change
  // together with it.
  pooling_forward::desc d(prop_kind::forward_inference,
                          c.max ? algorithm::pooling_max : algorithm::pooling_avg_exclude_padding, src, dst,
                          {c.stride, c.stride}, {c.kernel, c.kernel}, {c.pad, c.pad}, {c.pad, c.pad});
  pooling_forward::primitive_desc pd(d, eng);
  // One slot for each pairing of pooling kind and layout, so an implementation is printed once,
  // however often the framework calls this function. This suffices while kCases holds a single
  // case of each kind; a second max case would share the first one's slot.
  static bool shown[2][2] = {};
  bool& seen = shown[c.max][tag == memory::format_tag::nchw];
  if (!seen) {
    std::fprintf(stderr, "oneDNN %s %s: %s\n", c.name, tag == memory::format_tag::nchw ? "nchw" : "nChw8c",
                 pd.impl_info_str());
    seen = true;
  }
  memory srcMem(pd.src_desc(), eng), dstMem(pd.dst_desc(), eng);
  // Sized from oneDNN's own descriptor, so the values fill the whole buffer in either layout. They
  // are placed by position without a reorder, which is enough for timing.
  std::vector<float> values = jkbench::RandomFloats(pd.src_desc().get_size() / sizeof(float));
  std::copy(values.begin(), values.end(), static_cast<float*>(srcMem.get_data_handle()));
  pooling_forward prim(pd);
  Measure(state, c, [&] {
    prim.execute(strm, {{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_DST, dstMem}});
    strm.wait();
  });
}

// The operators of a network's small pools through the host: the work split
// the operator chooses on a host with every hardware thread ("jobkernels"),
// against the same operator on a one-worker host ("one_worker") and on every
// worker ("every_worker", what the operator did before it chose). Rate: bytes
// of input per second.
struct OperatorCase {
  const char* name;
  bool global;
  bool max;
  jkhost::Shape shape;
};

// The table sets only shapes and kinds. The 3x3 kernel, stride 2 and padding 1 in the names come
// from the attributes in BenchOperator, which the global pools do not take.
const OperatorCase kOperatorCases[] = {
    {"globalavg_1x512x7x7", true, false, {1, 512, 7, 7}},
    {"globalmax_1x512x7x7", true, true, {1, 512, 7, 7}},
    {"maxpool_3x3_s2_p1_1x64x56x56", false, true, {1, 64, 56, 56}},
    {"maxpool_3x3_s2_p1_1x64x112x112", false, true, {1, 64, 112, 112}},
};

// `hostThreads` picks the host and `workers` its default worker count, where 0 leaves the split to
// the operator.
void BenchOperator(benchmark::State& state, const OperatorCase& c, int hostThreads, int workers) {
  const jkhost::Tensor x = jkhost::Tensor::F32(c.shape, jkbench::RandomFloats(jkhost::ElementCount(c.shape)));
  jkhost::PoolAttributes a;
  a.kernelShape = {3, 3};
  a.strides = {2, 2};
  a.pads = {1, 1, 1, 1};
  jkhost::Host& host = HostWith(hostThreads);
  // The host is shared with other rows, so its defaults are saved here and put back at the end.
  const jkhost::RunOptions saved = host.defaults();
  host.defaults().workers = workers;
  // Each call returns a new output tensor, so creating and freeing it is part of the measured
  // time, unlike in BenchJobkernels, where the output is allocated once.
  auto run = [&] {
    jkhost::Tensor y = c.global ? (c.max ? jkhost::GlobalMaxPool(host, x) : jkhost::GlobalAveragePool(host, x))
                                : (c.max ? jkhost::MaxPool(host, x, a) : jkhost::AveragePool(host, x, a));
    benchmark::DoNotOptimize(y.data<float>());
  };
  // The pool threads of the previous row spin for a while after their run and
  // would take cores from this one: let them fall asleep first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Untimed: it wakes the threads that the pause let fall asleep and warms the caches, so the
  // timed loop does not pay for either.
  run();
  const double t0 = Seconds();
  for (auto _ : state) run();
  const double seconds = Seconds() - t0;
  // Input bytes only, unlike PoolCase::Bytes: 1x512x7x7 counts 25088 * 4 = 100352 bytes per call.
  jkbench::SetRate(state, 4.0 * x.size() * state.iterations() / seconds / 1e9, "GB/s");
  host.defaults() = saved;
}

// The jobs and oneDNN agree on the NCHW results (maxima exactly).
bool CheckAgainstOneDnn(const PoolCase& c) {
  using namespace dnnl;
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  memory::desc src({1, c.channels, c.height, c.width}, memory::data_type::f32, memory::format_tag::nchw);
  memory::desc dst({1, c.channels, c.OutHeight(), c.OutWidth()}, memory::data_type::f32, memory::format_tag::nchw);
  pooling_forward::desc d(prop_kind::forward_inference,
                          c.max ? algorithm::pooling_max : algorithm::pooling_avg_exclude_padding, src, dst,
                          {c.stride, c.stride}, {c.kernel, c.kernel}, {c.pad, c.pad}, {c.pad, c.pad});
  pooling_forward::primitive_desc pd(d, eng);
  std::vector<float> input = jkbench::RandomFloats(size_t(c.channels) * c.height * c.width);
  std::vector<float> ours(size_t(c.channels) * c.OutHeight() * c.OutWidth()), theirs(ours.size());
  // Both sides use plain NCHW vectors, so the outputs can be compared by index.
  memory srcMem(src, eng, input.data()), dstMem(dst, eng, theirs.data());
  pooling_forward(pd).execute(strm, {{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_DST, dstMem}});
  strm.wait();
  JkPool2DRecord r{input.data(), ours.data(), c.height, c.width, c.OutHeight(), c.OutWidth(), c.kernel,
                   c.kernel,     c.stride,    c.stride, c.pad,    c.pad};
  HostWith(1).Run(c.max ? jk::JobId::MaxPool2DJob : jk::JobId::AveragePool2DJob, r, static_cast<int32_t>(ours.size()));
  double worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, double(std::fabs(ours[i] - theirs[i])));
  // A maximum is a copy of one input value, so any difference at all is an error. An average
  // depends on the order of its additions and on rounding, hence the absolute limit of 1e-6.
  if (worst > (c.max ? 0.0 : 1e-6)) {
    std::fprintf(stderr, "pool_bench: %s differs from oneDNN by %g\n", c.name, worst);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!jkbench::StartOneDnnBench(&argc, argv)) return 1;
  bool agree = true;
  // The &= still calls the check for the remaining cases after one has failed, so each differing
  // case is reported before the program ends.
  for (const PoolCase& c : kCases) agree &= CheckAgainstOneDnn(c);
  if (!agree) return 1;

  const int all = jkbench::HardwareThreads();
  for (const PoolCase& c : kCases) {
    for (int threads : {1, all}) {
      const std::string prefix = std::string("pool/") + c.name + "_t" + std::to_string(threads) + "/";
      // The lambdas run only after the loops have finished; the pointer stays valid because kCases
      // is static.
      const PoolCase* pc = &c;
      benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(),
                                   [pc, threads](benchmark::State& s) { BenchJobkernels(s, *pc, threads); })
          ->UseRealTime();
      benchmark::RegisterBenchmark((prefix + "onednn_nchw8c").c_str(),
                                   [pc, threads](benchmark::State& s) {
                                     BenchOneDnn(s, *pc, threads, dnnl::memory::format_tag::nChw8c);
                                   })
          ->UseRealTime();
      benchmark::RegisterBenchmark((prefix + "onednn_nchw").c_str(),
                                   [pc, threads](benchmark::State& s) {
                                     BenchOneDnn(s, *pc, threads, dnnl::memory::format_tag::nchw);
                                   })
          ->UseRealTime();
    }
  }
  for (const OperatorCase& c : kOperatorCases) {
    // All three variants carry the full thread count in their name, including "one_worker", which
    // runs on a host with one thread. The shared prefix keeps them together for comparison.
    const std::string prefix = std::string("pool/op_") + c.name + "_t" + std::to_string(all) + "/";
    const OperatorCase* pc = &c;
    benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(),
                                 [pc, all](benchmark::State& s) { BenchOperator(s, *pc, all, 0); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "one_worker").c_str(),
                                 [pc](benchmark::State& s) { BenchOperator(s, *pc, 1, 0); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "every_worker").c_str(),
                                 [pc, all](benchmark::State& s) { BenchOperator(s, *pc, all, all); })
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
