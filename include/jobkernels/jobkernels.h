// Public interface of libjobkernels.so, shared by the module and by engines.
//
// The module exports C functions only. An engine loads it, resolves the
// start-up functions and the job entries by name (see registry.h), calls
// module.initialize with its service resolver and module.setup_extra with its
// frame-chain callback, and then runs job entries on any of its threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "jobkernels/registry.h"
#include "jobkernels/records/conv.h"
#include "jobkernels/records/matmul.h"
#include "jobkernels/records/mel.h"
#include "jobkernels/records/nms.h"
#include "jobkernels/records/normalization.h"
#include "jobkernels/records/recurrent.h"
#include "jobkernels/records/reduce.h"
#include "jobkernels/records/resize.h"
#include "jobkernels/records/selection.h"
#include "jobkernels/records/softmax.h"
#include "jobkernels/records/spatial.h"
#include "jobkernels/records/utility.h"

#ifdef __cplusplus
extern "C" {
#endif

// Half-open range [begin, end) of work indices handed out by StealWorkRange.
typedef struct JkWorkRange {
  int32_t begin;
  int32_t end;
} JkWorkRange;

// Engine services, resolved by name through the resolver at start-up.
// "Engine.Jobs::StealWorkRange": writes the next batch of this worker and
// returns non-zero in its low byte, or returns zero when none is left.
typedef uint8_t (*JkStealWorkRangeFn)(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
// "Engine.Jobs::PatchBufferRanges": called once per batch before it runs.
typedef void (*JkPatchBufferRangesFn)(void* patchData, void* jobRecord, int32_t begin, int32_t count);
// "Engine.Memory::Malloc": size in bytes, alignment, allocator label, and a
// fourth argument the module always passes as 0.
typedef void* (*JkMallocFn)(int64_t size, int32_t alignment, int32_t label, int32_t reserved);
// "Engine.Memory::Free": pointer and allocator label.
typedef void (*JkFreeFn)(void* pointer, int32_t label);
// "Engine.Memory::MemReplicate": writes count copies of a block of blockSize bytes.
typedef void (*JkMemReplicateFn)(void* destination, const void* source, int32_t blockSize, int32_t count);
// "module_abort": raises an error; both strings are NUL-terminated ASCII.
// The engine's service must not return.
typedef void (*JkAbortFn)(const char* exceptionTypeName, const char* message);

// The resolver given to module.initialize: service name -> address (or null).
typedef void* (*JkServiceResolver)(const char* name);
// The callback given to module.setup_extra: the address of the calling
// thread's frame-chain head, a pointer-sized slot owned by the engine.
typedef void** (*JkFrameChainCallback)(void);

// Frame that each job entry links into its thread's frame chain while it runs.
// Under the System V x86-64 calling convention no vector register is
// callee-saved, so the frame holds only the link to the previous frame.
typedef struct JkEntryFrame {
  struct JkEntryFrame* previous;
} JkEntryFrame;

// Signatures of the exported functions.
typedef void (*JkModuleInitializeFn)(JkServiceResolver resolver);       // "module.initialize"
typedef void (*JkInitializeExternalsFn)(JkServiceResolver resolver);    // "module.initialize.externals.<id>"
typedef void (*JkInitializeStaticsFn)(void);                            // "module.initialize.statics.<id>"
typedef void (*JkSetupExtraFn)(JkFrameChainCallback frameChainCallback);  // "module.setup_extra"
// Job entry "<id>": record, an unused pointer-sized argument, the engine's
// patch data and range state (passed on to the services), and the worker index.
typedef void (*JkJobEntryFn)(void* jobRecord, void* unused, void* patchData, void* ranges, int32_t jobIndex);

#ifdef __cplusplus
}  // extern "C"

namespace jk {

// Job numbers in registry order, starting at 0.
enum class JobId : int32_t {
#define JK_JOB_ENUM(number, id, set, name, built) name = (number) - 1,
  JK_JOB_REGISTRY(JK_JOB_ENUM)
#undef JK_JOB_ENUM
};

struct JobInfo {
  const char* id;    // 32-digit export name of the entry
  char serviceSet;   // 'A'..'E'
  const char* name;  // job name
  bool built;        // whether this build exports the entry
};

inline constexpr JobInfo kJobs[JK_JOB_COUNT] = {
#define JK_JOB_INFO(number, id, set, name, built) {id, #set[0], #name, (built) != 0},
    JK_JOB_REGISTRY(JK_JOB_INFO)
#undef JK_JOB_INFO
};

inline constexpr const JobInfo& Info(JobId job) { return kJobs[static_cast<int32_t>(job)]; }

}  // namespace jk
#endif
