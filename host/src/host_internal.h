// Host internals shared by the services, the pool and the run loop.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <initializer_list>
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
// sets on the lines of settings; its cursor holds the run (the low 32 bits
// of the epoch) with the indices taken so far, and a cursor of an older run
// counts as nothing taken. So the caller writes no slice before a run: a
// worker's own cursor stays in its cache from run to run, and thieves may
// take from a slice before its owner arrives. Each worker sets up its own
// line of figures as it enters (Enter), and a worker that takes no part in a
// run leaves its line from an earlier one, which the figures pass over (its
// epoch is old).
//
// The word of bits is tagged with the run the same way when the slices that
// hold indices are at most 32 (the bits of the used-up slices, counted from
// the first owner, under the run's tag; a word of an older run says none is
// used up), so that the caller does not write it before a run either. The
// epoch is then the only thing a run changes, and a worker learns it as it
// enters (from the pool's ticket, for the host's runs): a run of the same
// shape as the last writes no line of the hand-out that the workers hold.
// Several hand-outs set up for one pool run (RunInstances) thus cost the
// caller no cache transfer each.
class alignas(64) WorkDistributor {
 public:
  WorkDistributor(int32_t count, int workers, const RunOptions& options) { Reset(count, workers, options); }
  // Starts a new hand-out, reusing the storage of the last one. The indices
  // are split into the slices of workers [ownersBegin, ownersEnd) (every
  // worker by default); the other workers' slices are never read, and those
  // workers take indices only by stealing. The batch size is that of
  // `workers` workers either way. The run's epoch is `epoch` when not 0
  // (the pool's ticket of the run, which every worker is handed as it
  // starts: larger than that of any earlier hand-out of this distributor),
  // else the next of the distributor's own (chains). A distributor takes
  // its epochs from one of the two sources only.
  void Reset(int32_t count, int workers, const RunOptions& options, int ownersBegin = 0, int ownersEnd = -1,
             uint64_t epoch = 0);
  // The instance number the hand-out reports to RunOptions::rangeDone.
  // Each instance keeps its own hand-out, so this is written once, on the
  // first run of its instance number (0 for every other hand-out).
  void SetInstance(size_t instance) {
    if (instance_ != instance) instance_ = instance;
  }
  // Starts a hand-out of exactly [begin, end) to a single worker (index 0),
  // for a chain's fixed range (RunChains): one batch of the whole range,
  // unless the options ask for a batch size or random batch sizes.
  void ResetRange(int32_t begin, int32_t end, const RunOptions& options);
  // Worker w enters the run of `epoch` (the one Reset was given, or
  // epoch()) with `record`: its figures start from zero. Returns the
  // worker's patch data.
  PatchSlot* Enter(int w, void* record, uint64_t epoch);
  // The epoch of the last Reset (the caller's alone).
  uint64_t epoch() const { return epoch_; }
  bool Steal(int32_t jobIndex, int32_t* begin, int32_t* end) {
    if (rangeDone_) return StealReporting(jobIndex, begin, end);
    return Take(jobIndex, begin, end);
  }
  // Worker w's entry has ended (returned: it finished its last batch; else
  // it raised an error in it, which is not reported done).
  void Leave(int w, bool returned) {
    if (rangeDone_ && returned) ReportDone(w);
  }
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  // Whether a hand-out of the run of `epoch` has found every slice used up,
  // or every slice's last batch has been taken, or the run is cancelled:
  // then no index is left to hand out.
  bool drained(uint64_t epoch) const {
    return (useBits_ && Left(static_cast<uint32_t>(epoch)) == 0) || drained_.load(std::memory_order_relaxed);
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
    int32_t doneBegin = 0, doneEnd = 0;  // the batch not yet reported done (rangeDone)
  };
  static_assert(sizeof(WorkerState) == 64);
  int64_t NextBatchSize(WorkerState& w);
  bool Take(int32_t jobIndex, int32_t* begin, int32_t* end);
  // Steal with RunOptions::rangeDone: the worker's last batch is reported
  // done before the next is handed out.
  bool StealReporting(int32_t jobIndex, int32_t* begin, int32_t* end);
  void ReportDone(int w);
  // Whether worker w's slice was given indices (only those slices are
  // read; the others have no bounds).
  bool Owns(int w) const { return w >= ownersBegin_ && w < ownersEnd_; }
  // The bounds [first, last) of owner w's slice.
  void Bounds(int w, int64_t* first, int64_t* last) const {
    const int64_t owners = ownersEnd_ - ownersBegin_, o = w - ownersBegin_;
    *first = count_ * o / owners;
    *last = count_ * (o + 1) / owners;
  }
  // The indices a cursor says are taken in the run of tag `tag` (the low
  // 32 bits of its epoch).
  static int64_t Taken(uint64_t cursor, uint32_t tag) {
    return (cursor >> 32) == tag ? static_cast<int64_t>(cursor & 0xFFFFFFFF) : 0;
  }
  // The slices that may still hold indices in the run of tag `tag`, bit s
  // for slice s.
  uint64_t Left(uint32_t tag) const {
    const uint64_t word = left_.load(std::memory_order_relaxed);
    if (!tagLeft_) return word;
    const uint64_t used = (word >> 32) == tag ? word & 0xFFFFFFFF : 0;
    return full_ & ~(used << ownersBegin_);
  }
  // Takes the next batch of at most `size` indices from slice s; false when
  // the slice is used up.
  bool TakeFrom(int s, int64_t size, uint32_t tag, int32_t* begin, int32_t* end);
  void MarkUsedUp(int s, uint32_t tag);
  // Every worker that finds nothing left comes here: only the first writes
  // the flag's line, the others leave it shared.
  void MarkDrained() {
    if (!drained_.load(std::memory_order_relaxed)) drained_.store(true, std::memory_order_relaxed);
  }

