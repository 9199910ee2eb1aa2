// Recurrent layers: the LSTM operator (MatMulJob and LSTMJob per step)
// against oneDNN's f32 LSTM inference primitive held to AVX2, on one thread
// and on every hardware thread.
//
// Rows per case ("lstm/<shape>_t<threads>/<impl>"):
//   jobkernels  the LSTM operator on prepared weights (PrepareLSTMWeights
//               once, outside the timing: W^T, its panels and R^T), the
//               whole layer: the input
//               projection, 100 recurrent products and 100 LSTM steps, and
//               the outputs Y, Y_h and Y_c
//   jobkernels_nopanels
//               the same on prepared weights without the panels of W^T and
//               R^T (the products read W^T and R^T in place or pack W), so
//               that the report's ratio against it is what the panels give
//   jobkernels_steps
//               the same layer without input features (W of no columns, the
//               projections zero): the recurrent products and LSTM steps
//               alone, so that jobkernels minus jobkernels_steps is the
//               time of the input projection
//   onednn      the LSTM primitive with its preferred weight layout
//               (format_tag::any, weights reordered once outside the timing)
//               on the same data, Y, Y_h and Y_c in plain layouts
// Both run forward, with biases and zero initial states. Rate: GFLOP/s of
// the layer's products, 2 * seq * batch * 4 hidden * (input + hidden);
// the elementwise work is not counted. Shapes: a 256-unit layer over 512
// inputs for 100 steps at batch 1 and 16, and the same layer stepped one
// step per call (an engine running it once per frame).
//
// The one-thread figures, five interleaved rounds of each row:
//   DNNL_MAX_CPU_ISA=AVX2 build/bench/recurrent_bench --benchmark_filter=_t1/
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_out=bench-report/recurrent.json --benchmark_out_format=json
//   build/tools/jobkernels bench-report bench-report
// (the first command on one line). The report gives the median ratio; the
// spread is that of the ratios of the rounds paired in the JSON (the i-th
// repetition of each row).
//
// Two builds on the all-thread rows, round after round alternately, on
// four cores (each build directory holding recurrent_bench and
// libjobkernels.so):
//   JK_BENCH_THREADS=4 scripts/bench-ab-builds
//     'lstm/h256_i512_s100_b(1|16)_t4/(jobkernels|onednn)/' 9 8-11
//     OLD/recurrent_bench NEW/recurrent_bench
// (on one line; the all-thread rows wait at every step for the slowest
// core, so that a core shared with another process shows in them first).
// The input projection's share is jobkernels minus jobkernels_steps in the
// same round:
//   JK_BENCH_THREADS=4 scripts/bench-ab-builds
//     'lstm/h256_i512_s100_b16_t[14]/(jobkernels|jobkernels_nopanels|jobkernels_steps|onednn)/'
//     7 8-11 OLD/recurrent_bench NEW/recurrent_bench
// and the split of the steps between the product's micro-kernel, the gates
// and the pool's waiting, from a profile of the steps alone:
//   JK_BENCH_THREADS=4 DNNL_MAX_CPU_ISA=AVX2 taskset -c 8-11 perf record -F 2000
//     -o /tmp/steps.data build/bench/recurrent_bench
//     --benchmark_filter=b16_t4/jobkernels_steps
//   perf report -i /tmp/steps.data --sort dso,sym --stdio
// (FmaLoop in it is the benchmark's own peak measurement).
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "jkhost/host.h"
#include "jkhost/ops/lstm.h"
#include "jobkernels/records/recurrent.h"

