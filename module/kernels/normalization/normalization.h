// The normalization family: BatchNormalizationJob, LayerNormalizationJob,
// RMSNormalizationJob, ScaleBiasJob and LRNJob. Each applies statistics the
// engine has already computed (or, for LRN, sums its window as it walks).
//
// JK_NORMALIZATION_MEMBERS is the family's one list. It drives the exported
// entries, the tests' and benchmarks' member tables and the host operators'
// choice of job and work count. The header holds only the list, the member
// traits and the batch declarations, so that every side may include it.
#pragma once

#include <stdint.h>

#include "jobkernels/jobkernels.h"

// X(job, record, workUnit): what one work index of the job stands for.
//   Element          a flat element index of [batch][channels][innerLength]
//   Row              a row index of [rows][rowLength]
//   ChannelPosition  a (batch item, position, channel) triple, channel fastest
#define JK_NORMALIZATION_MEMBERS(X)                                  \
  X(BatchNormalizationJob, JkBatchNormalizationRecord, Element)      \
  X(LayerNormalizationJob, JkLayerNormalizationRecord, Row)          \
  X(RMSNormalizationJob, JkRMSNormalizationRecord, Row)              \
  X(ScaleBiasJob, JkScaleBiasRecord, Element)                        \
  X(LRNJob, JkLRNRecord, ChannelPosition)

namespace jk::normalization {

enum class WorkUnit { Element, Row, ChannelPosition };

// The job and work unit of a record type.
template <class Record>
struct Member;

#define JK_NORMALIZATION_MEMBER_TRAITS(job, record, unit) \
  template <>                                            \
  struct Member<record> {                                \
    static constexpr JobId kJob = JobId::job;            \
    static constexpr WorkUnit kUnit = WorkUnit::unit;    \
  };
JK_NORMALIZATION_MEMBERS(JK_NORMALIZATION_MEMBER_TRAITS)
#undef JK_NORMALIZATION_MEMBER_TRAITS

// Batch functions, for tests that run one batch directly on a record.
#define JK_NORMALIZATION_DECLARE_BATCH(job, record, unit) void job##Batch(void* jobRecord, int32_t begin, int32_t end);
JK_NORMALIZATION_MEMBERS(JK_NORMALIZATION_DECLARE_BATCH)
#undef JK_NORMALIZATION_DECLARE_BATCH

}  // namespace jk::normalization
