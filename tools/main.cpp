// jobkernels: the command-line front end of the host.
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "jkhost/host.h"

namespace jktool {
namespace {

struct Command {
  const char* summary;
  CommandFn fn;
};

std::map<std::string, Command>& Commands() {
  static std::map<std::string, Command> commands;
  return commands;
}

int Usage(FILE* out) {
  std::fprintf(out, "usage: jobkernels COMMAND [ARGS...]\n       jobkernels --version\n\ncommands:\n");
  for (const auto& [name, command] : Commands()) std::fprintf(out, "  %-12s %s\n", name.c_str(), command.summary);
  return out == stdout ? 0 : 2;
}

}  // namespace

CommandRegistrar::CommandRegistrar(const char* name, const char* summary, CommandFn fn) {
  Commands()[name] = Command{summary, fn};
}

}  // namespace jktool

int main(int argc, char** argv) {
  using namespace jktool;
  if (argc < 2) return Usage(stderr);
  std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") return Usage(stdout);
  if (name == "--version" || name == "version") {
    std::printf("jobkernels %s\nmodule: %s\n", jkhost::Version(), jkhost::Module::DefaultPath().c_str());
    return 0;
  }
  auto it = Commands().find(name);
  if (it == Commands().end()) {
    std::fprintf(stderr, "jobkernels: unknown command '%s'\n", name.c_str());
    return Usage(stderr);
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    return it->second.fn(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jobkernels %s: %s\n", name.c_str(), e.what());
    return 1;
  }
}
