// Module-wide table of engine services, filled at start-up.
#pragma once

#include "jobkernels/jobkernels.h"

namespace jk::rt {

// One slot per service, shared by every job. All slots are null when the
// module is loaded; the externals functions fill them from the resolver and
// module.setup_extra installs the frame-chain callback and the abort wrapper.
struct HostFunctionTable {
  JkFreeFn Free;
  JkMallocFn Malloc;
  JkMemReplicateFn MemReplicate;
  JkStealWorkRangeFn StealWorkRange;
  JkPatchBufferRangesFn PatchBufferRanges;
  JkAbortFn module_abort;
  JkFrameChainCallback FrameChainCallback;
  JkAbortFn EngineAbort;
};

extern HostFunctionTable g_hostFunctions;

}  // namespace jk::rt
