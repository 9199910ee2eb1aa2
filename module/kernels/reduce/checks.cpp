// The checking build's rules of the reduction family's records, one check
// per row of the family's list.
#if defined(JK_CHECKED)
#include "kernels/reduce/reduce.h"
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

void ReduceRules(const JkReduceRecord& r, int32_t, int32_t end, const char* job) {
  JK_RULE(job, ViewFits(r.reduceLength, r.innerLength, end), "every element offset of the batch lies below 2^31");
}

void ReduceLogRules(const JkReduceLogRecord& r, int32_t, int32_t end, const char* job) {
  JK_RULE(job, ViewFits(r.reduceLength, r.innerLength, end), "every element offset of the batch lies below 2^31");
}

void ArgReduceRules(const JkArgReduceRecord& r, int32_t, int32_t end, const char* job) {
  JK_RULE(job, ViewFits(r.reduceLength, r.innerLength, end), "every element offset of the batch lies below 2^31");
}

// Each output element is cleared before the input element at its position
// is read.
void HardmaxRules(const JkHardmaxRecord& r, int32_t, int32_t end, const char* job) {
  JK_RULE(job, ViewFits(r.reduceLength, r.innerLength, end), "every element offset of the batch lies below 2^31");
  JK_RULE(job, static_cast<const void*>(r.input) != r.output, "input and output are separate buffers");
}

// An exclusive sum writes each output element before it reads the input
// element at the same position.
void CumSumRules(const JkCumSumRecord& r, int32_t, int32_t end, const char* job) {
  JK_RULE(job, ViewFits(r.axisLength, r.innerLength, end), "every element offset of the batch lies below 2^31");
  JK_RULE(job, !r.exclusive || r.input != r.output, "an exclusive sum has separate input and output buffers");
}

}  // namespace
}  // namespace jk::checks

#define JK_REDUCE_CHECK(job, record, op, element, member) \
  JK_DEFINE_CHECK(job, Jk##record##Record, ::jk::checks::record##Rules)
JK_REDUCE_FAMILY(JK_REDUCE_CHECK)
#undef JK_REDUCE_CHECK
#endif
