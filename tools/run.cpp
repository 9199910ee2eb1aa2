// jobkernels run: loads an ONNX model, plans it for its inputs and runs it on
// the jobs, with times per run and, on request, per op type and per node.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "jkhost/errors.h"
#include "jkhost/host.h"
#include "jkhost/model/model.h"
#include "jkhost/model/tensor_proto.h"

namespace jktool {
namespace {

namespace fs = std::filesystem;
using jkhost::DType;
using jkhost::Tensor;
using jkhost::model::Model;
using jkhost::model::Plan;

const char kUsage[] =
    "usage: jobkernels run MODEL.onnx [OPTIONS]\n"
    "\n"
    "Runs the model on the jobs and prints the time per run.\n"
    "\n"
    "  --input NAME=FILE.pb  the graph input NAME from a TensorProto file (default:\n"
    "                        random values of the declared shape, fixed seed)\n"
    "  --threads N           worker threads (default: all hardware threads)\n"
    "  --repeat R            runs to time (default 10); best and median are printed\n"
    "  --profile             time by op type and by node\n"
    "  --output DIR          write each output as DIR/<output name>.pb\n"
    "  --no-fuse             run every ReLU, Clip and Add on its own instead of in the\n"
    "                        convolution (or Add) before it\n"
    "  --apart               run every convolution on its own, none beside another\n";

// Returns 2 so that callers can report and leave in one statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "jobkernels run: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Random values of a declared input: floats uniform in [-1, 1), integers in
// [0, 10), from a seed of its own per input.
Tensor RandomInput(const jkhost::model::ValueDecl& decl, uint32_t seed) {
  // Values can only be made up when every dimension is known. Each obstacle throws with the name
  // of the input, and where a file would help, the message says which option to use.
  if (!decl.hasShape)
    throw jkhost::ShapeError("graph input '" + decl.name + "' declares no shape: give it with --input " + decl.name +
                             "=FILE.pb");
  jkhost::Shape shape;
  for (size_t d = 0; d < decl.dims.size(); ++d) {
    // A negative dimension marks a dynamic one. The message names it by its parameter if it has
    // one, else by its index, such as #0 for the first.
    if (decl.dims[d] < 0)
      throw jkhost::ShapeError("graph input '" + decl.name + "' has the dynamic dimension " +
                               (decl.params[d].empty() ? "#" + std::to_string(d) : "'" + decl.params[d] + "'") +
                               ": give it with --input " + decl.name + "=FILE.pb");
    shape.push_back(decl.dims[d]);
  }
  // Empty when the host has no counterpart for the model's element type.
  std::optional<DType> dtype = jkhost::model::HostType(decl.elemType);
  if (!dtype)
    throw jkhost::UnsupportedError("graph input '" + decl.name + "' of data type " +
                                   jkhost::model::ElementTypeName(decl.elemType) + " is not handled by the host");
  return jkhost::model::RandomValues(*dtype, shape, seed);
}

// Step times are sums over all profiled runs, so they are divided by runs to give the time per
// run. The caller must pass the number of runs made with profiling on.
void PrintProfile(const Plan& plan, int64_t runs) {
  std::vector<jkhost::model::StepProfile> steps = plan.Profile();
  double total = 0;
  for (const auto& s : steps) total += s.seconds;
  // Nothing measured means nothing to print; it also keeps the divisions by total and runs below
  // valid.
  if (total <= 0 || runs <= 0) return;
  struct Sum {
    double seconds = 0;
    int nodes = 0;
  };
  std::map<std::string, Sum> byType;
  for (const auto& s : steps) {
    byType[s.opType].seconds += s.seconds;
    ++byType[s.opType].nodes;
  }
  // A map is ordered by its key, so the sums are copied to a vector to be sorted by time.
  std::vector<std::pair<std::string, Sum>> types(byType.begin(), byType.end());
  std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
  std::printf("\nby op type (ms per run):\n  %-24s %6s %10s %7s\n", "op", "nodes", "ms", "share");
  for (const auto& [type, sum] : types)
    std::printf("  %-24s %6d %10.3f %6.1f%%\n", type.c_str(), sum.nodes, sum.seconds * 1e3 / runs,
                100.0 * sum.seconds / total);
  std::printf("  %-24s %6zu %10.3f\n", "total", steps.size(), total * 1e3 / runs);
  if (plan.profiledRuns() > 0) {
    // What the steps do not account for. If the steps sum to 80 ms over 10 runs and a whole run
    // takes 10 ms, then 10 - 8 = 2 ms, or 20%, lies between them. This share is of the whole run,
    // while the shares above are of the step total.
    const double whole = plan.profiledRunSeconds() / plan.profiledRuns();
    std::printf("  %-24s %6s %10.3f %6.1f%%  (whole run %.3f ms)\n", "between the steps", "", (whole - total / runs) * 1e3,
                100.0 * (whole - total / runs) / whole, whole * 1e3);
  }
  // Indices are sorted instead of the steps so that each line can still show the step's place in
  // the plan. The stable sort keeps plan order among equal times.
  std::vector<size_t> order(steps.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return steps[a].seconds > steps[b].seconds; });
  std::printf("\nby node, slowest first (ms per run):\n  %-5s %-36s %-20s %10s %7s\n", "step", "node", "op", "ms",
              "share");
  for (size_t i : order)
    std::printf("  %-5zu %-36s %-20s %10.3f %6.1f%%\n", i, steps[i].node.c_str(), steps[i].opType.c_str(),
                steps[i].seconds * 1e3 / runs, 100.0 * steps[i].seconds / total);
}

// Parses the options, loads the model, gathers a tensor for each declared input, plans, warms up,
// times the runs and then reports. Failures after parsing are left to the exceptions of the host,
// which main reports.
int Run(const std::vector<std::string>& args) {
  std::string path, outputDir;
  std::map<std::string, std::string> inputFiles;
  // 0 stands for "not given", since the option itself accepts only 1 and up.
  int threads = 0, repeat = 10;
  bool profile = false, fuse = true, together = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves i onto it, so the loop does not see it again.
    // Returns false, leaving i alone, when there is none.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::printf("%s", kUsage);
      return 0;
    } else if (a == "--input") {
      // The test for '=' comes before front(), which must not be called on an empty string.
      if (!value(v) || v.find('=') == std::string::npos || v.front() == '=') return Usage("--input needs NAME=FILE.pb");
      // The split is at the first '=', so "x=a=b.pb" gives the input x and the file "a=b.pb". A
      // repeated name keeps the last file.
      inputFiles[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    } else if (a == "--threads") {
      // atoi gives 0 for text that does not start with a number, so such values fail the same test
      // as 0.
      if (!value(v) || (threads = std::atoi(v.c_str())) < 1) return Usage("--threads needs a count of at least 1");
    } else if (a == "--repeat") {
      if (!value(v) || (repeat = std::atoi(v.c_str())) < 1) return Usage("--repeat needs a count of at least 1");
    } else if (a == "--profile") {
      profile = true;
    } else if (a == "--no-fuse") {
      fuse = false;
    } else if (a == "--apart") {
      together = false;
    } else if (a == "--output") {
      if (!value(outputDir)) return Usage("--output needs a directory");
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (path.empty()) {
      path = a;
    } else {
      return Usage("one model at a time");
    }
  }
  if (path.empty()) return Usage("no model given");

  auto start = std::chrono::steady_clock::now();
  Model model = Model::Load(path);
  const double loadSeconds = Seconds(start);

  std::map<std::string, Tensor> inputs;
  for (const auto& [name, file] : inputFiles) {
    bool known = false;
    // Names are checked before the file is read, so a misspelled input is an error rather than a
    // silent fall back to random values.
    for (const auto& decl : model.inputs()) known |= decl.name == name;
    if (!known) throw jkhost::ShapeError("--input " + name + ": the model has no such graph input");
    jkhost::model::LoadedTensor t = jkhost::model::LoadTensorFile(file, file);
    if (!t.host)
      throw jkhost::UnsupportedError(file + ": data type " + jkhost::model::ElementTypeName(t.elemType) +
                                     " is not handled by the host");
    inputs[name] = std::move(*t.host);
  }
  // The seed advances for inputs given by file too. The first declared input has seed 2, the
  // second 3, and so on, so supplying one from a file does not change the random values of the
  // others.
  uint32_t seed = 1;
  for (const auto& decl : model.inputs()) {
    ++seed;
    if (!inputs.count(decl.name)) inputs[decl.name] = RandomInput(decl, seed);
  }

  jkhost::Host host(threads);
  // The clock restarts after the host is built, so creating the host counts neither as load nor as
  // plan time.
  start = std::chrono::steady_clock::now();
  jkhost::model::PlanOptions options;
  options.fuse = fuse;
  options.together = together;
  // The plan is made for these very inputs, and every run below uses the same map.
  Plan plan(host, model, inputs, options);
  const double planSeconds = Seconds(start);
  std::printf("model: %s (opset %d, %d nodes)\n", path.c_str(), model.opset(), model.nodeCount());
  std::printf("plan: %zu steps (%d constant nodes folded, %d nodes fused, %zu with prepared weights, %d convolutions "
              "beside another), buffers %.1f MiB shared (%.1f MiB unshared)\n",
              plan.stepCount(), plan.foldedCount(), plan.fusedCount(), plan.keptCount(), plan.togetherCount(),
              plan.arenaBytes() / 1048576.0,
              plan.tensorBytes() / 1048576.0);
  std::printf("load %.1f ms, plan %.1f ms, %d worker%s\n", loadSeconds * 1e3, planSeconds * 1e3, host.workers(),
              host.workers() == 1 ? "" : "s");

  // One run to warm up, then the timed ones.
  std::vector<Tensor> outputs = plan.Run(inputs);
  // Turned on after the warm-up run, so the profile covers exactly the repeat timed runs, the
  // count PrintProfile divides by.
  plan.SetProfiling(profile);
  std::vector<double> times;
  auto began = std::chrono::steady_clock::now();
  auto lastProgress = began;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // The outputs of each run replace those before; the ones reported and saved come from the last
    // run.
    outputs = plan.Run(inputs);
    times.push_back(Seconds(t0));
    // At most one progress line about every two seconds, and none after the last run. It goes to
    // stderr to keep the results on stdout apart.
    if (Seconds(lastProgress) > 2.0 && r + 1 < repeat) {
      std::fprintf(stderr, "  run %d of %d, %.1f s so far\n", r + 1, repeat, Seconds(began));
      lastProgress = std::chrono::steady_clock::now();
    }
  }
  // There is at least one time, because repeat is checked to be 1 or more, so front() and the
  // middle element exist. For an even count the upper middle is taken: of 10 runs, index 5, the
  // sixth fastest.
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf("time per run: best %.3f ms, median %.3f ms (%d runs)\n", sorted.front() * 1e3,
              sorted[sorted.size() / 2] * 1e3, repeat);
  if (profile) PrintProfile(plan, repeat);

  // Names and outputs are matched by index.
  const std::vector<std::string>& names = plan.outputNames();
  for (size_t k = 0; k < outputs.size(); ++k)
    std::printf("output '%s': %s %s\n", names[k].c_str(), jkhost::DTypeName(outputs[k].dtype()),
                jkhost::ShapeString(outputs[k].shape()).c_str());
  if (!outputDir.empty()) {
    // Creates missing parent directories as well and accepts a directory that already exists.
    fs::create_directories(outputDir);
    for (size_t k = 0; k < outputs.size(); ++k) {
      std::string name = names[k];
      // Output names may contain slashes, which would point into subdirectories: "block/out"
      // becomes "block_out.pb". The tensor is still saved under its unchanged name.
      for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
      const std::string file = (fs::path(outputDir) / (name + ".pb")).string();
      jkhost::model::SaveTensorFile(outputs[k], names[k], file);
      std::printf("wrote %s\n", file.c_str());
    }
  }
  return 0;
}

}  // namespace
JK_TOOL_COMMAND("run", "run an ONNX model on the jobs and time it", Run);
}  // namespace jktool
