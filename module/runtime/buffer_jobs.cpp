// FreeBuffersJob and ReplicateBlockJob: single-shot bodies over the engine's
// Free and MemReplicate services. Neither checks anything of its own: what
// the services make of null pointers or a count of 0 is the engine's business.
#include "runtime/buffer_jobs.h"

#include "runtime/entry.h"

namespace jk::rt {

// Releases firstBuffer, then secondBuffer, under the same label; a null
// pointer makes no call. The record is not changed.
void FreeBuffersJobBody(void* jobRecord) {
  const auto& r = *static_cast<const JkFreeBuffersRecord*>(jobRecord);
  if (r.firstBuffer) g_hostFunctions.Free(r.firstBuffer, r.allocator);
  if (r.secondBuffer) g_hostFunctions.Free(r.secondBuffer, r.allocator);
}

// One MemReplicate call: count copies of blockLength 4-byte elements. The
// byte size wraps like every 32-bit product of the module; the engine keeps
// blockLength * 4 below 2^31.
void ReplicateBlockJobBody(void* jobRecord) {
  const auto& r = *static_cast<const JkReplicateBlockRecord*>(jobRecord);
  const int32_t blockBytes = static_cast<int32_t>(static_cast<uint32_t>(r.blockLength) * 4u);
  g_hostFunctions.MemReplicate(r.destination, r.source, blockBytes, r.count);
}

}  // namespace jk::rt

#define JK_BUFFER_EXPORT(job, record, service) JK_EXPORT_SINGLE_SHOT_JOB(job, ::jk::rt::job##Body)
JK_BUFFER_JOBS(JK_BUFFER_EXPORT)
#undef JK_BUFFER_EXPORT
