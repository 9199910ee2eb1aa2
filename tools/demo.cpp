// jobkernels demo: loads the module through the host and shows what it holds.
#include <cstdio>
#include <vector>

#include "command.h"
#include "jkhost/host.h"
#include "jkhost/ops/pooling.h"

namespace jktool {
namespace {

void PrintPlane(const jkhost::Tensor& t) {
  const int64_t h = t.dim(2), w = t.dim(3);
  for (int64_t y = 0; y < h; ++y) {
    std::printf("   ");
    for (int64_t x = 0; x < w; ++x) std::printf(" %6.2f", t.data<float>()[y * w + x]);
    std::printf("\n");
  }
}

// MaxPool and AveragePool, 3 x 3 windows, stride 2, pads 1, on a 1 x 1 x 6 x 7 tensor.
void PoolingSample(jkhost::Host& host) {
  std::vector<float> values(42);
  for (int i = 0; i < 42; ++i) values[i] = static_cast<float>((i * 37) % 19) - 9.0f;
  jkhost::Tensor x = jkhost::Tensor::F32({1, 1, 6, 7}, values);
  jkhost::PoolAttributes a;
  a.kernelShape = {3, 3};
  a.strides = {2, 2};
  a.pads = {1, 1, 1, 1};
  std::printf("\npooling: kernel_shape [3, 3], strides [2, 2], pads [1, 1, 1, 1]\n");
  std::printf("  input %s\n", jkhost::ShapeString(x.shape()).c_str());
  PrintPlane(x);
  jkhost::Tensor ymax = jkhost::MaxPool(host, x, a);
  std::printf("  MaxPool %s\n", jkhost::ShapeString(ymax.shape()).c_str());
  PrintPlane(ymax);
  jkhost::Tensor yavg = jkhost::AveragePool(host, x, a);
  std::printf("  AveragePool %s (padding not counted)\n", jkhost::ShapeString(yavg.shape()).c_str());
  PrintPlane(yavg);
}

int Demo(const std::vector<std::string>&) {
  jkhost::Module& module = jkhost::Module::Shared();
  std::printf("module: %s\n\n", module.path().c_str());
  std::printf(" #  %-32s set  %-26s entry\n", "identifier", "job");
  int built = 0;
  for (int i = 0; i < JK_JOB_COUNT; ++i) {
    const jk::JobInfo& info = jk::kJobs[i];
    bool exported = module.Entry(static_cast<jk::JobId>(i)) != nullptr;
    built += exported;
    std::printf("%2d  %s  %c    %-26s %s\n", i + 1, info.id, info.serviceSet, info.name, exported ? "built" : "-");
  }
  std::printf("\n%d of %d job entries built\n", built, JK_JOB_COUNT);
  jkhost::Host host(2, &module);
  PoolingSample(host);
  return 0;
}

}  // namespace
JK_TOOL_COMMAND("demo", "show the module's registry and run a sample", Demo);
}  // namespace jktool
