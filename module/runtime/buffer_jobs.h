// The single-shot buffer utility jobs: FreeBuffersJob and ReplicateBlockJob.
// Each body runs once per entry call, reads only its record and hands the
// work to an engine memory service; it never asks for or reports a batch.
#pragma once

#include "jobkernels/records/utility.h"

// X(job, record type, service): the members of the family, with the engine
// service each one calls. The list drives the exports, the tests and the
// benchmarks.
#define JK_BUFFER_JOBS(X)                                                  \
  X(FreeBuffersJob, JkFreeBuffersRecord, "Engine.Memory::Free")          \
  X(ReplicateBlockJob, JkReplicateBlockRecord, "Engine.Memory::MemReplicate")

namespace jk::rt {

#define JK_BUFFER_DECLARE_BODY(job, record, service) void job##Body(void* jobRecord);
JK_BUFFER_JOBS(JK_BUFFER_DECLARE_BODY)
#undef JK_BUFFER_DECLARE_BODY

}  // namespace jk::rt
