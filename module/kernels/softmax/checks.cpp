// The checking build's rules of the softmax records, one check per member.
#if defined(JK_CHECKED)
#include "kernels/softmax/softmax.h"
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

void SoftmaxRules(const JkSoftmaxRecord& r, int32_t, int32_t end, const char* job) {
  JK_RULE(job, ViewFits(r.reduceLength, r.innerLength, end), "every element offset of the batch lies below 2^31");
}

}  // namespace
}  // namespace jk::checks

#define JK_SOFTMAX_CHECK(job, member) JK_DEFINE_CHECK(job, JkSoftmaxRecord, ::jk::checks::SoftmaxRules)
JK_SOFTMAX_MEMBERS(JK_SOFTMAX_CHECK)
#undef JK_SOFTMAX_CHECK
#endif
