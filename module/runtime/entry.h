// Job entries: the frame push and pop around the body, the parallel-for
// driver, and error raising.
#pragma once

#include "runtime/host_table.h"
#if defined(JK_CHECKED)
#include "runtime/preconditions.h"
#endif

namespace jk::rt {

// Raises an error through the module_abort slot. Control never comes back;
// output already written stays written.
[[noreturn]] inline void RaiseError(const char* exceptionTypeName, const char* message) {
  g_hostFunctions.module_abort(exceptionTypeName, message);
  __builtin_trap();
}

// A batch function processes every work index of [begin, end) of one job.
using BatchFn = void (*)(void* jobRecord, int32_t begin, int32_t end);
// A single-shot body runs once per entry call and reads only the record.
using SingleShotFn = void (*)(void* jobRecord);

// Links a frame into this thread's frame chain, runs the body, unlinks it.
// On an error AbortWrapper unlinks the frame instead and this never returns.
template <typename Body>
inline void JobEntry(void* jobRecord, void* unused, void* patchData, void* ranges, int32_t jobIndex,
                     Body body) {
  void** head = g_hostFunctions.FrameChainCallback();
  JkEntryFrame frame;
  frame.previous = static_cast<JkEntryFrame*>(*head);
  *head = &frame;
  body(jobRecord, unused, patchData, ranges, jobIndex);
  // The head's address is asked for again rather than kept across the body.
  head = g_hostFunctions.FrameChainCallback();
  *head = static_cast<JkEntryFrame*>(*head)->previous;
}

// The parallel-for body: batches from StealWorkRange until none is left, each
// reported to PatchBufferRanges before it runs.
template <BatchFn Batch>
inline void ParallelFor(void* jobRecord, void*, void* patchData, void* ranges, int32_t jobIndex) {
  for (;;) {
    int32_t begin = 0;
    int32_t end = 0;
    if (static_cast<uint8_t>(g_hostFunctions.StealWorkRange(ranges, jobIndex, &begin, &end)) == 0) return;
    g_hostFunctions.PatchBufferRanges(patchData, jobRecord, begin, end - begin);
    Batch(jobRecord, begin, end);
  }
}

template <SingleShotFn Body>
inline void SingleShot(void* jobRecord, void*, void*, void*, int32_t) {
  Body(jobRecord);
}

}  // namespace jk::rt

// The entry is defined under a plain C name and exported under its registry
// identifier as an alias of it. The identifier is quoted for the assembler
// (identifiers may begin with a digit); keeping it off the function itself
// means that no symbol the compiler derives from the function's name (the
// ".cold" part that partitioning hot and cold code splits off, for one)
// carries the quotes.
// GCC passes an asm label to the assembler as it stands, so the quotes are
// written here; Clang quotes a symbol name itself wherever it needs to.
#if defined(__clang__)
#define JK_ENTRY_ASM_NAME(id) id
#else
#define JK_ENTRY_ASM_NAME(id) "\"" id "\""
#endif
#define JK_EXPORT_ENTRY_ALIAS(name)                                                                \
  extern "C" __attribute__((visibility("default"), alias("jk_entry_" #name))) void jk_export_##name( \
      void* jobRecord, void* unused, void* patchData, void* ranges, int32_t jobIndex)             \
      __asm__(JK_ENTRY_ASM_NAME(JK_ID_##name));

// The batch function or single-shot body an entry runs: the kernel's own, or
// in the checking build the kernel's behind the job's record check.
#if defined(JK_CHECKED)
#define JK_JOB_BATCH(name, batchFn) &::jk::checks::CheckedBatch<&::jk::checks::name, batchFn>
#define JK_JOB_BODY(name, bodyFn) &::jk::checks::CheckedBody<&::jk::checks::name, bodyFn>
#else
#define JK_JOB_BATCH(name, batchFn) batchFn
#define JK_JOB_BODY(name, bodyFn) bodyFn
#endif

// Exports the entry of a parallel-for job under its registry identifier.
#define JK_EXPORT_PARALLEL_JOB(name, batchFn)                                                      \
  extern "C" void jk_entry_##name(void* jobRecord, void* unused, void* patchData, void* ranges, int32_t jobIndex) { \
    ::jk::rt::JobEntry(jobRecord, unused, patchData, ranges, jobIndex, &::jk::rt::ParallelFor<JK_JOB_BATCH(name, batchFn)>); \
  }                                                                                                \
  JK_EXPORT_ENTRY_ALIAS(name)

// Exports the entry of a single-shot job under its registry identifier.
#define JK_EXPORT_SINGLE_SHOT_JOB(name, bodyFn)                                                    \
  extern "C" void jk_entry_##name(void* jobRecord, void* unused, void* patchData, void* ranges, int32_t jobIndex) { \
    ::jk::rt::JobEntry(jobRecord, unused, patchData, ranges, jobIndex, &::jk::rt::SingleShot<JK_JOB_BODY(name, bodyFn)>); \
  }                                                                                                \
  JK_EXPORT_ENTRY_ALIAS(name)
