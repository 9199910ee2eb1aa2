// Host internals shared by the services, the pool and the run loop.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jkhost/host.h"
#include "jobkernels/records/record_policy.h"

namespace jkhost {

// Which fields of a job's record are per-worker scratch (see the record headers).
using jk::FindRecordPolicy;
using jk::RecordPolicy;

// Bookkeeping of PatchBufferRanges for one worker in one run; the entry of
// worker w is handed its slot as the patch data, so that the calls of the
// workers share no cache line.
struct PatchSlot {
  void* expected;  // the record the worker runs
  int64_t indices;
  uint32_t calls;
  bool mismatch;
  void Record(const void* record, int32_t count) {
    ++calls;
    indices += count;
    if (record != expected) mismatch = true;
  }
};

// Hands out work indices [0, count) in batches. Each worker owns a
// contiguous slice and takes batches from its front; a worker whose slice is
// used up steals from the others. Owner and thieves reserve batches with an
// atomic compare-and-swap on the slice cursor, so every index goes to
// exactly one batch. A word of bits (runs of at most 64 workers) tells which
// slices may still hold indices: a worker whose own slice is used up looks
// at that one line instead of every other worker's slice, and a slice's bit
// is cleared once a hand-out has found it used up.
//
// A slice's bounds follow from the count and the owners, which the caller
// sets on one line of settings; its cursor holds the run (the low 32 bits of
// the epoch) with the indices taken so far, and a cursor of an older run
// counts as nothing taken. So the caller writes no slice before a run: a
// worker's own cursor stays in its cache from run to run, and thieves may
// take from a slice before its owner arrives. Each worker sets up its own
// line of figures as it enters (Enter), and a worker that takes no part in a
// run leaves its line from an earlier one, which the figures pass over (its
// epoch is old).
class alignas(64) WorkDistributor {
 public:
  WorkDistributor(int32_t count, int workers, const RunOptions& options) { Reset(count, workers, options); }
  // Starts a new hand-out, reusing the storage of the last one. The indices
  // are split into the slices of workers [ownersBegin, ownersEnd) (every
  // worker by default); the other workers' slices are never read, and those
  // workers take indices only by stealing. The batch size is that of
  // `workers` workers either way.
  void Reset(int32_t count, int workers, const RunOptions& options, int ownersBegin = 0, int ownersEnd = -1);
  // Worker w enters the run with `record`: its figures start from zero.
  // Returns the worker's patch data.
  PatchSlot* Enter(int w, void* record);
  bool Steal(int32_t jobIndex, int32_t* begin, int32_t* end);
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  // Whether a hand-out has found every slice used up, or every slice's last
  // batch has been taken, or the run is cancelled: then no index is left to
  // hand out.
  bool drained() const {
    return (useBits_ && left_.load(std::memory_order_relaxed) == 0) || drained_.load(std::memory_order_relaxed);
  }
  // Adds the run's figures to stats (batchesPerWorker has `workers` entries).
  void CollectStats(RunStats& stats) const;
  int workers() const { return workers_; }

