// A minimal engine-side program built against an installed jobkernels: it
// loads the module, runs a matrix product and a convolution as jobs on the
// host's worker threads, and prints the results.
//
//   engine_example [MODULE]
//
// Without MODULE the host finds the module it was installed with (or the one
// named by the environment variable JOBKERNELS_MODULE).
#include <cstdio>
#include <exception>
#include <memory>

#include "jkhost/ops.h"

namespace {

void Print(const char* name, const jkhost::Tensor& t) {
  std::printf("%s =", name);
  for (float v : t.values<float>()) std::printf(" %g", v);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::unique_ptr<jkhost::Module> own;
    if (argc > 1) own = std::make_unique<jkhost::Module>(argv[1]);
    jkhost::Module& module = own ? *own : jkhost::Module::Shared();
    std::printf("jobkernels %s, module %s\n", jkhost::Version(), module.path().c_str());
    jkhost::Host host(2, &module);

    // [2 x 3] x [3 x 2].
    const jkhost::Tensor a = jkhost::Tensor::F32({2, 3}, {1, 2, 3, 4, 5, 6});
    const jkhost::Tensor b = jkhost::Tensor::F32({3, 2}, {7, 8, 9, 10, 11, 12});
    Print("matmul", jkhost::MatMul(host, a, b));

    // One 3 x 3 plane, a 2 x 2 window of ones, bias 0.5.
    const jkhost::Tensor x = jkhost::Tensor::F32({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const jkhost::Tensor w = jkhost::Tensor::F32({1, 1, 2, 2}, {1, 1, 1, 1});
    const jkhost::Tensor bias = jkhost::Tensor::F32({1}, {0.5f});
    jkhost::ConvAttributes conv;
    conv.kernelShape = {2, 2};
    Print("conv", jkhost::Conv(host, x, w, &bias, conv));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine_example: %s\n", e.what());
    return 1;
  }
}
