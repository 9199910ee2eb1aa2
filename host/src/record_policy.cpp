#include "jkhost/host.h"

#include <cstddef>

namespace jkhost {

// Jobs that write into their record. Each row names the scratch pointer
// fields the worker keeps between runs and the fields whose change makes
// that scratch too small.
static const RecordPolicy kRecordPolicies[] = {
    // The mean reductions store their reciprocal length in every batch.
    {JobId::ReduceMeanF32Job, {}, {}},
    {JobId::ReduceMeanSquareF32Job, {}, {}},
    // The convolution job allocates one fixed-size scratch block per worker
    // (columnBuffer); outputTile points into its second half.
    {JobId::ConvJob, {offsetof(JkConvRecord, columnBuffer)}, {}, {offsetof(JkConvRecord, outputTile)}},
};

const RecordPolicy* FindRecordPolicy(JobId job) {
  for (const RecordPolicy& policy : kRecordPolicies)
    if (policy.job == job) return &policy;
  return nullptr;
}

}  // namespace jkhost
