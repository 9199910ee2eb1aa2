// Which fields of a job's record belong to the worker that runs it.
//
// Most jobs only read their record, and any number of workers may share one.
// The jobs listed here write into it: a host runs them on per-worker copies.
// The pointer fields at scratchOffsets are the worker's own scratch, kept
// from run to run and freed (allocator label 2) when the copies are released.
// When any byte in a key range differs from the previous run, the retained
// scratch no longer fits and is released first. The pointer fields at
// keptOffsets point into that scratch: they are kept and cleared with it but
// never freed. recordSize is the size of the job's record: a host refuses any
// other size, since the copies are made and their pointer fields written at
// this layout.
#pragma once

#ifdef __cplusplus

#include <cstddef>
#include <span>
#include <utility>

#include "jobkernels/jobkernels.h"

namespace jk {

struct RecordPolicy {
  JobId job;
  std::span<const size_t> scratchOffsets;
  std::span<const std::pair<size_t, size_t>> keyRanges;  // [offset, offset + size)
  std::span<const size_t> keptOffsets;
  size_t recordSize;
};

namespace record_policy_fields {
// The convolution job allocates one fixed-size scratch block per worker
// (columnBuffer); outputTile points into its second half.
inline constexpr size_t kConvScratch[] = {offsetof(JkConvRecord, columnBuffer)};
inline constexpr size_t kConvKept[] = {offsetof(JkConvRecord, outputTile)};
// MatMul keeps its three scratch panels; their sizes follow the block sizes.
inline constexpr size_t kMatMulScratch[] = {offsetof(JkMatMulRecord, packedA), offsetof(JkMatMulRecord, packedB),
                                            offsetof(JkMatMulRecord, tileC)};
inline constexpr std::pair<size_t, size_t> kMatMulKeys[] = {
    {offsetof(JkMatMulRecord, blockM), 3 * sizeof(int32_t)}};  // blockM, blockN, blockK
}  // namespace record_policy_fields

// One row per job that writes into its record. The mean reductions store
// their reciprocal length in every batch and keep no scratch.
inline constexpr RecordPolicy kRecordPolicies[] = {
    {JobId::ReduceMeanF32Job, {}, {}, {}, sizeof(JkReduceRecord)},
    {JobId::ReduceMeanSquareF32Job, {}, {}, {}, sizeof(JkReduceRecord)},
    {JobId::ConvJob, record_policy_fields::kConvScratch, {}, record_policy_fields::kConvKept, sizeof(JkConvRecord)},
    {JobId::MatMulJob, record_policy_fields::kMatMulScratch, record_policy_fields::kMatMulKeys, {},
     sizeof(JkMatMulRecord)},
};

// The policy of `job`, or null for a job that only reads its record.
constexpr const RecordPolicy* FindRecordPolicy(JobId job) {
  for (const RecordPolicy& policy : kRecordPolicies)
    if (policy.job == job) return &policy;
  return nullptr;
}

}  // namespace jk

#endif  // __cplusplus
