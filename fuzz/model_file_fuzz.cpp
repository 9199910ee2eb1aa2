// Fuzz target: a bare model file, as `jobkernels run` takes one. One input is
// the bytes of a model file: it is loaded, planned for inputs of the shapes
// it declares (symbolic dimensions 1, values from a fixed seed) and run
// twice. Whatever the bytes, each of those must end in a result or in one of
// the errors the runner reports (a malformed, unsupported or misshapen model,
// a kernel error, the memory budget); a crash, a sanitizer report, any other
// exception (a logic error, a failed allocation) or a hang is a finding.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz_common.h"
#include "jkhost/errors.h"
#include "jkhost/model/model.h"
#include "jkhost/model/tensor_proto.h"

namespace {

namespace fs = std::filesystem;
using jkhost::DType;
using jkhost::Tensor;

// Small enough that a few bytes declaring large inputs, or nodes that
// expand them, stay fast; every node test case's model fits.
constexpr int64_t kModelFileMemoryBudget = int64_t{64} << 20;
// Declared inputs above this many elements are not made: the file is
// loaded and checked, not run.
constexpr int64_t kMaxInputElements = int64_t{1} << 16;

[[noreturn]] void Finding(const char* what, const char* message) {
  std::fprintf(stderr, "model file: %s: %s\n", what, message);
  std::abort();
}

std::string ModelPath() {
  static const std::string path = [] {
    const fs::path dir = fs::temp_directory_path() / ("jk_fuzz_model_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return (dir / "model.onnx").string();
  }();
  return path;
}

// The graph inputs as the command makes them when none are given; false
// when a declared shape is too large to run here or a type is not the host's.
bool MakeInputs(const jkhost::model::Model& model, std::map<std::string, Tensor>& inputs) {
  uint32_t seed = 1;
  for (const jkhost::model::ValueDecl& decl : model.inputs()) {
    jkhost::Shape shape;
    int64_t count = 1;
    for (int64_t d : decl.dims) {
      const int64_t dim = d < 0 ? 1 : d;
      if (dim > kMaxInputElements || (dim > 0 && count > kMaxInputElements / dim)) return false;
      shape.push_back(dim);
      count *= dim;
    }
    const std::optional<DType> dtype = jkhost::model::HostType(decl.elemType);
    if (!dtype) return false;
    inputs[decl.name] = jkhost::model::RandomValues(*dtype, shape, ++seed);
  }
  return true;
}

void LoadPlanRun(const uint8_t* data, size_t size) {
  const std::string path = ModelPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  jkhost::model::Model model = jkhost::model::Model::Load(path);
  std::map<std::string, Tensor> inputs;
  if (!MakeInputs(model, inputs)) return;
  jkhost::model::Plan plan(jkfuzz::FuzzHost(kModelFileMemoryBudget), model, inputs);
  for (int run = 0; run < 2; ++run) {
    const std::vector<Tensor> outputs = plan.Run(inputs);
    if (outputs.size() != plan.outputNames().size()) Finding("outputs", "not one tensor per graph output");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    LoadPlanRun(data, size);
  } catch (const jkhost::ContractViolation& e) {
    Finding("the module broke its contract", e.what());
  } catch (const jkhost::ShapeError&) {
  } catch (const std::logic_error& e) {
    Finding("logic error", e.what());
  } catch (const std::bad_alloc&) {
    Finding("failed allocation", "an allocation outside the memory budget failed");
  } catch (const std::runtime_error&) {
    // MalformedError, UnsupportedError (MemoryBudgetError among them), KernelError.
  } catch (const std::exception& e) {
    Finding("unexpected exception", e.what());
  }
  return 0;
}
