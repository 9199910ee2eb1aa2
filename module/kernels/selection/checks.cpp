// The checking build's rules of the padding and selection records.
#if defined(JK_CHECKED)
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

// Every used dimension of the output is walked; every mode but the constant
// one maps an outside position onto the input, which must then hold one.
void PadJobRules(const JkPadRecord& r, int32_t, int32_t, const char* job) {
  if (r.rank < 1 || r.rank > 8 || r.mode > JK_PAD_WRAP) return;  // writes nothing
  for (int32_t d = 0; d < r.rank; ++d) {
    JK_RULE(job, r.outputShape[d] >= 1, "every output dimension is at least 1");
    JK_RULE(job, r.inputShape[d] >= 0, "no input dimension is negative");
    JK_RULE(job, r.mode == JK_PAD_CONSTANT || r.inputShape[d] >= 1,
            "every input dimension is at least 1 outside the constant mode");
  }
}

void TopKRules(const JkTopKRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.axisLength >= 1, "axisLength is at least 1");
  JK_RULE(job, r.innerLength >= 1, "innerLength is at least 1");
  JK_RULE(job, r.k >= 1 && r.k <= r.axisLength, "k lies within 1 .. axisLength");
}

// Each row of selected has boxCount slots, the end marker included.
void NonMaxSuppressionSelectJobRules(const JkNonMaxSuppressionSelectRecord& r, int32_t, int32_t, const char* job) {
  if (r.boxCount < 1) return;  // every row is empty
  JK_RULE(job, r.classCount >= 1, "classCount is at least 1");
  JK_RULE(job, r.maxOutputPerClass >= 0 && r.maxOutputPerClass <= r.boxCount,
          "maxOutputPerClass lies within 0 .. boxCount");
}

}  // namespace
}  // namespace jk::checks

JK_DEFINE_CHECK(PadJob, JkPadRecord, ::jk::checks::PadJobRules)
#define JK_TOPK_CHECK(job, type, tensorType) JK_DEFINE_CHECK(job, JkTopKRecord, ::jk::checks::TopKRules)
JK_TOPK_MEMBERS(JK_TOPK_CHECK)
#undef JK_TOPK_CHECK
JK_DEFINE_CHECK(NonMaxSuppressionSelectJob, JkNonMaxSuppressionSelectRecord,
                ::jk::checks::NonMaxSuppressionSelectJobRules)
#endif
