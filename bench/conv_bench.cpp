// Convolution: ConvJob through the Conv operator against oneDNN's f32
// inference convolution, batch 1, on layers of common image networks, one
// thread and all threads.
//
// Rows per case ("conv/<layer>_t<threads>/<impl>"):
//   jobkernels      a prepared Conv (PrepareConv outside the timing) into a
//                   preallocated NCHW output, on the route its shape takes
//   job_route       the prepared Conv on the convolution job, whatever the
//                   shape's route
//   product_route   the prepared Conv on the product route (one-group layers
//                   whose column matrix fits its workspace)
// scripts/conv-routes compares the two routes.
//   onednn_nchw     oneDNN with its preferred layouts (format_tag::any): the
//                   reorder of the NCHW input, the convolution and the reorder
//                   back to NCHW, all timed (what an NCHW caller pays)
//   onednn_blocked  the same convolution alone, on data already in its layout
// Weights are reordered once, outside the timing, as an inference engine
// would. Counters: rate (GFLOP/s of the convolution proper, 2 flops per
// multiply-add) and fma_peak_fraction (rate over the single-thread fma peak
// times the thread count).
#include <dlfcn.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "jkhost/errors.h"
#include "jkhost/host.h"
#include "jkhost/ops/conv.h"

namespace {

using jkbench::HostWith;
using jkbench::Seconds;
using jkbench::SetOneDnnThreads;

struct Layer {
  const char* name;
  int64_t channels, outChannels, group, height, width, kernel, stride, pad;
};

const Layer kLayers[] = {
    {"3x3s1_64to64_56", 64, 64, 1, 56, 56, 3, 1, 1},
    {"3x3s1_256to256_14", 256, 256, 1, 14, 14, 3, 1, 1},
    // ResNet-18's layer4 and MobileNetV2's 1x1 projections over small planes.
    {"3x3s1_512to512_7", 512, 512, 1, 7, 7, 3, 1, 1},
    {"1x1_960to160_7", 960, 160, 1, 7, 7, 1, 1, 0},
    {"1x1_576to96_14", 576, 96, 1, 14, 14, 1, 1, 0},
    {"1x1_960to320_7", 960, 320, 1, 7, 7, 1, 1, 0},
    {"1x1_256to64_56", 256, 64, 1, 56, 56, 1, 1, 0},
    {"3x3s2_128to128_28", 128, 128, 1, 28, 28, 3, 2, 1},
    // ResNet-18's layer2 and strided entries, MobileNetV2's expansions.
    {"3x3s1_128to128_28", 128, 128, 1, 28, 28, 3, 1, 1},
    {"3x3s2_256to512_14", 256, 512, 1, 14, 14, 3, 2, 1},
    {"1x1s2_256to512_14", 256, 512, 1, 14, 14, 1, 2, 0},
    {"1x1_160to960_7", 160, 960, 1, 7, 7, 1, 1, 0},
    {"1x1_96to576_14", 96, 576, 1, 14, 14, 1, 1, 0},
    {"1x1_320to1280_7", 320, 1280, 1, 7, 7, 1, 1, 0},
    {"1x1_32to192_28", 32, 192, 1, 28, 28, 1, 1, 0},
    {"dw3x3s1_32_112", 32, 32, 32, 112, 112, 3, 1, 1},
    // MobileNetV2's depthwise layers over small planes.
    {"dw3x3s1_576_14", 576, 576, 576, 14, 14, 3, 1, 1},
    {"dw3x3s1_960_7", 960, 960, 960, 7, 7, 3, 1, 1},
    {"dw3x3s2_144_56", 144, 144, 144, 56, 56, 3, 2, 1},
    {"dw3x3s1_192_28", 192, 192, 192, 28, 28, 3, 1, 1},
    {"dw3x3s2_192_28", 192, 192, 192, 28, 28, 3, 2, 1},
    {"dw3x3s2_576_14", 576, 576, 576, 14, 14, 3, 2, 1},
    // Few input channels over large planes: MobileNetV2's first layer and
    // expansion 1x1 convs, ResNet-18's first layer.
    {"3x3s2_3to32_224", 3, 32, 1, 224, 224, 3, 2, 1},
    {"1x1_16to96_112", 16, 96, 1, 112, 112, 1, 1, 0},
    {"1x1_24to144_56", 24, 144, 1, 56, 56, 1, 1, 0},
    {"1x1_32to192_28", 32, 192, 1, 28, 28, 1, 1, 0},
    {"7x7s2_3to64_224", 3, 64, 1, 224, 224, 7, 2, 3},
};

int64_t OutExtent(const Layer& l, int64_t in) { return (in + 2 * l.pad - l.kernel) / l.stride + 1; }

double Flops(const Layer& l) {
  return 2.0 * l.outChannels * OutExtent(l, l.height) * OutExtent(l, l.width) * (l.channels / l.group) * l.kernel *
         l.kernel;
}

// Runs the timed loop and sets the counters from the wall time it took.
template <typename Fn>
void Measure(benchmark::State& state, const Layer& l, int threads, Fn run) {
  run();  // warm the caches, the threads and the scratch
  const double t0 = Seconds();
  for (auto _ : state) run();
  const double seconds = Seconds() - t0;
  const double gflops = Flops(l) * state.iterations() / seconds / 1e9;
  jkbench::SetRate(state, gflops, "GFLOP/s");
  state.counters["fma_peak_fraction"] = gflops / (jkbench::FmaPeakGflops() * threads);
}

std::vector<float> Filled(size_t n, float scale) {
  std::vector<float> v(n);
  uint32_t s = 12345;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = scale * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  return v;
}

// ---- jobkernels -------------------------------------------------------------

struct JobkernelsOperands {
  jkhost::Tensor x, w, b, y;
  jkhost::ConvAttributes a;
};

JobkernelsOperands Operands(const Layer& l) {
  JobkernelsOperands o;
  o.x = jkhost::Tensor::F32({1, l.channels, l.height, l.width}, Filled(l.channels * l.height * l.width, 2.0f));
  o.w = jkhost::Tensor::F32({l.outChannels, l.channels / l.group, l.kernel, l.kernel},
                            Filled(l.outChannels * (l.channels / l.group) * l.kernel * l.kernel, 0.2f));
  o.b = jkhost::Tensor::F32({l.outChannels}, Filled(l.outChannels, 0.1f));
  o.a.strides = {l.stride, l.stride};
  o.a.pads = {l.pad, l.pad, l.pad, l.pad};
  o.a.group = l.group;
  o.y = jkhost::Tensor(jkhost::DType::F32, {1, l.outChannels, OutExtent(l, l.height), OutExtent(l, l.width)});
  return o;
}

std::vector<float> JobkernelsResult(const Layer& l) {
  JobkernelsOperands o = Operands(l);
  jkhost::ConvInto(HostWith(1), o.x, o.w, &o.b, o.a, o.y);
  return o.y.values<float>();
}

// The weights prepared once outside the timing, as oneDNN's are reordered
// and as the model runner prepares its constant operands.
void BenchJobkernels(benchmark::State& state, const Layer& l, int threads) {
  jkhost::Host* host = &HostWith(threads);
  JobkernelsOperands o = Operands(l);
  const jkhost::PreparedConv conv = jkhost::PrepareConv(*host, o.w, &o.b, o.a);
  Measure(state, l, threads, [&] { conv.RunInto(*host, o.x, o.y); });
}

// The prepared Conv on one route whatever the shape's choice.
void BenchRoute(benchmark::State& state, const Layer& l, int threads, jkhost::ConvRoute route) {
  jkhost::Host* host = &HostWith(threads);
  JobkernelsOperands o = Operands(l);
  const jkhost::PreparedConv conv = jkhost::PrepareConv(*host, o.w, &o.b, o.a);
  try {
    conv.RunIntoVia(*host, route, o.x, o.y);
  } catch (const jkhost::UnsupportedError& e) {  // a plane beyond the product route's workspace
    state.SkipWithError(e.what());
    return;
  }
  Measure(state, l, threads, [&] { conv.RunIntoVia(*host, route, o.x, o.y); });
}

// ---- oneDNN -------------------------------------------------------------------

dnnl::engine& Engine() {
  static dnnl::engine* engine = [] {
    dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);  // before the first primitive is created
    return new dnnl::engine(dnnl::engine::kind::cpu, 0);
  }();
  return *engine;
}

