// The convolution's epilogue (a residual added, then Clip's clamp) applied as
// each range of the run finishes, against the same convolution followed by
// the epilogue as a pass of its own on the pool (what the model runner did
// before it fused them: a Clip or Add step after the Conv step), on layers
// of MobileNetV2 and ResNet-18, batch 1, one and two threads.
//
// Rows per case ("conv_epilogue/<layer>_t<threads>/<impl>"):
//   jobkernels   ConvInto with the epilogue
//   unfused      ConvInto, then ApplyConvEpilogue over the output in
//                host.ParallelFor ranges of 16384 floats
//   conv_only    ConvInto without the epilogue: what the epilogue adds
// Both give the same bits (checked once per case). Counter: rate (GFLOP/s
// of the convolution proper).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "jkhost/host.h"
#include "jkhost/ops/conv.h"

namespace {

using jkbench::HostWith;

struct Layer {
  const char* name;
  int64_t channels, outChannels, group, height, width, kernel, stride, pad;
  bool residual;
  float lo, hi;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
const Layer kLayers[] = {
    // MobileNetV2: an expansion and depthwise layers with Clip(0, 6), a projection with its residual Add.
    {"1x1_16to96_112_clip", 16, 96, 1, 112, 112, 1, 1, 0, false, 0.0f, 6.0f},
    {"dw3x3s1_144_56_clip", 144, 144, 144, 56, 56, 3, 1, 1, false, 0.0f, 6.0f},
    {"1x1_32to192_28_clip", 32, 192, 1, 28, 28, 1, 1, 0, false, 0.0f, 6.0f},
    {"1x1_144to24_56_add", 144, 24, 1, 56, 56, 1, 1, 0, true, -kInf, kInf},
    // ResNet-18: a block's second 3 x 3 with the residual Add and the ReLU.
    {"3x3s1_64to64_56_add_relu", 64, 64, 1, 56, 56, 3, 1, 1, true, 0.0f, kInf},
    {"3x3s1_256to256_14_add_relu", 256, 256, 1, 14, 14, 3, 1, 1, true, 0.0f, kInf},
};

int64_t OutExtent(const Layer& l, int64_t in) { return (in + 2 * l.pad - l.kernel) / l.stride + 1; }

double Flops(const Layer& l) {
  return 2.0 * l.outChannels * OutExtent(l, l.height) * OutExtent(l, l.width) * (l.channels / l.group) * l.kernel *
         l.kernel;
}

struct Operands {
  jkhost::Tensor x, w, b, r, y;
  jkhost::ConvAttributes a;
  jkhost::ConvEpilogue e;
};

Operands Make(const Layer& l) {
  Operands o;
  const int64_t oh = OutExtent(l, l.height), ow = OutExtent(l, l.width);
  o.x = jkhost::Tensor::F32({1, l.channels, l.height, l.width},
                            jkbench::RandomFloats(size_t(l.channels * l.height * l.width), -2.0f, 2.0f, 1));
  o.w = jkhost::Tensor::F32({l.outChannels, l.channels / l.group, l.kernel, l.kernel},
                            jkbench::RandomFloats(size_t(l.outChannels * (l.channels / l.group) * l.kernel * l.kernel),
                                                  -0.3f, 0.3f, 2));
  o.b = jkhost::Tensor::F32({l.outChannels}, jkbench::RandomFloats(size_t(l.outChannels), -0.1f, 0.1f, 3));
  o.r = jkhost::Tensor::F32({1, l.outChannels, oh, ow}, jkbench::RandomFloats(size_t(l.outChannels * oh * ow), -1.0f, 1.0f, 4));
  o.y = jkhost::Tensor(jkhost::DType::F32, {1, l.outChannels, oh, ow});
  o.a.strides = {l.stride, l.stride};
  o.a.pads = {l.pad, l.pad, l.pad, l.pad};
  o.a.group = l.group;
  o.e = {l.residual ? &o.r : nullptr, l.lo, l.hi};
  return o;
}

void RunFused(jkhost::Host& host, Operands& o) { jkhost::ConvInto(host, o.x, o.w, &o.b, o.a, o.y, o.e); }

void RunUnfused(jkhost::Host& host, Operands& o) {
  jkhost::ConvInto(host, o.x, o.w, &o.b, o.a, o.y);
  float* y = o.y.data<float>();
  host.ParallelFor(o.y.size(), 16384, [&](int64_t begin, int64_t end) {
    jkhost::ApplyConvEpilogue(o.e, y + begin, y + begin, begin, end - begin);
  });
}

enum class Form { Fused, Unfused, ConvOnly };

void Bench(benchmark::State& state, const Layer& l, int threads, Form form) {
  jkhost::Host& host = HostWith(threads);
  Operands o = Make(l);
  // Both forms give the same bits.
  RunUnfused(host, o);
  const std::vector<float> unfused = o.y.values<float>();
  RunFused(host, o);
  if (std::memcmp(unfused.data(), o.y.data<float>(), unfused.size() * sizeof(float)) != 0) {
    std::fprintf(stderr, "conv_epilogue %s: the fused run differs from the unfused one\n", l.name);
    std::abort();
  }
  jkbench::MeasureRate(state, Flops(l), "GFLOP/s", [&] {
    if (form == Form::Fused) {
      RunFused(host, o);
    } else if (form == Form::Unfused) {
      RunUnfused(host, o);
    } else {
      jkhost::ConvInto(host, o.x, o.w, &o.b, o.a, o.y);
    }
  });
}

void Register() {
  for (int threads : {1, 2}) {
    for (const Layer& l : kLayers) {
      const std::string c = std::string("conv_epilogue/") + l.name + "_t" + std::to_string(threads) + "/";
      for (auto [form, impl] : {std::pair{Form::Fused, "jobkernels"}, {Form::Unfused, "unfused"}, {Form::ConvOnly, "conv_only"}})
        benchmark::RegisterBenchmark((c + impl).c_str(),
                                     [&l, threads, form = form](benchmark::State& st) { Bench(st, l, threads, form); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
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
