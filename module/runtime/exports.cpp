// Start-up exports: module.initialize, the per-job externals and statics
// initializers, module.setup_extra, and the abort wrapper.
#include "runtime/host_table.h"

#define JK_EXPORT extern "C" __attribute__((visibility("default")))

namespace jk::rt {

HostFunctionTable g_hostFunctions;

namespace {

// Reached through the module_abort slot once module.setup_extra has run, on
// the thread whose kernel raised the error. It unlinks that thread's innermost
// entry frame and hands both strings to the engine's abort service.
[[noreturn]] void AbortWrapper(const char* exceptionTypeName, const char* message) {
  void** head = g_hostFunctions.FrameChainCallback();
  JkEntryFrame* frame = static_cast<JkEntryFrame*>(*head);
  // System V saves no vector register across calls, so the frame holds no
  // registers to reload; popping it is all that is left to do.
  *head = frame->previous;
  g_hostFunctions.EngineAbort(exceptionTypeName, message);
  // The engine's abort service must not return; if it does, stop here
  // rather than go back into the kernel.
  __builtin_trap();
}

template <typename Fn>
void Resolve(JkServiceResolver resolver, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(resolver(name));
}

void ResolveSetA(JkServiceResolver resolver) {
  Resolve(resolver, "module_abort", g_hostFunctions.module_abort);
  Resolve(resolver, "Engine.Jobs::StealWorkRange", g_hostFunctions.StealWorkRange);
  Resolve(resolver, "Engine.Jobs::PatchBufferRanges", g_hostFunctions.PatchBufferRanges);
}

void ResolveSet(char set, JkServiceResolver resolver) {
  switch (set) {
    case 'A':
      ResolveSetA(resolver);
      break;
    case 'B':
      ResolveSetA(resolver);
      Resolve(resolver, "Engine.Memory::Malloc", g_hostFunctions.Malloc);
      break;
    case 'C':
      Resolve(resolver, "module_abort", g_hostFunctions.module_abort);
      Resolve(resolver, "Engine.Memory::Free", g_hostFunctions.Free);
      break;
    case 'D':
      Resolve(resolver, "module_abort", g_hostFunctions.module_abort);
      break;
    case 'E':
      Resolve(resolver, "module_abort", g_hostFunctions.module_abort);
      Resolve(resolver, "Engine.Memory::MemReplicate", g_hostFunctions.MemReplicate);
      break;
  }
}

}  // namespace
}  // namespace jk::rt

// Per-job initializers. The jobs keep no static state, so the statics
// functions return at once.
#define JK_DEFINE_INITIALIZERS(number, id, set, name, built)                                     \
  JK_EXPORT void jk_externals_##name(JkServiceResolver) __asm__("module.initialize.externals." id); \
  JK_EXPORT void jk_statics_##name(void) __asm__("module.initialize.statics." id);                  \
  void jk_externals_##name(JkServiceResolver resolver) { jk::rt::ResolveSet(#set[0], resolver); }     \
  void jk_statics_##name(void) {}
JK_JOB_REGISTRY(JK_DEFINE_INITIALIZERS)
#undef JK_DEFINE_INITIALIZERS

JK_EXPORT void jk_module_initialize(JkServiceResolver) __asm__("module.initialize");
JK_EXPORT void jk_module_setup_extra(JkFrameChainCallback) __asm__("module.setup_extra");

void jk_module_initialize(JkServiceResolver resolver) {
#define JK_CALL_EXTERNALS(number, id, set, name, built) jk_externals_##name(resolver);
  JK_JOB_REGISTRY(JK_CALL_EXTERNALS)
#undef JK_CALL_EXTERNALS
#define JK_CALL_STATICS(number, id, set, name, built) jk_statics_##name();
  JK_JOB_REGISTRY(JK_CALL_STATICS)
#undef JK_CALL_STATICS
}

void jk_module_setup_extra(JkFrameChainCallback frameChainCallback) {
  using jk::rt::g_hostFunctions;
  g_hostFunctions.FrameChainCallback = frameChainCallback;
  g_hostFunctions.EngineAbort = g_hostFunctions.module_abort;
  g_hostFunctions.module_abort = &jk::rt::AbortWrapper;
}
