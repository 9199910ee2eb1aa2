// jobkernels: the command-line front end of the host.
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "jkhost/host.h"
#include "jkhost/budget.h"

namespace jktool {
namespace {

// One entry of the command table. The summary is held as a bare pointer, so the text must live as
// long as the table; string literals do.
struct Command {
  const char* summary;
  CommandFn fn;
};

// The map is a local static so that it is built on first use. Registrars that run during static
// initialization of other source files therefore find a constructed map, whatever the order. Being
// a std::map, it also makes the help list come out sorted by name.
std::map<std::string, Command>& Commands() {
  static std::map<std::string, Command> commands;
  return commands;
}

// The stream decides the exit status: help that was asked for goes to stdout and yields 0, a wrong
// command line goes to stderr and yields 2.
int Usage(FILE* out) {
  std::fprintf(out, "usage: jobkernels [--max-memory SIZE] COMMAND [ARGS...]\n       jobkernels --version\n\ncommands:\n");
  for (const auto& [name, command] : Commands()) std::fprintf(out, "  %-12s %s\n", name.c_str(), command.summary);
  std::fprintf(out,
               "\n  --max-memory SIZE  memory budget of the host for tensors and kernel scratch, in\n"
               "                     bytes or with K, M, G, T (e.g. 2G); anywhere on the line.\n"
               "                     Default: a quarter of physical memory (%lld bytes here).\n",
               static_cast<long long>(jkhost::DefaultMemoryBudget()));
  return out == stdout ? 0 : 2;
}

// Takes --max-memory SIZE (or --max-memory=SIZE) out of the arguments and
// sets the host's memory budget; false on a bad size.
bool TakeMemoryBudget(std::vector<std::string>& args) {
  // The index moves on only past arguments that stay. After an erase the next argument has slid
  // into position i: with "run --max-memory 2G m.onnx", two entries go at i = 1 and "m.onnx" is
  // looked at next, again at i = 1.
  for (size_t i = 0; i < args.size();) {
    std::string value;
    size_t taken = 0;
    if (args[i] == "--max-memory") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "jobkernels: --max-memory needs a size\n");
        return false;
      }
      value = args[i + 1];
      taken = 2;
    } else if (args[i].rfind("--max-memory=", 0) == 0) {
      // 13 is the length of "--max-memory=", so substr leaves just the size.
      value = args[i].substr(13);
      taken = 1;
    } else {
      ++i;
      continue;
    }
    try {
      jkhost::SetMemoryBudget(jkhost::ParseByteSize(value));
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "jobkernels: --max-memory: %s\n", e.what());
      return false;
    }
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + taken));
  }
  return true;
}

}  // namespace

CommandRegistrar::CommandRegistrar(const char* name, const char* summary, CommandFn fn) {
  // Assignment through operator[] means a second registration of a name replaces the first.
  Commands()[name] = Command{summary, fn};
}

}  // namespace jktool

int main(int argc, char** argv) {
  using namespace jktool;
  std::vector<std::string> args(argv + 1, argv + argc);
  // This has to come before the command name is taken, because the option may stand in front of
  // it.
  if (!TakeMemoryBudget(args)) return 2;
  if (args.empty()) return Usage(stderr);
  std::string name = args.front();
  args.erase(args.begin());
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
  try {
    // The command's return value becomes the exit status; an exception derived from std::exception
    // becomes a message and status 1.
    return it->second.fn(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jobkernels %s: %s\n", name.c_str(), e.what());
    return 1;
  }
}
