// The checking build's rules of the box overlap and mel weight records.
#if defined(JK_CHECKED)
#include "kernels/generators/mel_weight_matrix.h"
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

// A work index is split by boxCount. An unknown box encoding is the job's
// own error, raised by the kernel.
void NonMaxSuppressionIoUJobRules(const JkNonMaxSuppressionIoURecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.boxCount >= 1, "boxCount is at least 1");
}

// The band edges are converted to bins through the sampling rate.
void MelWeightMatrixJobRules(const JkMelWeightMatrixRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.sampleRate != 0, "sampleRate is not 0");
  JK_RULE(job, r.melBinCount >= 1, "melBinCount is at least 1");
  JK_RULE(job, r.dftLength >= 1, "dftLength is at least 1");
}

}  // namespace
}  // namespace jk::checks

JK_DEFINE_CHECK(NonMaxSuppressionIoUJob, JkNonMaxSuppressionIoURecord, ::jk::checks::NonMaxSuppressionIoUJobRules)
#define JK_MEL_CHECK(job) JK_DEFINE_CHECK(job, JkMelWeightMatrixRecord, ::jk::checks::job##Rules)
JK_MEL_JOBS(JK_MEL_CHECK)
#undef JK_MEL_CHECK
#endif
