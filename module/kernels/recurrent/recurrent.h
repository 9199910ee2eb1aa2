// Batch functions of the recurrent family. The member list is the one of the
// record header (JK_RECURRENT_JOBS); the entries are exported from lstm.cpp,
// and the batch functions are declared here so that tests of the static
// library can run one batch directly on a record.
#pragma once

#include <stdint.h>

#include "jobkernels/records/recurrent.h"

namespace jk::recurrent {

// Hidden units per chunk: each gate's pre-activations of one chunk fit a
// stack array of this many floats, and the activation runs over that span.
// Any multiple of 8 gives the same bits: the activations' 8-lane blocks and
// remainders then fall on the same units (the last n mod 8 of the row).
// 64 rather than 32 halves the activation calls per unit, which took a
// fifth of a step's time at 256 units.
inline constexpr int32_t kChunkUnits = 64;

#define JK_RECURRENT_DECLARE_BATCH(job, record, op) void job##Batch(void* jobRecord, int32_t begin, int32_t end);
JK_RECURRENT_JOBS(JK_RECURRENT_DECLARE_BATCH)
#undef JK_RECURRENT_DECLARE_BATCH

}  // namespace jk::recurrent