void BenchOneDnn(benchmark::State& state, const Layer& l, int threads, const bool withReordersTimed) {
  bool withReorders = withReordersTimed;
  using namespace dnnl;
  using tag = memory::format_tag;
  using dt = memory::data_type;
  engine& eng = Engine();
  SetOneDnnThreads(threads);
  stream s(eng);

  const int64_t oh = OutExtent(l, l.height), ow = OutExtent(l, l.width);
  const memory::dims srcDims = {1, l.channels, l.height, l.width};
  const memory::dims dstDims = {1, l.outChannels, oh, ow};
  const memory::dims weiDims =
      l.group == 1 ? memory::dims{l.outChannels, l.channels, l.kernel, l.kernel}
                   : memory::dims{l.group, l.outChannels / l.group, l.channels / l.group, l.kernel, l.kernel};
  const memory::dims biasDims = {l.outChannels};
  const memory::dims strides = {l.stride, l.stride}, dilations = {0, 0}, pads = {l.pad, l.pad};

  const memory::desc srcAny(srcDims, dt::f32, tag::any), dstAny(dstDims, dt::f32, tag::any),
      weiAny(weiDims, dt::f32, tag::any), biasMd(biasDims, dt::f32, tag::x);
  convolution_forward::desc desc(prop_kind::forward_inference, algorithm::convolution_direct, srcAny, weiAny, biasMd,
                                 dstAny, strides, dilations, pads, pads);
  convolution_forward::primitive_desc pd(desc, eng);

  const std::vector<float> srcData = Filled(l.channels * l.height * l.width, 2.0f);
  const std::vector<float> weiData = Filled(l.outChannels * (l.channels / l.group) * l.kernel * l.kernel, 0.2f);
  const std::vector<float> biasData = Filled(l.outChannels, 0.1f);
  memory userSrc({srcDims, dt::f32, tag::nchw}, eng, const_cast<float*>(srcData.data()));
  memory userWei({weiDims, dt::f32, l.group == 1 ? tag::oihw : tag::goihw}, eng, const_cast<float*>(weiData.data()));
  memory bias(biasMd, eng, const_cast<float*>(biasData.data()));
  memory userDst({dstDims, dt::f32, tag::nchw}, eng);

  memory src = pd.src_desc() == userSrc.get_desc() ? userSrc : memory(pd.src_desc(), eng);
  memory wei = pd.weights_desc() == userWei.get_desc() ? userWei : memory(pd.weights_desc(), eng);
  memory dst = pd.dst_desc() == userDst.get_desc() ? userDst : memory(pd.dst_desc(), eng);
  if (wei != userWei) reorder(userWei, wei).execute(s, userWei, wei);
  const bool reorderSrc = src != userSrc, reorderDst = dst != userDst;
  reorder toBlocked, toPlain;
  if (reorderSrc) toBlocked = reorder(userSrc, src);
  if (reorderDst) toPlain = reorder(dst, userDst);
  convolution_forward conv(pd);
  auto run = [&] {
    if (withReorders && reorderSrc) toBlocked.execute(s, userSrc, src);
    conv.execute(s, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_BIAS, bias}, {DNNL_ARG_DST, dst}});
    if (withReorders && reorderDst) toPlain.execute(s, dst, userDst);
    s.wait();
  };
  if (reorderSrc) toBlocked.execute(s, userSrc, src);
  static std::vector<std::string> shown;
  if (std::find(shown.begin(), shown.end(), l.name) == shown.end()) {
    shown.push_back(l.name);
    // Once per layer: the two results agree (the sums differ in order only).
    withReorders = true;
    run();
    withReorders = withReordersTimed;
    const float* theirs = static_cast<const float*>(userDst.get_data_handle());
    const std::vector<float> ours = JobkernelsResult(l);
    double maxDiff = 0, maxAbs = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      maxDiff = std::max(maxDiff, double(std::fabs(ours[i] - theirs[i])));
      maxAbs = std::max(maxAbs, double(std::fabs(theirs[i])));
    }
    std::fprintf(stderr, "oneDNN %s: %s (reorders: input %d, output %d); max |jobkernels - oneDNN| = %.3g of max |y| %.3g\n",
                 l.name, pd.impl_info_str(), int(reorderSrc), int(reorderDst), maxDiff, maxAbs);
  }
  Measure(state, l, threads, run);
}