  // Set by the caller before a run and only read while it runs: written
  // only where a setting changes, so that runs of the same shape leave
  // these lines shared in every worker's cache.
  int64_t count_ = 0;
  std::unique_ptr<Slice[]> slices_;
  std::unique_ptr<WorkerState[]> state_;
  int workers_ = 0;
  int32_t batchSize_ = 1;
  int ownersBegin_ = 0, ownersEnd_ = 0;  // the workers whose slices hold the indices
  uint32_t seed_ = 1;
  int emptyBatchEvery_ = 0;
  bool randomBatches_ = false;
  RunOptions::RangeDoneFn rangeDone_ = nullptr;
  void* rangeContext_ = nullptr;
  size_t instance_ = 0;  // the instance number reported to rangeDone_
  int32_t base_ = 0;     // added to every index handed out (ResetRange)
  bool useBits_ = false;  // at most 64 workers: left_ tells which slices may hold indices
  bool tagLeft_ = false;  // left_ holds the used-up bits under the run's tag (at most 32 owners)
  uint64_t full_ = 0;     // tagLeft_: the slices given indices
  // The caller's alone.
  alignas(64) uint64_t epoch_ = 0;
  int capacity_ = 0;
  // The inputs of the last Reset (workers 0: none yet).
  struct Shape {
    int32_t count = 0;
    int workers = 0, ownersBegin = 0, ownersEnd = 0;
    int32_t batchSize = 0;
    uint32_t seed = 0;
    int emptyBatchEvery = 0;
    bool randomBatches = false;
    RunOptions::RangeDoneFn rangeDone = nullptr;
    void* rangeContext = nullptr;
    bool operator==(const Shape&) const = default;
  };
  Shape last_;
  // Written at most once or twice a run, read by every hand-out: on a line
  // of their own, away from the settings above. With left_ in use, no run
  // that ends without error writes either of them.
  alignas(64) std::atomic<bool> cancelled_{false};
  std::atomic<bool> drained_{false};
  // Bit s: slice s may still hold indices (tagLeft_: the tag and the
  // used-up bits; written about once per slice and run), apart from the
  // flags that every hand-out reads.
  alignas(64) std::atomic<uint64_t> left_{0};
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

// ---- chains of jobs over fixed ranges -----------------------------------------

// Pieces of work run on the pool as one run, each piece a chain of job
// entries that one worker calls one after another, every entry over exactly
// the index range the piece names: what one job of the chain writes is in
// that worker's caches for the next, and the whole chain costs one wake-up
// of the pool instead of one per job.
//
// RunChains(host, jobs, pieces, body) hands pieces [0, pieces) out in
// order, each worker taking the next piece not yet taken, on at most
// ChainWorkers(host) workers; body(calls, piece) runs on the worker that took
// the piece and calls the entries through `calls`. The body must not throw;
// it returns as soon as a Call returns false (an error was raised in this
// chain or another one; no piece starts after it). Once every worker has
// stopped, the error of the lowest failed piece is thrown as KernelError,
// or a breach of the entry contract as ContractViolation.
//
// Every job a body calls is named in `jobs`, checked before anything runs
// as Host::Run checks it (the module initialized, the job exported and a
// parallel-for job). Records are the body's: a job that writes into its
// record (the mean reductions) is handed a record of the calling worker's
// own. Jobs that keep scratch in their record are refused.
class ChainCalls {
 public:
  // Calls the job's entry on this thread over work indices [begin, end),
  // handed out as the host's default run options say (one batch of the
  // whole range, or random batch sizes from their seed), from that range
  // only. Returns false when the chain must stop.
  bool Call(JobId job, void* record, int32_t begin, int32_t end);

 private:
  friend void RunChains(Host&, std::initializer_list<JobId>, int64_t,
                        const std::function<void(ChainCalls&, int64_t)>&);
  struct Shared;
  struct ThreadState;
  ChainCalls(Shared* shared, ThreadState* state) : shared_(shared), state_(state) {}
  Shared* shared_;
  ThreadState* state_;
  int64_t piece_ = 0;
  uint32_t calls_ = 0;  // calls in this piece, for the seeds of random batches
};

// The workers a chain run may use: the host's default worker count when
// set (at most its workers), else its workers.
int ChainWorkers(Host& host);
void RunChains(Host& host, std::initializer_list<JobId> jobs, int64_t pieces,
               const std::function<void(ChainCalls&, int64_t)>& body);

JkFrameChainCallback FrameChainCallback();
void FreeScratch(void* pointer);
// Calls one entry on this thread; an error raised inside lands in run.
// Returns false when the entry raised an error.
bool CallEntry(JkJobEntryFn entry, void* record, void* patchData, void* ranges, int32_t jobIndex, RunContext* run);

}  // namespace jkhost