 private:
  struct alignas(64) Slice {
    std::atomic<uint64_t> cursor{0};  // run tag << 32 | indices taken
  };
  // Written only by its worker while a run lasts.
  struct alignas(64) WorkerState {
    uint64_t epoch = 0;  // the run the line was set up for
    uint64_t random = 0;
    uint32_t handOuts = 0;
    uint32_t stealCalls = 0;
    uint32_t batches = 0;
    uint32_t emptyBatches = 0;
    PatchSlot patch{nullptr, 0, 0, false};
  };
  static_assert(sizeof(WorkerState) == 64);
  int64_t NextBatchSize(WorkerState& w);
  // Whether worker w's slice was given indices (only those slices are
  // read; the others have no bounds).
  bool Owns(int w) const { return w >= ownersBegin_ && w < ownersEnd_; }
  // The bounds [first, last) of owner w's slice.
  void Bounds(int w, int64_t* first, int64_t* last) const {
    const int64_t owners = ownersEnd_ - ownersBegin_, o = w - ownersBegin_;
    *first = count_ * o / owners;
    *last = count_ * (o + 1) / owners;
  }
  // The run's tag in a cursor, and the indices a cursor says are taken.
  uint64_t Tag() const { return static_cast<uint64_t>(static_cast<uint32_t>(epoch_)) << 32; }
  int64_t Taken(uint64_t cursor) const {
    return (cursor & ~uint64_t{0xFFFFFFFF}) == Tag() ? static_cast<int64_t>(cursor & 0xFFFFFFFF) : 0;
  }
  // Takes the next batch of at most `size` indices from slice s; false when
  // the slice is used up.
  bool TakeFrom(int s, int64_t size, int32_t* begin, int32_t* end);
  void MarkUsedUp(int s) {
    const uint64_t bit = uint64_t{1} << s;
    if (useBits_ && (left_.load(std::memory_order_relaxed) & bit) != 0)
      left_.fetch_and(~bit, std::memory_order_relaxed);
  }
  // Every worker that finds nothing left comes here: only the first writes
  // the flag's line, the others leave it shared.
  void MarkDrained() {
    if (!drained_.load(std::memory_order_relaxed)) drained_.store(true, std::memory_order_relaxed);
  }

  // Set by the caller before a run and only read while it runs: one line,
  // written only where a setting changes, so that runs of the same shape
  // leave it shared in every worker's cache.
  int64_t count_ = 0;
  std::unique_ptr<Slice[]> slices_;
  std::unique_ptr<WorkerState[]> state_;
  int workers_ = 0;
  int32_t batchSize_ = 1;
  int ownersBegin_ = 0, ownersEnd_ = 0;  // the workers whose slices hold the indices
  uint32_t seed_ = 1;
  int emptyBatchEvery_ = 0;
  bool randomBatches_ = false;
  bool useBits_ = false;  // at most 64 workers: left_ tells which slices may hold indices
  int capacity_ = 0;      // the caller's alone
  // Written at most once or twice a run, read by every hand-out: on a line
  // of their own, away from the settings above. With left_ in use, no run
  // that ends without error writes either of them.
  alignas(64) std::atomic<bool> cancelled_{false};
  std::atomic<bool> drained_{false};
  // The run (written by the caller once a run) and bit s: slice s may still
  // hold indices (written about once per slice and run), apart from the
  // flags that every hand-out reads.
  alignas(64) uint64_t epoch_ = 0;
  std::atomic<uint64_t> left_{0};
};

// One run of one job: the first error raised by any worker, and the first
// breach of the calling contract. A breach is reported in preference to an
// error: a kernel error raised on the way (the breach may be how the error
// path went wrong) must not hide it.
class RunContext {
 public:
  explicit RunContext(WorkDistributor* distributor) : distributor_(distributor) {}
  // Forgets what the last run recorded.
  void Reset(WorkDistributor* distributor);
  void Fail(const std::string& typeName, const std::string& message);
  void Violate(const std::string& what);
  bool failed() const { return failed_; }
  const std::string& typeName() const { return typeName_; }
  const std::string& message() const { return message_; }
  bool violated() const { return violated_; }
  const std::string& violation() const { return violation_; }
  // Throws ContractViolation, else KernelError, for what the run recorded.
  void ThrowIfFailed(const char* jobName) const;

 private:
  WorkDistributor* distributor_;
  std::mutex mutex_;
  bool failed_ = false;
  std::string typeName_;
  std::string message_;
  bool violated_ = false;
  std::string violation_;
};

// Per-thread state of a worker while it is inside an entry.
struct WorkerContext {
  RunContext* run = nullptr;
  sigjmp_buf jump;
};

JkFrameChainCallback FrameChainCallback();
void FreeScratch(void* pointer);
// Calls one entry on this thread; an error raised inside lands in run.
void CallEntry(JkJobEntryFn entry, void* record, void* patchData, void* ranges, int32_t jobIndex, RunContext* run);

}  // namespace jkhost
