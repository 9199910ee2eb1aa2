/*
 * Finds the kernel module on disk, loads it and looks up its job entries by name, then hands it a
 * service resolver and a frame-chain callback. Shared() keeps one module for the process, at the
 * path DefaultPath() picks. The constructor fills the entry table before it calls Initialize,
 * which succeeds at most once per module; with initialize false, that call is left to the caller.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "host_internal.h"

namespace jkhost {

const char* Version() { return JK_VERSION; }

std::string Module::DefaultPath() {
  namespace fs = std::filesystem;
  // An empty variable counts as unset. A set one wins with no check that the file exists, so a
  // wrong path shows up only when dlopen fails.
  if (const char* env = std::getenv("JOBKERNELS_MODULE"); env && *env) return env;
  std::error_code ignored;
  auto exists = [&](const fs::path& p) { return !p.empty() && fs::is_regular_file(p, ignored); };
  // The object this function is in: the shared host library, or the
  // executable that linked the static one.
  Dl_info info{};
  const fs::path executable = fs::read_symlink("/proc/self/exe", ignored);
  if (dladdr(reinterpret_cast<void*>(&Module::DefaultPath), &info) && info.dli_fname && *info.dli_fname) {
    const fs::path self = fs::weakly_canonical(info.dli_fname, ignored);
    if (!self.empty() && self != executable) {
      const fs::path beside = self.parent_path() / JK_MODULE_FILE_NAME;
      if (exists(beside)) return beside.string();
    }
  }
  if (!executable.empty()) {
    const fs::path installed = (executable.parent_path() / JK_BIN_TO_LIB / JK_MODULE_FILE_NAME).lexically_normal();
    if (exists(installed)) return installed.string();
  }
  return JK_DEFAULT_MODULE_PATH;
}

// If the constructor throws, the static stays uninitialized and the next call tries to load again.
Module& Module::Shared() {
  // Loaded once and never unloaded: kernels' code must outlive every host.
  static Module* shared = new Module(DefaultPath());
  return *shared;
}

Module::Module(const std::string& path, bool initialize) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    throw std::runtime_error("cannot load module " + path + ": " + (why ? why : "unknown error"));
  }
  // A job the module does not export leaves a null entry, with no error here.
  for (int i = 0; i < JK_JOB_COUNT; ++i)
    entries_[i] = reinterpret_cast<JkJobEntryFn>(dlsym(handle_, jk::kJobs[i].id));
  if (initialize) Initialize(&ResolveService, FrameChainCallback());
}

Module::~Module() {
  if (handle_) dlclose(handle_);
}

void* Module::Symbol(const char* name) const { return dlsym(handle_, name); }

void Module::Initialize(JkServiceResolver resolver, JkFrameChainCallback frameChain) {
  auto init = reinterpret_cast<JkModuleInitializeFn>(Symbol("module.initialize"));
  auto setup = reinterpret_cast<JkSetupExtraFn>(Symbol("module.setup_extra"));
  // Both checks precede the first call into the module, so a refused start runs none of its
  // start-up code.
  if (!init || !setup) throw std::runtime_error("module " + path_ + " lacks its start-up exports");
  if (ready_) throw std::logic_error("module " + path_ + " is already initialized");
  init(resolver);
  setup(frameChain);
  ready_ = true;
}

}  // namespace jkhost
