// Buffer utilities on the module's single-shot jobs: block replication
// (ReplicateBlockJob) and the release of engine allocations (FreeBuffersJob).
// The operators fill tensors with repeated blocks through these.
#pragma once

#include <cstdint>
#include <vector>

#include "jkhost/host.h"

namespace jkhost {

// Writes `count` consecutive copies of the `blockLength` 4-byte elements at
// `block` to `destination`. The block must not overlap the copies. Work past
// the job's 32-bit fields (a block of 2^29 elements or more, 2^31 copies or
// more) is split over several runs of the job. Nothing runs when either
// length is 0; a negative one is refused with ShapeError.
void ReplicateBlock(Host& host, void* destination, const void* block, int64_t blockLength, int64_t count);

// Fills `count` 4-byte elements with copies of one 32-bit word: a block of
// up to 1024 copies is built once and replicated.
void FillWords(Host& host, void* destination, uint32_t word, int64_t count);
void FillF32(Host& host, float* destination, float value, int64_t count);

// Releases engine allocations made under `label` by the Malloc service, two
// per run of FreeBuffersJob, in order. Null entries are skipped.
void FreeEngineBuffers(Host& host, const std::vector<void*>& buffers, int32_t label);

}  // namespace jkhost
