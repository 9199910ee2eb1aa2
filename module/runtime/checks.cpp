// The checking build's raising of a broken rule, and the rules of the buffer
// utility jobs.
#if defined(JK_CHECKED)
#include "runtime/preconditions.h"

#include "runtime/entry.h"

namespace jk::checks {

namespace {

char* Append(char* at, const char* end, const char* text) {
  while (*text && at < end) *at++ = *text++;
  return at;
}

}  // namespace

// The message is "<job>: <rule>", cut to the buffer. It lives on this
// thread's stack until the engine's abort service, which does not return,
// has taken it.
void Broken(const char* job, const char* rule) {
  char message[256];
  char* const end = message + sizeof message - 1;
  char* at = Append(message, end, job);
  at = Append(at, end, ": ");
  at = Append(at, end, rule);
  *at = '\0';
  ::jk::rt::RaiseError("System.ArgumentException", message);
}

namespace {

// FreeBuffersJob releases what it is given; that the engine runs it once per
// record is beyond what a record shows.
void FreeBuffersRules(const JkFreeBuffersRecord&, int32_t, int32_t, const char*) {}

// The byte size is formed in 32 bits.
void ReplicateBlockRules(const JkReplicateBlockRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, Wide(r.blockLength) * 4 < kOffsetLimit && Wide(r.blockLength) * 4 >= -kOffsetLimit,
          "blockLength * 4 fits in 32 bits");
}

}  // namespace
}  // namespace jk::checks

JK_DEFINE_CHECK(FreeBuffersJob, JkFreeBuffersRecord, ::jk::checks::FreeBuffersRules)
JK_DEFINE_CHECK(ReplicateBlockJob, JkReplicateBlockRecord, ::jk::checks::ReplicateBlockRules)
#endif
