// The engine side of jobkernels: loads the module, answers its resolver,
// provides the engine services on a pool of worker threads and runs jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobkernels/jobkernels.h"
#include "jkhost/errors.h"

namespace jkhost {

using jk::JobId;

// The loaded module. Loading resolves the exports; Initialize runs
// module.initialize with the host's resolver and then module.setup_extra.
class Module {
 public:
  // The module this host was built or installed with, loaded and initialized
  // once per process from DefaultPath().
  static Module& Shared();
  // Where Shared() loads the module from, the first that applies:
  //   1. the environment variable JOBKERNELS_MODULE, when set and not empty
  //      (taken as it stands: a path that does not load is an error);
  //   2. beside the shared host library, when the host is one;
  //   3. the installed layout seen from the running executable
  //      (<prefix>/bin/.. /lib/libjobkernels.so.<major>);
  //   4. the module of the build tree this host was built in.
  // Candidates 2-4 are taken only when the file exists. An engine that knows
  // its module's path constructs a Module with it instead.
  static std::string DefaultPath();
  // Loads the module at path (dlopen) and initializes it.
  explicit Module(const std::string& path, bool initialize = true);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const { return path_; }
  // Exported symbol by name, or null.
  void* Symbol(const char* name) const;
  // The job's entry, or null when this build of the module does not export it.
  JkJobEntryFn Entry(JobId job) const { return entries_[static_cast<int>(job)]; }
  // Runs module.initialize and module.setup_extra, once: the module wraps its
  // abort slot in setup_extra, and a second wrap would make the wrapper call
  // itself. Throws std::logic_error when called again.
  void Initialize(JkServiceResolver resolver, JkFrameChainCallback frameChain);
  // Whether Initialize has run: only then may entries be called.
  bool ready() const { return ready_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  bool ready_ = false;
  JkJobEntryFn entries_[JK_JOB_COUNT] = {};
};

// The version of this host and of the module it was built with, e.g. "0.9.0".
const char* Version();

// The host's answers to the module: the six services by name, null otherwise.
void* ResolveService(const char* name);
// The frame-chain head of the calling thread.
void** FrameChainHead();

// How one run hands out its work indices.
struct RunOptions {
  int workers = 0;             // worker threads taking part; 0: the host's, at most one per index
  int32_t batchSize = 0;       // indices per batch; 0: chosen from the count and workers
  bool randomBatches = false;  // draw each batch size at random from [1, 2 * batchSize]
  uint32_t seed = 1;           // seed of the random batch sizes
  int emptyBatchEvery = 0;     // tests: every n-th hand-out of a worker is an empty batch; 0 or >= 2
  // Optional: called on the worker that ran indices [begin, end) of
  // instance `instance` (0 for Run; its place in the list for RunInstances)
  // as soon as the entry has finished them: when that worker asks for its
  // next batch (the entry's batch loop asks only once it has finished the
  // last), and for its last batch once the entry returns. Never for an
  // empty batch, nor for the batch an entry raised an error in. The
  // callback may take the range's outputs in hand while they are in cache;
  // it must not throw nor start a run on the same host.
  using RangeDoneFn = void (*)(void* context, size_t instance, int worker, int32_t begin, int32_t end);
  RangeDoneFn rangeDone = nullptr;
  void* rangeContext = nullptr;
};

// What the services saw during the last run.
struct RunStats {
  int64_t stealCalls = 0;
  int64_t batches = 0;         // successful hand-outs, empty ones included
  int64_t emptyBatches = 0;
  int64_t patchCalls = 0;
  int64_t patchedIndices = 0;  // sum of the counts passed to PatchBufferRanges
  bool patchMatchedRecord = true;  // every patch call named the record the worker ran
  std::vector<int64_t> batchesPerWorker;
};

// Per-label accounting of the Malloc and Free services.
struct MemoryStats {
  int64_t liveBytes = 0;
  int64_t liveBlocks = 0;
  int64_t allocations = 0;
  int64_t frees = 0;
  int64_t badFrees = 0;  // unknown pointer or wrong label
};
MemoryStats Memory(int32_t label);
// Tests: the next `count` Malloc calls return null.
void FailNextMallocs(int count);
// Tests: the next `count` worker threads the pools start fail to start, as
// they do when the process is out of threads or address space.
void FailNextThreadStarts(int count);

class ThreadPool;

// One job instance of a run of several: a job, its record and its work
// indices [0, count).
struct JobInstance {
  JobId job;
  void* record;
  size_t recordSize;
  int32_t count;
};

// Raised by Host::RunInstances when instances raised kernel errors: the
// first failed instance's error (by instance order), with the list of every
// instance that failed. Instances not in the list ran to completion.
class InstanceError : public KernelError {
 public:
  InstanceError(size_t instance, std::string typeName, std::string message, std::vector<size_t> failed)
      : KernelError(std::move(typeName), std::move(message)), instance_(instance), failed_(std::move(failed)) {}
  size_t instance() const { return instance_; }
  const std::vector<size_t>& failedInstances() const { return failed_; }

