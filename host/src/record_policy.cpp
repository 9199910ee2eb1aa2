#include <cstddef>
#include <vector>

#include "jkhost/host.h"

namespace jkhost {

// Jobs that write into their record. Each row names the scratch pointer
// fields the worker keeps between runs and the fields whose change makes
// that scratch too small. Built on first use and never destroyed, so that
// hosts released during exit can still consult it.
static const std::vector<RecordPolicy>& RecordPolicies() {
  static const auto* policies = new std::vector<RecordPolicy>{
    // The mean reductions store their reciprocal length in every batch.
    {JobId::ReduceMeanF32Job, {}, {}, {}, sizeof(JkReduceRecord)},
    {JobId::ReduceMeanSquareF32Job, {}, {}, {}, sizeof(JkReduceRecord)},
    // The convolution job allocates one fixed-size scratch block per worker
    // (columnBuffer); outputTile points into its second half.
    {JobId::ConvJob, {offsetof(JkConvRecord, columnBuffer)}, {}, {offsetof(JkConvRecord, outputTile)}, sizeof(JkConvRecord)},
    // MatMul keeps its three scratch panels; their sizes follow the block sizes.
    {JobId::MatMulJob,
     {offsetof(JkMatMulRecord, packedA), offsetof(JkMatMulRecord, packedB), offsetof(JkMatMulRecord, tileC)},
     {{offsetof(JkMatMulRecord, blockM), 3 * sizeof(int32_t)}},  // blockM, blockN, blockK
     {},
     sizeof(JkMatMulRecord)},
  };
  return *policies;
}

const RecordPolicy* FindRecordPolicy(JobId job) {
  for (const RecordPolicy& policy : RecordPolicies())
    if (policy.job == job) return &policy;
  return nullptr;
}

}  // namespace jkhost
