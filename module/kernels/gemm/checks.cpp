// The checking build's rules of the MatMul record.
#if defined(JK_CHECKED)
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

// The walk of one operand for output batch `batch` (see the record) ends
// within its eight entries and divides by no 0.
bool WalkEnds(const int32_t* divisors, int32_t batch) {
  int64_t rem = batch;
  for (int d = 0; d < 8; ++d) {
    if (divisors[d] == 0) return false;
    rem /= divisors[d];
    if (rem <= 0) return true;
  }
  return false;
}

// A record with no row or no column makes every index a no-op, and one with
// no depth writes the empty product; the blocking and the walks matter for
// every other.
void MatMulRules(const JkMatMulRecord& r, int32_t begin, int32_t end, const char* job) {
  if (r.m <= 0 || r.n <= 0) return;
  JK_RULE(job, r.blockM >= 1 && r.blockK >= 1, "blockM and blockK are at least 1");
  JK_RULE(job, r.blockN >= 8 && r.blockN % 8 == 0, "blockN is a positive multiple of 8");
  JK_RULE(job, r.blocksPerBatch == JkMatMulBlocksPerBatch(r.m, r.n, r.blockM, r.blockN),
          "blocksPerBatch is ceil(n / blockN) when n > m, else ceil(m / blockM)");
  // Every output batch of the work range: batch 0 does not walk.
  for (int32_t batch = begin / r.blocksPerBatch; batch <= (end - 1) / r.blocksPerBatch; ++batch) {
    if (batch == 0) continue;
    JK_RULE(job, WalkEnds(r.aBatchDivisors, batch) && WalkEnds(r.bBatchDivisors, batch),
            "the batch walks end within eight entries and divide by no 0");
  }
}

}  // namespace
}  // namespace jk::checks

JK_DEFINE_CHECK(MatMulJob, JkMatMulRecord, ::jk::checks::MatMulRules)
#endif