 private:
  size_t instance_;
  std::vector<size_t> failed_;
};

// Runs jobs on a pool of worker threads. One run at a time per host; runs
// from several threads are serialised.
//
// The calling thread takes part in every run as worker 0. Between runs the
// pool's threads wait with pause instructions for 200 microseconds, then
// sleep (they take no core while the host is idle); a run wakes the ones it
// needs, the caller one of them and each woken thread two more. A run that
// leaves a thread out does not restart that thread's 200 microseconds. With the
// default worker count the workers help the caller: once every work index
// is handed out, a worker that has not yet arrived is not waited for and
// does not enter the job (RunStats then counts its entry's StealWorkRange
// call nowhere). An explicit RunOptions::workers runs every one of those
// workers' entries.
class Host {
 public:
  explicit Host(int workers = 0, Module* module = nullptr);  // 0: hardware threads
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int workers() const { return workers_; }
  Module& module() const { return *module_; }
  RunOptions& defaults() { return defaults_; }

  // Runs the job over work indices [0, count). The record is copied per
  // worker for jobs that write into their record, each worker filling its
  // own copy as it enters (one that takes no part copies nothing); for
  // those recordSize must be the size of the job's record. A kernel error
  // is thrown as KernelError once every worker has stopped. Refused
  // (std::invalid_argument or std::logic_error) before anything runs: a
  // module that is not initialized, a job it does not export, a negative
  // count, a record size that is not the job's, run options that would
  // starve the run.
  void Run(JobId job, void* record, size_t recordSize, int32_t count, const RunOptions& options);
  void Run(JobId job, void* record, size_t recordSize, int32_t count) { Run(job, record, recordSize, count, defaults_); }
  template <typename Record>
  void Run(JobId job, Record& record, int32_t count) { Run(job, &record, sizeof(Record), count, defaults_); }
  template <typename Record>
  void Run(JobId job, Record& record, int32_t count, const RunOptions& options) {
    Run(job, &record, sizeof(Record), count, options);
  }
  // Runs a single-shot job once, on the calling thread. A parallel-for job
  // (one that resolves Engine.Jobs::StealWorkRange) is refused with
  // std::invalid_argument: it needs the batch hand-out of Run.
  void RunOnce(JobId job, void* record);

  // Host-side work on the same pool: body(begin, end) over [0, count) in at
  // most workers() contiguous ranges of at least `grain` indices each, the
  // calling thread taking the first and every thread the next range not
  // yet taken. The body must not throw. Serialised
  // with Run like any other run.
  void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body);

  // The figures of the last run, gathered from the workers when first asked
  // for after it (so that a run does not wait on them); ask from the thread
  // that runs, between runs. A run that is refused after it has begun
  // setting up, or fails to start, leaves no figures.
  const RunStats& lastStats() const;
  // The frame-chain head of the calling thread and of every pool thread
  // started so far (index 0 the caller), read on each thread between runs.
  // Every head is null unless an entry left a frame behind.
  std::vector<void*> FrameChainHeads();
  // Releases the retained per-worker record copies and their scratch.
  void ReleaseWorkerRecords();

  // Runs several job instances as one parallel run: their work indices are
  // handed out on the pool together, each worker taking up the instances
  // one after another from its own starting point and stealing within each.
  // Every instance has its own batch hand-out and, for jobs that write into
  // their record, its own per-worker record copies (the n-th instance of a
  // job in the list keeps the n-th set of copies from run to run). An error
  // stops only the instance that raised it; the others run to completion,
  // and once every worker has stopped the run throws InstanceError. With
  // options.workers 0 no more workers wake than there are indices in all.
  void RunInstances(const std::vector<JobInstance>& instances, const RunOptions& options);
  void RunInstances(const std::vector<JobInstance>& instances) { RunInstances(instances, defaults_); }

  // The per-worker record copies of one job (defined in host.cpp).
  struct WorkerRecords;

 private:
  Module* module_;
  int workers_;
  RunOptions defaults_;
  std::unique_ptr<ThreadPool> pool_;
  std::vector<std::unique_ptr<WorkerRecords>> records_;  // per job
  // RunInstances: copies of the second and later instances of a job, per job.
  std::vector<std::vector<std::unique_ptr<WorkerRecords>>> instanceRecords_;
  enum class StatsFrom { Nothing, Run, Instances };  // what lastStats still has to gather
  mutable StatsFrom statsFrom_ = StatsFrom::Nothing;
  mutable RunStats stats_;
  size_t statsInstances_ = 0;
  int statsWorkers_ = 0;
  struct RunState;
  std::unique_ptr<RunState> runState_;  // Run's bookkeeping, reused
  // RunInstances' bookkeeping per instance, reused and grown on demand.
  struct InstanceState;
  std::vector<std::unique_ptr<InstanceState>> instanceStates_;
  std::vector<size_t> instanceOrdinal_;  // per job: its instances seen so far in this run
  std::mutex runMutex_;
};

}  // namespace jkhost
