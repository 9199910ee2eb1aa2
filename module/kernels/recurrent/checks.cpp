// The checking build's rules of the LSTM record, one check per row of the
// family's list.
#if defined(JK_CHECKED)
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

// The step reads every one of these buffers for an item whose sequence
// still runs (the lengths for every item); the output and hidden rows are
// written through the guarded copies, which raise on a null row themselves.
void LSTMJobRules(const JkLSTMRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.hiddenSize >= 0, "hiddenSize is at least 0");
  if (r.hiddenSize == 0) return;
  JK_RULE(job, r.sequenceLengths != nullptr, "sequenceLengths is set");
  JK_RULE(job, r.inputProjection != nullptr && r.recurrentProjection != nullptr,
          "inputProjection and recurrentProjection are set");
  JK_RULE(job, r.bias != nullptr && r.peepholes != nullptr, "bias and peepholes are set (zeros for none)");
  JK_RULE(job, r.cellState != nullptr, "cellState is set");
}

}  // namespace
}  // namespace jk::checks

#define JK_RECURRENT_CHECK(job, record, op) JK_DEFINE_CHECK(job, record, ::jk::checks::job##Rules)
JK_RECURRENT_JOBS(JK_RECURRENT_CHECK)
#undef JK_RECURRENT_CHECK
#endif
