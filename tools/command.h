// Subcommands of the jobkernels command register themselves here.
#pragma once

#include <string>
#include <vector>

namespace jktool {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct CommandRegistrar {
  CommandRegistrar(const char* name, const char* summary, CommandFn fn);
};

}  // namespace jktool

#define JK_TOOL_COMMAND(name, summary, fn) \
  static ::jktool::CommandRegistrar jk_command_registrar_##fn(name, summary, fn)
