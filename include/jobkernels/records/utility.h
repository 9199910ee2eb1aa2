// Job records of the single-shot buffer utility jobs, which hand their work
// back to the engine's memory services.
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// FreeBuffersJob: releases up to two engine allocations through
// "Engine.Memory::Free", firstBuffer first; a null pointer is skipped. The
// record is left as it was (the pointers are not cleared), so the engine must
// not run the job twice on one record. The fields end at byte 20; the
// pointer alignment pads the record to 24, and those bytes are not read.
typedef struct JkFreeBuffersRecord {
  void* firstBuffer;   // an engine allocation to release, or null
  void* secondBuffer;  // a second one, or null
  int32_t allocator;   // the allocator label both were allocated under
} JkFreeBuffersRecord;

// ReplicateBlockJob: one call of "Engine.Memory::MemReplicate" that writes
// count consecutive copies of the block at source to destination. The block
// size in bytes, blockLength * 4, is formed in 32 bits and must fit; null
// pointers and a count of 0 are passed on unchecked.
typedef struct JkReplicateBlockRecord {
  const void* source;   // the block to repeat
  void* destination;    // start of the buffer to fill
  int32_t blockLength;  // length of the block in 4-byte elements
  int32_t count;        // number of copies
} JkReplicateBlockRecord;

#ifdef __cplusplus
}  // extern "C"
#endif

JK_ASSERT_OFFSET(JkFreeBuffersRecord, firstBuffer, 0);
JK_ASSERT_OFFSET(JkFreeBuffersRecord, secondBuffer, 8);
JK_ASSERT_OFFSET(JkFreeBuffersRecord, allocator, 16);
static_assert(sizeof(JkFreeBuffersRecord) == 24, "JkFreeBuffersRecord size");

JK_ASSERT_OFFSET(JkReplicateBlockRecord, source, 0);
JK_ASSERT_OFFSET(JkReplicateBlockRecord, destination, 8);
JK_ASSERT_OFFSET(JkReplicateBlockRecord, blockLength, 16);
JK_ASSERT_OFFSET(JkReplicateBlockRecord, count, 20);
static_assert(sizeof(JkReplicateBlockRecord) == 24, "JkReplicateBlockRecord size");
