// Batch functions of the padding and selection jobs. The entries are
// exported from the .cpp files of this folder; the batch functions are
// declared here so that tests of the static library can run one batch
// directly on a record. The TopK members come from JK_TOPK_MEMBERS
// (jobkernels/records/selection.h), the one list of that family.
#pragma once

#include <stdint.h>

#include "jobkernels/records/selection.h"

// X(job): the jobs of this folder.
#define JK_SELECTION_JOBS(X) X(PadJob) X(TopKF32Job) X(TopKI32Job) X(NonMaxSuppressionSelectJob)

namespace jk::selection {

#define JK_SELECTION_DECLARE_BATCH(job) void job##Batch(void* jobRecord, int32_t begin, int32_t end);
JK_SELECTION_JOBS(JK_SELECTION_DECLARE_BATCH)
#undef JK_SELECTION_DECLARE_BATCH

}  // namespace jk::selection
