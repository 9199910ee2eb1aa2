#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

#include "host_internal.h"

namespace jkhost {

Module& Module::Shared() {
  // Loaded once and never unloaded: kernels' code must outlive every host.
  static Module* shared = new Module(JK_DEFAULT_MODULE_PATH);
  return *shared;
}

Module::Module(const std::string& path, bool initialize) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    throw std::runtime_error("cannot load module " + path + ": " + (why ? why : "unknown error"));
  }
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
  if (!init || !setup) throw std::runtime_error("module " + path_ + " lacks its start-up exports");
  if (ready_) throw std::logic_error("module " + path_ + " is already initialized");
  init(resolver);
  setup(frameChain);
  ready_ = true;
}

}  // namespace jkhost