void Register() {
  const int all = jkbench::HardwareThreads();
  for (int threads : {1, all}) {
    for (const Layer& l : kLayers) {
      const std::string c = std::string("conv/") + l.name + "_t" + std::to_string(threads) + "/";
      benchmark::RegisterBenchmark((c + "jobkernels").c_str(), [&l, threads](benchmark::State& st) {
        BenchJobkernels(st, l, threads);
      })->UseRealTime()->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((c + "job_route").c_str(), [&l, threads](benchmark::State& st) {
        BenchRoute(st, l, threads, jkhost::ConvRoute::Job);
      })->UseRealTime()->Unit(benchmark::kMicrosecond);
      if (l.group == 1)
        benchmark::RegisterBenchmark((c + "product_route").c_str(), [&l, threads](benchmark::State& st) {
          BenchRoute(st, l, threads, jkhost::ConvRoute::Product);
        })->UseRealTime()->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((c + "onednn_nchw").c_str(), [&l, threads](benchmark::State& st) {
        BenchOneDnn(st, l, threads, true);
      })->UseRealTime()->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((c + "onednn_blocked").c_str(), [&l, threads](benchmark::State& st) {
        BenchOneDnn(st, l, threads, false);
      })->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Engine();
  jkbench::FmaPeakGflops();
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
