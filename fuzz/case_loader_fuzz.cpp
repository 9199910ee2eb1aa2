// Fuzz target: the ONNX case loader of the conformance runner. One input is
// a bundle (fuzz_common.h): a model and the tensor files of its data sets,
// written as a case folder and run as the runner runs any case. Whatever the
// bytes, RunCase must come back with an outcome and a reason; a crash, a
// sanitizer report, an exception out of RunCase or a hang is a finding.
#include <cstdio>
#include <cstdlib>

#include "conformance/runner.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jktool::conformance;
  const jkfuzz::CaseFiles files = jkfuzz::SplitBundle(data, size);
  const CaseLocation location{"fuzz_case", jkfuzz::WriteCaseFolder(files)};
  const CaseResult result = RunCase(jkfuzz::FuzzHost(), location);
  if (result.outcome != Outcome::Pass && result.detail.empty()) {
    std::fprintf(stderr, "case loader: outcome %s without a reason\n", OutcomeName(result.outcome));
    std::abort();
  }
  return 0;
}