namespace {

using jkbench::HostWith;
using jkbench::Seconds;
using jkbench::SetOneDnnThreads;
using jkhost::Tensor;

struct Shape {
  const char* name;
  int64_t seq, batch, input, hidden;
  double Flops() const { return 2.0 * seq * batch * 4 * hidden * (input + hidden); }
};

// The member list's operators and the layers each is measured on.
struct MemberCases {
  const char* op;
  std::vector<Shape> shapes;
};
const MemberCases kMembers[] = {
#define JK_BENCH_MEMBER(job, record, op) \
  {op,                                                                                 \
   {{"h256_i512_s100_b1", 100, 1, 512, 256},                                          \
    {"h256_i512_s100_b16", 100, 16, 512, 256},                                        \
    {"h256_i512_s1_b1", 1, 1, 512, 256}}},
    JK_RECURRENT_JOBS(JK_BENCH_MEMBER)
#undef JK_BENCH_MEMBER
};

template <typename Fn>
void Measure(benchmark::State& state, const Shape& l, int threads, Fn run) {
  run();  // warm the caches, the threads and the scratch
  const double t0 = Seconds();
  for (auto _ : state) run();
  const double seconds = Seconds() - t0;
  const double gflops = l.Flops() * state.iterations() / seconds / 1e9;
  jkbench::SetRate(state, gflops, "GFLOP/s");
  jkbench::SetPeakFraction(state, gflops, threads);
}

std::vector<float> Filled(size_t n, float scale, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = scale * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  return v;
}

// The layer's data in ONNX layouts: X [seq, batch, input], W [1, 4H, input],
// R [1, 4H, H], B [1, 8H]; gates i, o, f, c.
struct Data {
  Tensor x, w, r, b;
};

Data MakeData(const Shape& l) {
  const int64_t g = 4 * l.hidden;
  Data d;
  d.x = Tensor::F32({l.seq, l.batch, l.input}, Filled(size_t(l.seq * l.batch * l.input), 2.0f, 1));
  d.w = Tensor::F32({1, g, l.input}, Filled(size_t(g * l.input), 0.1f, 2));
  d.r = Tensor::F32({1, g, l.hidden}, Filled(size_t(g * l.hidden), 0.1f, 3));
  d.b = Tensor::F32({1, 2 * g}, Filled(size_t(2 * g), 0.2f, 4));
  return d;
}

jkhost::LSTMOutputs RunJobkernels(jkhost::Host& host, const Data& d, const jkhost::LSTMWeights& weights) {
  return jkhost::LSTM(host, d.x, weights, &d.b, nullptr, nullptr, nullptr, nullptr, jkhost::LSTMAttributes{});
}

void BenchJobkernels(benchmark::State& state, const Shape& l, int threads, bool panels, bool steps = false) {
  jkhost::Host& host = HostWith(threads);
  Shape layer = l;
  if (steps) layer.input = 0;
  const Data d = MakeData(layer);
  jkhost::LSTMWeights weights = jkhost::PrepareLSTMWeights(d.w, d.r);
  if (!panels) weights.wPanels = weights.rPanels = Tensor();
  Measure(state, l, threads, [&] { benchmark::DoNotOptimize(RunJobkernels(host, d, weights)); });
}

// ---- oneDNN -------------------------------------------------------------------

dnnl::engine& Engine() {
  static dnnl::engine* engine = [] {
    dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);  // before the first primitive is created
    return new dnnl::engine(dnnl::engine::kind::cpu, 0);
  }();
  return *engine;
}

// oneDNN's gates are i, f, c, o; ONNX gate g is oneDNN gate kGate[g].
constexpr int kGate[4] = {0, 3, 1, 2};

struct OneDnnLayer {
  dnnl::lstm_forward prim;
  dnnl::memory src, wei, weiIter, bias, dst, dstIter, dstIterC;
};

OneDnnLayer MakeOneDnn(const Shape& l, const Data& d, dnnl::stream& s) {
  using namespace dnnl;
  using tag = memory::format_tag;
  using dt = memory::data_type;
  engine& eng = Engine();
  const memory::dim T = l.seq, N = l.batch, C = l.input, H = l.hidden;
  const memory::desc srcMd({T, N, C}, dt::f32, tag::tnc), dstMd({T, N, H}, dt::f32, tag::tnc);
  const memory::desc iterMd({1, 1, N, H}, dt::f32, tag::ldnc);
  const memory::desc weiAny({1, 1, C, 4, H}, dt::f32, tag::any), weiIterAny({1, 1, H, 4, H}, dt::f32, tag::any);
  const memory::desc biasMd({1, 1, 4, H}, dt::f32, tag::ldgo);
  lstm_forward::desc desc(prop_kind::forward_inference, rnn_direction::unidirectional_left2right, srcMd,
                          memory::desc(), memory::desc(), weiAny, weiIterAny, biasMd, dstMd, iterMd, iterMd);
  lstm_forward::primitive_desc pd(desc, eng);

  // ONNX W [4H, C] (row g * H + o) into ldigo [C][4][H] with oneDNN's gate
  // order; R likewise; one bias per gate, Wb + Rb.
  std::vector<float> wei(size_t(C * 4 * H)), weiIter(size_t(H * 4 * H)), bias(size_t(4 * H));
  const float* w = d.w.data<float>();
  const float* r = d.r.data<float>();
  const float* b = d.b.data<float>();
  for (int g = 0; g < 4; ++g)
    for (int64_t o = 0; o < H; ++o) {
      for (int64_t i = 0; i < C; ++i) wei[(i * 4 + kGate[g]) * H + o] = w[(g * H + o) * C + i];
      for (int64_t i = 0; i < H; ++i) weiIter[(i * 4 + kGate[g]) * H + o] = r[(g * H + o) * H + i];
      bias[kGate[g] * H + o] = b[g * H + o] + b[(4 + g) * H + o];
    }
  memory userWei({{1, 1, C, 4, H}, dt::f32, tag::ldigo}, eng, wei.data());
  memory userWeiIter({{1, 1, H, 4, H}, dt::f32, tag::ldigo}, eng, weiIter.data());
  OneDnnLayer out{lstm_forward(pd),
                  memory(srcMd, eng),
                  memory(pd.weights_layer_desc(), eng),
                  memory(pd.weights_iter_desc(), eng),
                  memory(biasMd, eng),
                  memory(dstMd, eng),
                  memory(iterMd, eng),
                  memory(iterMd, eng)};
  reorder(userWei, out.wei).execute(s, userWei, out.wei);
  reorder(userWeiIter, out.weiIter).execute(s, userWeiIter, out.weiIter);
  s.wait();
  std::copy(bias.begin(), bias.end(), static_cast<float*>(out.bias.get_data_handle()));
  std::copy(d.x.data<float>(), d.x.data<float>() + d.x.size(), static_cast<float*>(out.src.get_data_handle()));
  static bool shown = false;
  if (!shown) {
    std::fprintf(stderr, "oneDNN lstm: %s\n", pd.impl_info_str());
    shown = true;
  }
  return out;
}

