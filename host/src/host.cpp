#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "host_internal.h"

namespace jkhost {

// ---- thread pool -----------------------------------------------------------

// A fixed set of worker threads, grown on demand. Run gives task index 0 to
// the calling thread and index i to pool thread i (1 <= i < count) through
// that thread's own slot, and returns when all have finished. Between runs a
// thread spins for a short while before it blocks, so that runs in quick
// succession (short jobs, one after another) do not pay a sleep and a
// wake-up per thread.
class ThreadPool {
 public:
  ~ThreadPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Run(int count, const std::function<void(int)>& task) {
    // One worker is the calling thread: no pool thread is woken (a wake-up
    // of the sleeping threads would find nothing to do and take their cores'
    // time, and the lock, from this run).
    if (count <= 1) {
      task(0);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<int>(threads_.size()) < count - 1) {
        const int index = static_cast<int>(threads_.size()) + 1;
        slots_.push_back(std::make_unique<Slot>());
        Slot* slot = slots_.back().get();
        threads_.emplace_back([this, index, slot] { Loop(index, *slot); });
      }
      remaining_.store(count - 1, std::memory_order_relaxed);
      ++ticket_;
      for (int i = 1; i < count; ++i) {
        Slot& slot = *slots_[i - 1];
        slot.task = &task;
        slot.ticket.store(ticket_, std::memory_order_release);
      }
      if (sleepers_ > 0) wake_.notify_all();
    }
    task(0);
    for (int spin = 0; remaining_.load(std::memory_order_acquire) != 0; ++spin) {
      if (spin < kSpins) {
        Relax(spin);
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return remaining_.load(std::memory_order_acquire) == 0; });
    }
  }

 private:
  // One pool thread's assignment: the task is valid once the ticket changes,
  // and is not rewritten before the thread has finished it.
  struct Slot {
    std::atomic<uint64_t> ticket{0};
    const std::function<void(int)>* task = nullptr;
  };

  // A few pause instructions, then yields: a spinning thread gives way to a
  // thread with work when the machine has fewer free cores than threads.
  static constexpr int kSpins = 400;
  static void Relax(int spin) {
    if (spin < 100) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }

  void Loop(int index, Slot& slot) {
    uint64_t seen = 0;
    for (;;) {
      uint64_t now = slot.ticket.load(std::memory_order_acquire);
      for (int spin = 0; now == seen && spin < kSpins && !stop_.load(std::memory_order_relaxed); ++spin) {
        Relax(spin);
        now = slot.ticket.load(std::memory_order_acquire);
      }
      if (now == seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleepers_;
        wake_.wait(lock, [&] { return stop_.load() || slot.ticket.load(std::memory_order_acquire) != seen; });
        --sleepers_;
        now = slot.ticket.load(std::memory_order_acquire);
      }
      if (stop_.load()) return;
      seen = now;
      (*slot.task)(index);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint64_t ticket_ = 0;  // guarded by mutex_
  int sleepers_ = 0;     // guarded by mutex_
  std::atomic<int> remaining_{0};
  std::atomic<bool> stop_{false};
};

// ---- work distribution ----------------------------------------------------

WorkDistributor::WorkDistributor(int32_t count, int workers, const RunOptions& options)
    : workers_(workers),
      randomBatches_(options.randomBatches),
      emptyBatchEvery_(options.emptyBatchEvery),
      slices_(workers),
      state_(workers) {
  int64_t n = std::max<int32_t>(count, 0);
  batchSize_ = options.batchSize > 0 ? options.batchSize
                                     : static_cast<int32_t>(std::max<int64_t>(1, (n + workers * 8 - 1) / (workers * 8)));
  for (int w = 0; w < workers; ++w) {
    slices_[w].next.store(n * w / workers, std::memory_order_relaxed);
    slices_[w].end = n * (w + 1) / workers;
    state_[w].random = (static_cast<uint64_t>(options.seed) << 32) ^ (0x9E3779B97F4A7C15ull * (w + 1));
  }
}

int64_t WorkDistributor::NextBatchSize(WorkerState& w) {
  if (!randomBatches_) return batchSize_;
  // xorshift64*
  w.random ^= w.random >> 12;
  w.random ^= w.random << 25;
  w.random ^= w.random >> 27;
  uint64_t r = w.random * 2685821657736338717ull;
  return 1 + static_cast<int64_t>((r >> 33) % (2 * static_cast<uint64_t>(batchSize_)));
}

bool WorkDistributor::Steal(int32_t jobIndex, int32_t* begin, int32_t* end) {
  if (jobIndex < 0 || jobIndex >= workers_) return false;
  WorkerState& w = state_[jobIndex];
  ++w.stealCalls;
  if (cancelled_.load(std::memory_order_relaxed)) return false;
  ++w.handOuts;
  if (emptyBatchEvery_ > 0 && w.handOuts % emptyBatchEvery_ == 0) {
    Slice& own = slices_[jobIndex];
    int64_t at = std::min(own.next.load(std::memory_order_relaxed), own.end);
    *begin = *end = static_cast<int32_t>(at);
    ++w.batches;
    ++w.emptyBatches;
    return true;
  }
  int64_t size = NextBatchSize(w);
  for (int k = 0; k < workers_; ++k) {
    Slice& s = slices_[(jobIndex + k) % workers_];
    if (s.next.load(std::memory_order_relaxed) >= s.end) continue;
    int64_t first = s.next.fetch_add(size, std::memory_order_relaxed);
    if (first < s.end) {
      *begin = static_cast<int32_t>(first);
      *end = static_cast<int32_t>(std::min(first + size, s.end));
      ++w.batches;
      return true;
    }
  }
  return false;
}

void WorkDistributor::CollectStats(RunStats& stats) const {
  stats.batchesPerWorker.assign(workers_, 0);
  for (int w = 0; w < workers_; ++w) {
    stats.stealCalls += state_[w].stealCalls;
    stats.batches += state_[w].batches;
    stats.emptyBatches += state_[w].emptyBatches;
    stats.batchesPerWorker[w] = state_[w].batches;
  }
}

void PatchLog::Record(void* record, int32_t begin, int32_t count) {
  calls_.fetch_add(1, std::memory_order_relaxed);
  indices_.fetch_add(count, std::memory_order_relaxed);
  if (std::find(expected_.begin(), expected_.end(), record) == expected_.end())
    mismatch_.store(true, std::memory_order_relaxed);
}

void PatchLog::CollectStats(RunStats& stats) const {
  stats.patchCalls = calls_.load();
  stats.patchedIndices = indices_.load();
  stats.patchMatchedRecord = !mismatch_.load();
}

void RunContext::Fail(const std::string& typeName, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (distributor_) distributor_->Cancel();
  if (failed_) return;
  failed_ = true;
  typeName_ = typeName;
  message_ = message;
}

// ---- per-worker record copies -----------------------------------------------

struct Host::WorkerRecords {
  size_t size = 0;
  std::vector<std::unique_ptr<max_align_t[]>> copies;
  std::vector<bool> used;

  unsigned char* Copy(int worker) { return reinterpret_cast<unsigned char*>(copies[worker].get()); }
};

static void* LoadPointer(const unsigned char* record, size_t offset) {
  void* p;
  std::memcpy(&p, record + offset, sizeof p);
  return p;
}

static void StorePointer(unsigned char* record, size_t offset, void* p) { std::memcpy(record + offset, &p, sizeof p); }

// Hands the scratch that the module allocated (label 2) back through the
// module's FreeBuffersJob, two pointers per call; null pointers are dropped.
// A module that lacks the job has it freed through the service directly.
static void ReleaseScratch(const Module& module, const std::vector<void*>& pointers) {
  std::vector<void*> live;
  for (void* p : pointers)
    if (p) live.push_back(p);
  const JkJobEntryFn entry = module.Entry(JobId::FreeBuffersJob);
  for (size_t i = 0; i < live.size(); i += 2) {
    void* second = i + 1 < live.size() ? live[i + 1] : nullptr;
    if (!entry) {
      FreeScratch(live[i]);
      FreeScratch(second);
      continue;
    }
    JkFreeBuffersRecord r{live[i], second, 2};
    RunContext run(nullptr);
    CallEntry(entry, &r, nullptr, nullptr, 0, &run);
  }
}

static std::vector<void*> ScratchOf(const unsigned char* record, const RecordPolicy& policy) {
  std::vector<void*> pointers;
  for (size_t offset : policy.scratchOffsets) pointers.push_back(LoadPointer(record, offset));
  return pointers;
}

// ---- host -------------------------------------------------------------------

Host::Host(int workers, Module* module)
    : module_(module ? module : &Module::Shared()),
      workers_(workers > 0 ? workers : std::max(1u, std::thread::hardware_concurrency())),
      pool_(std::make_unique<ThreadPool>()),
      records_(JK_JOB_COUNT) {}

Host::~Host() { ReleaseWorkerRecords(); }

void Host::ReleaseWorkerRecords() {
  std::lock_guard<std::mutex> lock(runMutex_);
  for (int j = 0; j < JK_JOB_COUNT; ++j) {
    if (!records_[j]) continue;
    const RecordPolicy* policy = FindRecordPolicy(static_cast<JobId>(j));
    WorkerRecords& wr = *records_[j];
    for (size_t w = 0; w < wr.copies.size(); ++w) {
      if (!wr.used[w] || !policy) continue;
      ReleaseScratch(*module_, ScratchOf(wr.Copy(w), *policy));
    }
    records_[j].reset();
  }
}

void Host::Run(JobId job, void* record, size_t recordSize, int32_t count, const RunOptions& options) {
  std::lock_guard<std::mutex> lock(runMutex_);
  JkJobEntryFn entry = module_->Entry(job);
  if (!entry) throw std::runtime_error(std::string("job ") + jk::Info(job).name + " is not built in this module");
  if (count < 0) throw std::invalid_argument("negative work count");
  // An explicit worker count is honoured as given (tests run workers with no
  // batch on purpose); by default no more workers wake than there are indices.
  const int workers = options.workers > 0 ? options.workers : std::max(1, std::min(workers_, count));

  WorkDistributor distributor(count, workers, options);
  PatchLog patch(workers);
  RunContext run(&distributor);

  std::vector<void*> records(workers, record);
  if (const RecordPolicy* policy = FindRecordPolicy(job)) {
    auto& slot = records_[static_cast<int>(job)];
    if (!slot || slot->size != recordSize) {
      if (slot) {
        // A different record size means a different layout: nothing to keep.
        for (size_t w = 0; w < slot->copies.size(); ++w)
          if (slot->used[w]) ReleaseScratch(*module_, ScratchOf(slot->Copy(w), *policy));
      }
      slot = std::make_unique<WorkerRecords>();
      slot->size = recordSize;
    }
    WorkerRecords& wr = *slot;
    const size_t words = (recordSize + sizeof(max_align_t) - 1) / sizeof(max_align_t);
    while (static_cast<int>(wr.copies.size()) < workers) {
      wr.copies.push_back(std::make_unique<max_align_t[]>(words));
      wr.used.push_back(false);
    }
    const auto* fresh = static_cast<const unsigned char*>(record);
    for (int w = 0; w < workers; ++w) {
      unsigned char* copy = wr.Copy(w);
      std::vector<void*> scratch(policy->scratchOffsets.size(), nullptr);
      std::vector<void*> kept(policy->keptOffsets.size(), nullptr);
      if (wr.used[w]) {
        bool keyChanged = false;
        for (auto [offset, size] : policy->keyRanges)
          keyChanged |= std::memcmp(copy + offset, fresh + offset, size) != 0;
        for (size_t i = 0; i < scratch.size(); ++i) scratch[i] = LoadPointer(copy, policy->scratchOffsets[i]);
        if (keyChanged) {
          ReleaseScratch(*module_, scratch);
          scratch.assign(scratch.size(), nullptr);
        }
        if (!keyChanged)
          for (size_t i = 0; i < kept.size(); ++i) kept[i] = LoadPointer(copy, policy->keptOffsets[i]);
      }
      std::memcpy(copy, fresh, recordSize);
      for (size_t i = 0; i < scratch.size(); ++i) StorePointer(copy, policy->scratchOffsets[i], scratch[i]);
      for (size_t i = 0; i < kept.size(); ++i) StorePointer(copy, policy->keptOffsets[i], kept[i]);
      wr.used[w] = true;
      records[w] = copy;
    }
  }
  for (int w = 0; w < workers; ++w) patch.Expect(w, records[w]);

  pool_->Run(workers, [&](int w) { CallEntry(entry, records[w], &patch, &distributor, w, &run); });

  stats_ = RunStats{};
  distributor.CollectStats(stats_);
  patch.CollectStats(stats_);
  if (run.failed()) throw KernelError(run.typeName(), run.message());
}

void Host::ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  if (grain < 1) grain = 1;
  const int64_t ranges = std::min<int64_t>(workers_, (count + grain - 1) / grain);
  if (ranges <= 1) {
    body(0, count);
    return;
  }
  std::lock_guard<std::mutex> lock(runMutex_);
  pool_->Run(static_cast<int>(ranges), [&](int w) {
    const int64_t begin = count * w / ranges, end = count * (w + 1) / ranges;
    if (begin < end) body(begin, end);
  });
}

void Host::RunOnce(JobId job, void* record) {
  std::lock_guard<std::mutex> lock(runMutex_);
  JkJobEntryFn entry = module_->Entry(job);
  if (!entry) throw std::runtime_error(std::string("job ") + jk::Info(job).name + " is not built in this module");
  RunContext run(nullptr);
  CallEntry(entry, record, nullptr, nullptr, 0, &run);
  if (run.failed()) throw KernelError(run.typeName(), run.message());
}

}  // namespace jkhost
