// The checking build's rules of the normalization records, one check per
// row of the family's list.
#if defined(JK_CHECKED)
#include "kernels/normalization/normalization.h"
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

// Element jobs: the channel of index i is (i / innerLength) % channels.
void ElementRules(int32_t channels, int32_t innerLength, const char* job) {
  JK_RULE(job, channels >= 1, "channels is at least 1");
  JK_RULE(job, innerLength >= 1, "innerLength is at least 1");
}

void BatchNormalizationJobRules(const JkBatchNormalizationRecord& r, int32_t, int32_t, const char* job) {
  ElementRules(r.channels, r.innerLength, job);
}

void ScaleBiasJobRules(const JkScaleBiasRecord& r, int32_t, int32_t, const char* job) {
  ElementRules(r.channels, r.innerLength, job);
}

// Row jobs: a rowLength of 0 or less writes nothing, rows are addressed in
// 64 bits and a null output raises; what is left (buffers that match
// rowLength) a record does not show.
void LayerNormalizationJobRules(const JkLayerNormalizationRecord&, int32_t, int32_t, const char*) {}
void RMSNormalizationJobRules(const JkRMSNormalizationRecord&, int32_t, int32_t, const char*) {}

// The window reads channels ahead of the one being written, and a batch item
// is batchStride elements long.
void LRNJobRules(const JkLRNRecord& r, int32_t, int32_t, const char* job) {
  ElementRules(r.channels, r.innerLength, job);
  JK_RULE(job, Wide(r.batchStride) == Wide(r.channels) * r.innerLength, "batchStride is channels * innerLength");
  JK_RULE(job, r.windowBefore >= 0 && r.windowAfter >= 0, "windowBefore and windowAfter are at least 0");
  JK_RULE(job, r.input != r.output, "input and output are separate buffers");
}

}  // namespace
}  // namespace jk::checks

#define JK_NORMALIZATION_CHECK(job, record, unit) JK_DEFINE_CHECK(job, record, ::jk::checks::job##Rules)
JK_NORMALIZATION_MEMBERS(JK_NORMALIZATION_CHECK)
#undef JK_NORMALIZATION_CHECK
#endif
