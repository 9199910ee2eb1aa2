// A stand-in module for the host's tests: it exports the start-up functions
// and one job entry (under MaxPool2DJob's identifier, and as a single-shot
// job under ResampleNearestTableJob's) whose handling of the
// frame chain is chosen by its record, so that the host can be shown an
// entry that breaks the calling contract. The batches it takes are driven
// exactly as a real entry drives them; it computes nothing.
#include <cstdint>

#include "jobkernels/jobkernels.h"

// An identifier may begin with a digit, so GCC needs it quoted for the
// assembler; Clang quotes symbol names itself.
#if defined(__clang__)
#define FAULT_ENTRY_NAME(id) id
#else
#define FAULT_ENTRY_NAME(id) "\"" id "\""
#endif

namespace {

JkStealWorkRangeFn g_steal = nullptr;
JkPatchBufferRangesFn g_patch = nullptr;
JkAbortFn g_abort = nullptr;
JkFrameChainCallback g_frameChain = nullptr;

// How the entry treats its frame.
enum Mode : int32_t {
  kWellBehaved = 0,     // link, drive the batches, unlink
  kLeavesFrame = 1,     // link, drive the batches, return without unlinking
  kRaisesLinked = 2,    // link, raise through the engine's abort with the frame still linked
  kRaisesUnlinked = 3,  // link, unlink, then raise: the correct error path
  kReplacesHead = 4,    // return with some other frame in the head
};

struct Record {
  int32_t mode;
};

JkEntryFrame g_stray{nullptr};

void Drive(void* record, void* patchData, void* ranges, int32_t jobIndex) {
  for (;;) {
    int32_t begin = 0, end = 0;
    if (static_cast<uint8_t>(g_steal(ranges, jobIndex, &begin, &end)) == 0) return;
    g_patch(patchData, record, begin, end - begin);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void FaultInitialize(JkServiceResolver resolver) __asm__(
    "module.initialize");
extern "C" __attribute__((visibility("default"))) void FaultSetupExtra(JkFrameChainCallback callback) __asm__(
    "module.setup_extra");
extern "C" __attribute__((visibility("default"))) void FaultEntry(void* record, void*, void* patchData, void* ranges,
                                                                  int32_t jobIndex) __asm__(FAULT_ENTRY_NAME(JK_ID_MaxPool2DJob));

void FaultInitialize(JkServiceResolver resolver) {
  g_steal = reinterpret_cast<JkStealWorkRangeFn>(resolver("Engine.Jobs::StealWorkRange"));
  g_patch = reinterpret_cast<JkPatchBufferRangesFn>(resolver("Engine.Jobs::PatchBufferRanges"));
  g_abort = reinterpret_cast<JkAbortFn>(resolver("module_abort"));
}

void FaultSetupExtra(JkFrameChainCallback callback) { g_frameChain = callback; }

void FaultEntry(void* record, void*, void* patchData, void* ranges, int32_t jobIndex) {
  const int32_t mode = static_cast<Record*>(record)->mode;
  void** head = g_frameChain();
  JkEntryFrame frame;
  frame.previous = static_cast<JkEntryFrame*>(*head);
  *head = &frame;
  if (ranges) Drive(record, patchData, ranges, jobIndex);  // null when run as a single-shot job
  head = g_frameChain();
  switch (mode) {
    case kLeavesFrame:
      return;
    case kRaisesLinked:
      g_abort("System.ArgumentNullException", "destination");
      __builtin_trap();
    case kRaisesUnlinked:
      *head = frame.previous;
      g_abort("System.ArgumentNullException", "source");
      __builtin_trap();
    case kReplacesHead:
      *head = &g_stray;
      return;
    default:
      *head = frame.previous;
      return;
  }
}

// The same entry as a single-shot job: the host refuses to run a parallel-for
// job once, so the single-shot contract is shown through this identifier.
extern "C" __attribute__((visibility("default"))) void FaultSingleShotEntry(void* record, void*, void* patchData,
                                                                            void* ranges, int32_t jobIndex)
    __asm__(FAULT_ENTRY_NAME(JK_ID_ResampleNearestTableJob));
void FaultSingleShotEntry(void* record, void* unused, void* patchData, void* ranges, int32_t jobIndex) {
  FaultEntry(record, unused, patchData, ranges, jobIndex);
}
