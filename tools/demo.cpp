// jobkernels demo: loads the module through the host and shows what it holds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "jkhost/host.h"
#include "jkhost/model/model.h"
#include "jkhost/model/tensor_proto.h"
#include "jkhost/ops/mel.h"
#include "jkhost/ops/pooling.h"

namespace jktool {
namespace {

// Prints only the first plane, batch 0 and channel 0, of a rank-4 float tensor: the index y * w +
// x has no batch or channel offset.
void PrintPlane(const jkhost::Tensor& t) {
  const int64_t h = t.dim(2), w = t.dim(3);
  for (int64_t y = 0; y < h; ++y) {
    std::printf("   ");
    for (int64_t x = 0; x < w; ++x) std::printf(" %6.2f", t.data<float>()[y * w + x]);
    std::printf("\n");
  }
}

// A null entry means the module holds no code for the job. The samples ask this first, so a module
// with only some jobs built still gets through the demo.
bool Built(jk::JobId job) { return jkhost::Module::Shared().Entry(job) != nullptr; }

// MaxPool and AveragePool, 3 x 3 windows, stride 2, pads 1, on a 1 x 1 x 6 x 7 tensor.
void PoolingSample(jkhost::Host& host) {
  if (!Built(jk::JobId::MaxPool2DJob) || !Built(jk::JobId::AveragePool2DJob)) return;
  std::vector<float> values(42);
  // 37 is one less than 2 * 19, so the values step down by one and wrap: -9, 9, 8, 7 and so on,
  // whole numbers from -9 to 9 that repeat after 19 elements.
  for (int i = 0; i < 42; ++i) values[i] = static_cast<float>((i * 37) % 19) - 9.0f;
  jkhost::Tensor x = jkhost::Tensor::F32({1, 1, 6, 7}, values);
  jkhost::PoolAttributes a;
  a.kernelShape = {3, 3};
  a.strides = {2, 2};
  // One pad on each side gives, rounding down, (6 + 2 - 3) / 2 + 1 = 3 rows and (7 + 2 - 3) / 2 +
  // 1 = 4 columns.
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

// A small filter bank: 6 mel bands over the 33 bins of a 64-point transform
// at 8000 Hz, 0 to 4000 Hz.
void MelSample(jkhost::Host& host) {
  if (!Built(jk::JobId::MelWeightMatrixJob) || !Built(jk::JobId::ReplicateBlockJob)) return;
  jkhost::MelWeightMatrixParameters p;
  p.numMelBins = 6;
  // Bins lie 8000 / 64 = 125 Hz apart, so the last, bin 32, falls on the upper edge of 4000 Hz.
  p.dftLength = 64;
  p.sampleRate = 8000;
  p.lowerEdgeHertz = 0.0f;
  p.upperEdgeHertz = 4000.0f;
  jkhost::Tensor y = jkhost::MelWeightMatrix(host, p);
  std::printf("\nMelWeightMatrix: 6 bands, dft_length 64, 8000 Hz, 0 to 4000 Hz: %s, bins with a weight\n",
              jkhost::ShapeString(y.shape()).c_str());
  // Rows are bins and columns are bands. A bin with no weight in any band is left out, so the
  // printed bin numbers can have gaps.
  for (int64_t j = 0; j < y.dim(0); ++j) {
    bool any = false;
    for (int64_t i = 0; i < y.dim(1); ++i) any |= y.data<float>()[j * y.dim(1) + i] != 0.0f;
    if (!any) continue;
    std::printf("    bin %2lld", static_cast<long long>(j));
    for (int64_t i = 0; i < y.dim(1); ++i) std::printf(" %5.2f", y.data<float>()[j * y.dim(1) + i]);
    std::printf("\n");
  }
}

// Turns the registry's service set letter into the table's "kind" text; a letter without its own
// case reads as plain parallel-for.
const char* Kind(char serviceSet) {
  switch (serviceSet) {
    case 'C': return "single-shot: Free";
    case 'D': return "single-shot";
    case 'E': return "single-shot: MemReplicate";
    case 'B': return "parallel-for, Malloc";
    default: return "parallel-for";
  }
}

#ifndef JK_MAKE_MODELS
// Both fallbacks are relative paths, resolved against the working directory; a build can define
// the macros to override them.
#define JK_MAKE_MODELS "scripts/make-models"
#endif
#ifndef JK_MODEL_DIR
#define JK_MODEL_DIR "models"
#endif

// ResNet-18 end to end: written by scripts/make-models from torch (random
// weights, fixed seed), loaded, planned and run on one worker and on all,
// and compared with torch's output for the same input.
void ResNetSample(jkhost::Module& module) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count() * 1e3; };
  const fs::path dir = fs::path(JK_MODEL_DIR) / "resnet18";
  std::printf("\nResNet-18 (batch 1, 3 x 224 x 224, torch export, random weights):\n");
  // The expected output doubles as the marker that the model has been written: while it exists the
  // script is not run again.
  if (!fs::exists(dir / "output_0.pb")) {
    const std::string command = std::string("'") + JK_MAKE_MODELS + "' '" + JK_MODEL_DIR + "' resnet18 >/dev/null 2>&1";
    // A zero exit status is not enough: the file must also be there, or the sample is skipped.
    if (std::system(command.c_str()) != 0 || !fs::exists(dir / "output_0.pb")) {
      std::printf("  skipped: %s could not write the model (python3-torch missing?)\n", JK_MAKE_MODELS);
      return;
    }
  }
  // A standard exception from loading, planning or running ends this sample with a message, and
  // the demo still returns 0.
  try {
    Clock::time_point start = Clock::now();
    jkhost::model::Model model = jkhost::model::Model::Load((dir / "model.onnx").string());
    const double loadMs = ms(start);
    jkhost::model::LoadedTensor input = jkhost::model::LoadTensorFile((dir / "input_0.pb").string(), "input_0.pb");
    jkhost::model::LoadedTensor expected = jkhost::model::LoadTensorFile((dir / "output_0.pb").string(), "output_0.pb");
    std::map<std::string, jkhost::Tensor> inputs = {{model.inputs().at(0).name, *input.host}};
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("  load %.1f ms (%d nodes)\n", loadMs, model.nodeCount());
    for (int workers : {1, all}) {
      // The plan is built on one host, so each worker count gets its own host and plan; the module
      // is shared.
      jkhost::Host host(workers, &module);
      start = Clock::now();
      jkhost::model::Plan plan(host, model, inputs);
      const double planMs = ms(start);
      // This first run is not timed, which keeps one-off costs out of the ten figures below.
      std::vector<jkhost::Tensor> out = plan.Run(inputs);
      std::vector<double> times;
      for (int r = 0; r < 10; ++r) {
        start = Clock::now();
        out = plan.Run(inputs);
        times.push_back(ms(start));
      }
      // After sorting, front() is the best time and times[5], the sixth of ten, is reported as the
      // median.
      std::sort(times.begin(), times.end());
      double worst = 0, scale = 0;
      // Compares the last timed run, element by element, by flat index, so both tensors must have
      // the same element count. The ratio printed below is relative to the largest expected
      // magnitude, not to each element.
      for (int64_t i = 0; i < out[0].size(); ++i) {
        const double e = expected.host->data<float>()[i];
        worst = std::max(worst, std::fabs(out[0].data<float>()[i] - e));
        scale = std::max(scale, std::fabs(e));
      }
      std::printf("  %2d worker%s: plan %.1f ms (%zu steps, %d nodes fused), run best %.2f ms, median %.2f ms; "
                  "largest difference from torch %.3g (%.2g of its largest output)\n",
                  workers, workers == 1 ? " " : "s", planMs, plan.stepCount(), plan.fusedCount(), times.front(),
                  times[times.size() / 2], worst, worst / scale);
    }
  } catch (const std::exception& e) {
    std::printf("  failed: %s\n", e.what());
  }
}

int Demo(const std::vector<std::string>&) {
  jkhost::Module& module = jkhost::Module::Shared();
  std::printf("module: %s\n\n", module.path().c_str());
  std::printf(" #  %-32s set  %-26s %-26s entry\n", "identifier", "job", "kind");
  int built = 0;
  // The loop index serves both as position in kJobs and as JobId, so the two must keep the same
  // order.
  for (int i = 0; i < JK_JOB_COUNT; ++i) {
    const jk::JobInfo& info = jk::kJobs[i];
    bool exported = module.Entry(static_cast<jk::JobId>(i)) != nullptr;
    built += exported;
    std::printf("%2d  %s  %c    %-26s %-26s %s\n", i + 1, info.id, info.serviceSet, info.name, Kind(info.serviceSet),
                exported ? "built" : "-");
  }
  std::printf("\n%d of %d job entries built\n", built, JK_JOB_COUNT);
  // Two workers are enough for the small samples; ResNetSample takes the module instead, because
  // it makes its own hosts.
  jkhost::Host host(2, &module);
  PoolingSample(host);
  MelSample(host);
  ResNetSample(module);
  return 0;
}

}  // namespace
JK_TOOL_COMMAND("demo", "show the module's registry and run a sample", Demo);
}  // namespace jktool