void RunOneDnn(OneDnnLayer& o, dnnl::stream& s) {
  o.prim.execute(s, {{DNNL_ARG_SRC_LAYER, o.src},
                     {DNNL_ARG_WEIGHTS_LAYER, o.wei},
                     {DNNL_ARG_WEIGHTS_ITER, o.weiIter},
                     {DNNL_ARG_BIAS, o.bias},
                     {DNNL_ARG_DST_LAYER, o.dst},
                     {DNNL_ARG_DST_ITER, o.dstIter},
                     {DNNL_ARG_DST_ITER_C, o.dstIterC}});
  s.wait();
}

void BenchOneDnn(benchmark::State& state, const Shape& l, int threads) {
  SetOneDnnThreads(threads);
  dnnl::stream s(Engine());
  const Data d = MakeData(l);
  OneDnnLayer o = MakeOneDnn(l, d, s);
  Measure(state, l, threads, [&] { RunOneDnn(o, s); });
}

// The two agree on Y, Y_h and Y_c (float sums in different orders).
bool CheckAgainstOneDnn(const Shape& l) {
  SetOneDnnThreads(1);
  dnnl::stream s(Engine());
  const Data d = MakeData(l);
  OneDnnLayer o = MakeOneDnn(l, d, s);
  RunOneDnn(o, s);
  const jkhost::LSTMOutputs ours = RunJobkernels(HostWith(1), d, jkhost::PrepareLSTMWeights(d.w, d.r));
  double worst = 0;
  auto compare = [&](const Tensor& t, const dnnl::memory& m) {
    const float* theirs = static_cast<const float*>(m.get_data_handle());
    for (int64_t i = 0; i < t.size(); ++i) worst = std::max(worst, double(std::fabs(t.data<float>()[i] - theirs[i])));
  };
  compare(ours.y, o.dst);
  compare(ours.yH, o.dstIter);
  compare(ours.yC, o.dstIterC);
  std::fprintf(stderr, "lstm %s: max |jobkernels - oneDNN| = %.3g\n", l.name, worst);
  return worst <= 1e-4;
}

}  // namespace

int main(int argc, char** argv) {
  Engine();  // oneDNN on the same instruction set, before any primitive
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bool agree = true;
  for (const MemberCases& m : kMembers)
    for (const Shape& l : m.shapes) agree &= CheckAgainstOneDnn(l);
  if (!agree) return 1;

  const int all = jkbench::HardwareThreads();
  for (const MemberCases& m : kMembers) {
    std::string family = m.op;
    std::transform(family.begin(), family.end(), family.begin(), [](unsigned char c) { return std::tolower(c); });
    for (int threads : {1, all})
      for (const Shape& l : m.shapes) {
        const std::string c = family + "/" + l.name + "_t" + std::to_string(threads) + "/";
        const Shape* pl = &l;
        benchmark::RegisterBenchmark((c + "jobkernels").c_str(), [pl, threads](benchmark::State& st) {
          BenchJobkernels(st, *pl, threads, true);
        })->UseRealTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((c + "jobkernels_nopanels").c_str(), [pl, threads](benchmark::State& st) {
          BenchJobkernels(st, *pl, threads, false);
        })->UseRealTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((c + "jobkernels_steps").c_str(), [pl, threads](benchmark::State& st) {
          BenchJobkernels(st, *pl, threads, true, true);
        })->UseRealTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((c + "onednn").c_str(), [pl, threads](benchmark::State& st) {
          BenchOneDnn(st, *pl, threads);
        })->UseRealTime()->Unit(benchmark::kMicrosecond);
      }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
