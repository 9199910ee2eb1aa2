// Record checks of the checking build (configured with JK_CHECKED): before a
// batch runs, the job's record is held to the rules its producer must keep,
// and a record that breaks one raises "System.ArgumentException" with the
// message "<job>: <rule>" through the module_abort slot, like any other
// kernel error. The release module compiles none of this (the checks.cpp
// files stay out of its sources): it is the same file as without the checks.
//
// Every job has one check, jk::checks::<job>, defined beside its family
// (the family's checks.cpp) from the rules of its record. A check sees the
// record and the batch [begin, end) about to run; it reads only, and it runs
// only for a batch that holds work, so a record scheduled with no work (an
// empty tensor) is never held to rules about its work. A single-shot body is
// checked once per entry call, as the batch [0, 1).
//
// What the module answers itself is not a rule here: a length below 1 that
// its record header makes a no-op, a null destination that the guarded
// copies raise, a convolution or product with no depth, an unknown mode that
// writes nothing, an unknown box encoding that the kernel raises.
#pragma once

#include "jobkernels/jobkernels.h"

namespace jk::checks {

using Check = void (*)(const void* jobRecord, int32_t begin, int32_t end);

#define JK_DECLARE_CHECK(number, id, set, name, built) void name(const void* jobRecord, int32_t begin, int32_t end);
JK_JOB_REGISTRY(JK_DECLARE_CHECK)
#undef JK_DECLARE_CHECK

// Raises the broken rule of a job; never returns.
[[noreturn]] void Broken(const char* job, const char* rule);

template <Check Rules, void (*Batch)(void*, int32_t, int32_t)>
void CheckedBatch(void* jobRecord, int32_t begin, int32_t end) {
  if (begin < end) Rules(jobRecord, begin, end);
  Batch(jobRecord, begin, end);
}

template <Check Rules, void (*Body)(void*)>
void CheckedBody(void* jobRecord) {
  Rules(jobRecord, 0, 1);
  Body(jobRecord);
}

// 64-bit arithmetic for the rules, so that a rule about 32-bit overflow is
// not itself computed with it.
inline int64_t Wide(int32_t v) { return v; }
constexpr int64_t kOffsetLimit = int64_t{1} << 31;  // element offsets are signed 32-bit

// The rows of an [outer, length, innerLength] view (the reductions, the
// cumulative sums, softmax): the last element that work index end - 1 reads
// lies below 2^31. Lengths below 1 make every batch a no-op and read nothing.
inline bool ViewFits(int32_t length, int32_t innerLength, int32_t end) {
  if (length < 1 || innerLength < 1) return true;
  const int64_t last = Wide(end) - 1;
  const int64_t q = last / innerLength, r = last % innerLength;
  return (q * length + length - 1) * innerLength + r < kOffsetLimit;
}

}  // namespace jk::checks

// Inside a check: raises `rule` (a string) for `job` unless `condition` holds.
#define JK_RULE(job, condition, rule) \
  do {                                \
    if (!(condition)) ::jk::checks::Broken(job, rule); \
  } while (0)

// Defines the check of `job` as the rules of its record type:
// void Rules(const Record&, int32_t begin, int32_t end, const char* job).
#define JK_DEFINE_CHECK(job, Record, Rules)                                  \
  void ::jk::checks::job(const void* jobRecord, int32_t begin, int32_t end) { \
    Rules(*static_cast<const Record*>(jobRecord), begin, end, #job);         \
  }
