// jobkernels demo: loads the module through the host and shows what it holds.
#include <cstdio>

#include "command.h"
#include "jkhost/host.h"

namespace jktool {
namespace {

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
  return 0;
}

}  // namespace
JK_TOOL_COMMAND("demo", "show the module's registry and run a sample", Demo);
}  // namespace jktool
