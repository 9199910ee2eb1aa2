#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "host_internal.h"

namespace jkhost {

namespace {
std::atomic<int> g_failThreadStarts{0};

bool ConsumeThreadStartFailure() {
  int n = g_failThreadStarts.load();
  while (n > 0 && !g_failThreadStarts.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}
}  // namespace

void FailNextThreadStarts(int count) { g_failThreadStarts.store(count); }

// ---- thread pool -----------------------------------------------------------

namespace {

// The futex calls on a 32-bit atomic word. The bitset selects which waiters
// a wake reaches: pool thread i waits with bit (i - 1) % 32, so a run wakes
// only the threads it hands a task to (and, past 32 threads, the few that
// share their bits, which find nothing and sleep again).
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* FutexAddress(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, uint32_t bits) {
  // Returns at once when the word no longer holds `expected` (EAGAIN), on a
  // wake and on a signal; every caller rechecks its condition.
  syscall(SYS_futex, FutexAddress(word), FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, nullptr, bits);
}

void FutexWake(std::atomic<uint32_t>& word, int count, uint32_t bits) {
  syscall(SYS_futex, FutexAddress(word), FUTEX_WAKE_BITSET_PRIVATE, count, nullptr, nullptr, bits);
}

uint32_t WaitBit(int index) { return 1u << ((index - 1) % 32); }

// The bits of pool threads 1 .. count - 1.
uint32_t WaitBits(int count) {
  if (count - 1 >= 32) return ~0u;
  return count <= 1 ? 0u : static_cast<uint32_t>((uint64_t{1} << (count - 1)) - 1);
}

uint64_t Nanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Waits with pause instructions until done() holds or about `budget`
// nanoseconds have passed; returns whether done() holds. The clock is read
// every 64 pauses only.
template <typename Done>
bool SpinFor(uint64_t budget, Done done) {
  const uint64_t start = Nanoseconds();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      __builtin_ia32_pause();
    }
    if (Nanoseconds() - start >= budget) return done();
  }
}

}  // namespace

// A fixed set of worker threads, grown on demand. Run gives task index 0 to
// the calling thread and index i to pool thread i (1 <= i < count), and
// returns when all have finished; one run at a time (the host serialises
// its runs).
//
// Two kinds of run. In a run of every thread each task index runs (the
// tests' explicit worker counts, the frame-chain read-out). In a run of
// helpers the caller's own task leaves nothing for the others once it
// returns (it takes work from the same hand-out as they do): a thread
// claims its task when it arrives, and the caller, done with its share,
// withdraws every task not claimed yet instead of waiting for threads still
// waking up. A short run after an idle spell then costs the caller its own
// work and the wake-up call, not the time the sleeping threads take to
// get going.
//
// Hand-out: the caller writes the run (the task, its thread count, a new
// ticket) once, on the one line that every waiting thread reads, instead of
// a line per thread: a run posted back to back then costs the caller one
// store, and each thread one read of a line that all of them share. The
// words a thread writes in a run are its own: it claims its task on its
// claim line, which no one else writes unless the caller withdraws the task,
// and it says it has finished on its done line, which only the caller
// reads. No counter is shared by every thread of the run, so their
// finishing does not queue on one line.
//
// When threads sleep, the caller wakes them along a binary tree: the
// caller wakes thread 1 only, and each thread, before it claims its task,
// wakes its own two (2i, 2i + 1), each only if it sleeps, so that the
// wake-ups (each costs the waker a system call and an interrupt to the
// sleeper's core, some microseconds per thread, many more on a virtual
// machine) run side by side instead of one after another in the caller.
// A thread busy waking its two has not claimed its task yet: the caller of
// a short run does not wait for it but withdraws the task. A thread that
// has finished a task waits for its next run with pause instructions
// for kWorkerSpinNs, so that runs in quick succession (the layers of a
// network) pay no sleep and wake-up, and then sleeps on the futex: an idle
// pool takes no core for longer than that. A run that does not include a
// thread does not restart that thread's spell of pauses. The caller,
// having done its own share, waits for the last thread the same way (spin,
// then a futex that a finishing thread bumps only when the caller sleeps).
// No run allocates, and no thread locks anything on the way.
class ThreadPool {
 public:
  ~ThreadPool() {
    stop_.store(true, std::memory_order_seq_cst);
    // Every sleeper wakes, whatever its bit: the word changes first, so that
    // a thread about to sleep finds it changed and does not.
    wakeWord_.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(wakeWord_, INT_MAX, ~0u);
    for (std::thread& t : threads_) t.join();
  }

  int threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
  }

  enum class Kind { EveryThread, Helpers };

  // body(index), or body(index, ticket) where the body takes the run's
  // ticket too (see NextTicket).
  template <typename Body>
  void Run(int count, const Body& body, Kind kind = Kind::EveryThread) {
    RunTask(count,
            Task{[](const void* context, int index, uint64_t ticket) {
                   if constexpr (std::is_invocable_v<const Body&, int, uint64_t>)
                     (*static_cast<const Body*>(context))(index, ticket);
                   else
                     (*static_cast<const Body*>(context))(index);
                 },
                 &body},
            kind);
  }

  // The ticket the next run will have, handed to each of its tasks: every
  // run has a larger one than the runs before it, a run of the caller alone
  // included. The host's hand-outs take it as their epoch, so that the
  // workers learn a run's epoch with the run itself.
  uint64_t NextTicket() const { return ticket_ + 1; }

 private:
  using Call = void (*)(const void* context, int index, uint64_t ticket);
  struct Task {
    Call call;
    const void* context;
  };

  // The run as the caller posts it, read by every waiting thread. seq is
  // twice the run's ticket once the run is written, odd while the caller
  // rewrites the fields (a run whose fields are those of the last leaves
  // them as they are): a thread takes the fields as they stand between two
  // reads of the same even seq. A thread that is part of the run relies on them
  // only once it has claimed its task, and then the run cannot end (nor the
  // next be written) before that thread is done; the others only look at
  // the count.
  struct alignas(64) Post {
    std::atomic<uint64_t> seq{0};
    std::atomic<Call> call{nullptr};
    std::atomic<const void*> context{nullptr};
    std::atomic<int> count{0};         // task indices of the run
    std::atomic<bool> tree{false};     // woken threads wake their two in the tree
    std::atomic<uint32_t> wakeAt{0};   // the sleepers' word once the caller has announced the run
  };
  struct Snapshot {
    uint64_t ticket = 0;
    Task task{nullptr, nullptr};
    int count = 0;
    bool tree = false;
    uint32_t wakeAt = 0;
  };

  // One pool thread's own words. claim holds the ticket of the last run
  // whose task was taken from this thread, shifted left by one, with bit 0
  // set when the caller withdrew it rather than the thread claiming it:
  // whichever of the two moves it to the run's ticket first has the task.
  // done holds the ticket of the last task the thread finished; it is on a
  // line of its own, as only the caller reads it.
  struct alignas(64) Slot {
    std::atomic<uint64_t> claim{0};
    std::atomic<uint32_t> asleep{0};  // the thread is on its way to sleep, or sleeps
    // The slots of threads 2i and 2i + 1, set as they start (before any run
    // that includes them is handed out).
    Slot* children[2] = {nullptr, nullptr};
    alignas(64) std::atomic<uint64_t> done{0};
  };

  // 200 us: long enough that the steps of a network, with the caller's own
  // work between them, find the threads still spinning (a 50 us bound let
  // them fall asleep between the layers of a small model and cost it a
  // wake-up per layer), and short enough that an idle pool gives its cores
  // back within a fifth of a millisecond.
  static constexpr uint64_t kWorkerSpinNs = 200'000;
  static constexpr uint64_t kCallerSpinNs = 50'000;
  static constexpr uint64_t kWithdrawAfterNs = 2'000;

  void RunTask(int count, Task task, Kind kind) {
    const uint64_t ticket = ++ticket_;
    // One worker is the calling thread: no pool thread is woken (a wake-up
    // would find nothing to do and take its core's time from this run).
    if (count <= 1) {
      task.call(task.context, 0, ticket);
      return;
    }
    Grow(count - 1);
    // Only the caller changes the sleepers' word while the pool runs.
    const uint32_t wakeAt = wakeWord_.load(std::memory_order_relaxed) + 1;
    const bool tree = sleepers_.load(std::memory_order_seq_cst) > 0;
    // A run like the last (the same task, thread count and wake-up) only
    // moves the ticket on: one store to the line that the threads poll.
    if (post_.call.load(std::memory_order_relaxed) != task.call ||
        post_.context.load(std::memory_order_relaxed) != task.context ||
        post_.count.load(std::memory_order_relaxed) != count || post_.tree.load(std::memory_order_relaxed) != tree ||
        post_.wakeAt.load(std::memory_order_relaxed) != wakeAt) {
      post_.seq.store(2 * ticket - 1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
      post_.call.store(task.call, std::memory_order_relaxed);
      post_.context.store(task.context, std::memory_order_relaxed);
      post_.count.store(count, std::memory_order_relaxed);
      post_.tree.store(tree, std::memory_order_relaxed);
      post_.wakeAt.store(wakeAt, std::memory_order_relaxed);
    }
    post_.seq.store(2 * ticket, std::memory_order_release);
    int awake = count - 1;
    if (tree)
      for (int i = 1; i < count; ++i) awake -= slots_[i - 1]->asleep.load(std::memory_order_relaxed) != 0;
    awakeAtPost_ = awake;
    pending_ = 1;
    // A thread falls asleep by counting itself in sleepers_, reading the
    // sleepers' word and then rereading the posted run; it sleeps only while
    // the word is unchanged. The caller posts the run, then reads
    // sleepers_ and changes the word. With a full fence on both sides,
    // either the caller sees the sleeper or the sleeper sees the run, and
    // a sleeper that read the word before the change is woken after it: by
    // the caller, or by its parent in the tree, which waits for the change
    // before it looks whether the child sleeps (a child counts itself as
    // asleep before it reads the word). So no wake-up is lost.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (tree) {
      // The caller wakes thread 1 only, the root of the tree: a wake-up
      // costs the waker some microseconds per thread woken (far more on a
      // virtual machine), and each one spent here delays the caller's own
      // share of the run.
      wakeWord_.store(wakeAt, std::memory_order_seq_cst);
      if (slots_[0]->asleep.load(std::memory_order_seq_cst) != 0) FutexWake(wakeWord_, INT_MAX, WaitBit(1));
    } else if (sleepers_.load(std::memory_order_relaxed) > 0) {
      // A thread fell asleep while the run was posted: its parent was
      // told of no tree, so the caller wakes every one of the run.
      wakeWord_.store(wakeAt, std::memory_order_seq_cst);
      FutexWake(wakeWord_, INT_MAX, WaitBits(count));
    }
    // The caller waits for the others even when its own share throws, so
    // that no thread is left running a task whose frame is gone.
    struct Join {
      ThreadPool* pool;
      int count;
      Kind kind;
      ~Join() {
        if (kind == Kind::Helpers) pool->Withdraw(count);
        pool->WaitForAll(count);
      }
    } join{this, count, kind};
    task.call(task.context, 0, ticket);
  }

  // Whether every task of the run is finished or withdrawn; the tasks below
  // pending_ are, and each call moves it past those that have since.
  bool AllDone(int count) {
    while (pending_ < count) {
      const Slot& slot = *slots_[pending_ - 1];
      if (slot.done.load(std::memory_order_acquire) != ticket_ && withdrawn_[pending_ - 1] != ticket_) return false;
      ++pending_;
    }
    return true;
  }

  // Takes back the tasks of the run that no thread has claimed, once the
  // threads that are awake have had a moment to claim theirs (withdrawing
  // costs a cache line per thread).
  // When every thread of the run slept as it was posted, none can claim in
  // that moment: the caller withdraws at once.
  void Withdraw(int count) {
    if (awakeAtPost_ > 0 && SpinFor(kWithdrawAfterNs, [this, count] { return AllDone(count); })) return;
    const uint64_t taken = ticket_ << 1;
    for (int i = pending_; i < count; ++i) {
      Slot& slot = *slots_[i - 1];
      uint64_t seen = slot.claim.load(std::memory_order_relaxed);
      while ((seen >> 1) != ticket_)
        if (slot.claim.compare_exchange_weak(seen, taken | 1, std::memory_order_relaxed)) {
          withdrawn_[i - 1] = ticket_;
          break;
        }
    }
  }

  void WaitForAll(int count) {
    if (SpinFor(kCallerSpinNs, [this, count] { return AllDone(count); })) return;
    for (;;) {
      const uint32_t word = doneWord_.load(std::memory_order_seq_cst);
      callerAsleep_.store(1, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (AllDone(count)) break;
      FutexWait(doneWord_, word, ~0u);
    }
    callerAsleep_.store(0, std::memory_order_relaxed);
  }

  // Starts pool threads until there are `count`. A slot joins the pool only
  // with its thread: when a thread cannot be started the pool keeps the
  // threads it has and this run fails before any task is handed out, so
  // that no later run waits for a thread that does not exist.
  void Grow(int count) {
    if (static_cast<int>(slots_.size()) >= count) return;
    std::lock_guard<std::mutex> lock(mutex_);
    withdrawn_.reserve(static_cast<size_t>(count));
    while (static_cast<int>(threads_.size()) < count) {
      const int index = static_cast<int>(threads_.size()) + 1;
      auto slot = std::make_unique<Slot>();
      Slot* s = slot.get();
      StartThread(index, [this, index, s] { Loop(index, *s); });
      if (index >= 2) slots_[index / 2 - 1]->children[index % 2] = s;
      slots_.push_back(std::move(slot));
      withdrawn_.push_back(0);
    }
  }

  template <typename Body>
  void StartThread(int index, Body body) {
    try {
      if (ConsumeThreadStartFailure()) throw std::system_error(EAGAIN, std::generic_category(), "test failure");
      threads_.emplace_back(std::move(body));
    } catch (const std::system_error& e) {
      throw std::runtime_error("cannot start worker thread " + std::to_string(index) + " (" +
                               std::to_string(threads_.size() + 1) + " workers running): " + e.what());
    }
  }

  // Reads the posted run into `run` when it is one this thread has not
  // looked at yet (its ticket is past `seen`); `seen` moves to it. True
  // when that run includes thread `index`.
  bool Look(int index, uint64_t& seen, Snapshot& run) {
    const uint64_t seq = post_.seq.load(std::memory_order_acquire);
    if ((seq & 1) != 0 || (seq >> 1) == seen) return false;
    run.task.call = post_.call.load(std::memory_order_relaxed);
    run.task.context = post_.context.load(std::memory_order_relaxed);
    run.count = post_.count.load(std::memory_order_relaxed);
    run.tree = post_.tree.load(std::memory_order_relaxed);
    run.wakeAt = post_.wakeAt.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (post_.seq.load(std::memory_order_relaxed) != seq) return false;
    seen = run.ticket = seq >> 1;
    return index < run.count;
  }

  // Waits until a run that includes thread `index` is posted (true, the run
  // in `run`) or the pool stops (false). Runs of fewer threads pass it by
  // without restarting its spell of pauses.
  bool NextRun(Slot& slot, int index, uint32_t bit, uint64_t& seen, Snapshot& run) {
    auto arrived = [&] { return stop_.load(std::memory_order_relaxed) || Look(index, seen, run); };
    if (!SpinFor(kWorkerSpinNs, arrived)) {
      for (;;) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        slot.asleep.store(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint32_t word = wakeWord_.load(std::memory_order_seq_cst);
        const bool ready = arrived();
        if (!ready) FutexWait(wakeWord_, word, bit);
        slot.asleep.store(0, std::memory_order_relaxed);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        if (ready || arrived()) break;
      }
    }
    return !stop_.load(std::memory_order_acquire);
  }

  // Wakes thread `node`'s two in the tree (2 node, 2 node + 1), those of
  // them that sleep (or are on the way to sleep): a system call for a
  // thread that spins would only delay this one's task. A child that starts
  // to fall asleep after the check reads the changed sleepers' word and
  // finds the run.
  void WakeChildren(const Slot& slot, int node, int count) {
    uint32_t bits = 0;
    for (int k = 0; k < 2 && 2 * node + k < count; ++k)
      if (slot.children[k]->asleep.load(std::memory_order_seq_cst) != 0) bits |= WaitBit(2 * node + k);
    if (bits) FutexWake(wakeWord_, INT_MAX, bits);
  }

  // A thread's part in the wake-up tree, done before it claims its task:
  // the caller of a short run, done with its share, then withdraws the task
  // instead of waiting for a thread busy in a wake-up call. A task already
  // taken from it (withdrawn: the run needs no one else) leaves the
  // children asleep, as the caller withdraws theirs too; in a run of every
  // thread nothing is withdrawn and every thread wakes its two.
  void WakeDuty(Slot& slot, int index, const Snapshot& run) {
    if (!run.tree) return;
    auto withdrawn = [&] { return (slot.claim.load(std::memory_order_relaxed) >> 1) >= run.ticket; };
    if (withdrawn()) return;
    while (static_cast<int32_t>(wakeWord_.load(std::memory_order_seq_cst) - run.wakeAt) < 0) {
      if (withdrawn()) return;
      __builtin_ia32_pause();
    }
    WakeChildren(slot, index, run.count);
  }

  void Loop(int index, Slot& slot) {
    const uint32_t bit = WaitBit(index);
    uint64_t seen = 0;
    Snapshot run;
    while (NextRun(slot, index, bit, seen, run)) {
      WakeDuty(slot, index, run);
      // A task the caller has withdrawn is left alone: its run may be over.
      // A thread held up long enough may find the claim of a later run
      // (each withdrew its task): that too means its run is over.
      uint64_t claim = slot.claim.load(std::memory_order_relaxed);
      if ((claim >> 1) >= run.ticket ||
          !slot.claim.compare_exchange_strong(claim, run.ticket << 1, std::memory_order_acquire))
        continue;
      run.task.call(run.task.context, index, run.ticket);
      // Past this store the caller may return: nothing of the run is
      // touched any more, only the pool's own words.
      slot.done.store(run.ticket, std::memory_order_release);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (callerAsleep_.load(std::memory_order_relaxed) != 0) {
        doneWord_.fetch_add(1, std::memory_order_seq_cst);
        FutexWake(doneWord_, 1, ~0u);
      }
    }
  }

  // Written by the caller only (runs are serialised); the slots and threads
  // grow under mutex_ so that threads() may read the count from any thread.
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<uint64_t> withdrawn_;  // per pool thread: the ticket of the last run that withdrew its task
  uint64_t ticket_ = 0;
  int awakeAtPost_ = 0;  // threads of the run that were not asleep when it was posted
  int pending_ = 1;      // the tasks below this index are finished or withdrawn
  Post post_;
  // Each on its own line: the caller and the threads write them in turn.
  alignas(64) std::atomic<uint32_t> callerAsleep_{0};   // the caller waits on doneWord_
  alignas(64) std::atomic<uint32_t> doneWord_{0};       // the caller's futex word, bumped by a finishing thread
  alignas(64) std::atomic<uint32_t> wakeWord_{0};       // the sleepers' futex word
  alignas(64) std::atomic<int> sleepers_{0};
  alignas(64) std::atomic<bool> stop_{false};
};

// ---- work distribution ----------------------------------------------------

void WorkDistributor::Reset(int32_t count, int workers, const RunOptions& options, int ownersBegin, int ownersEnd,
                            uint64_t epoch) {
  if (workers > capacity_) {
    // Fresh lines carry epoch 0, which no run has.
    slices_ = std::make_unique<Slice[]>(static_cast<size_t>(workers));
    state_ = std::make_unique<WorkerState[]>(static_cast<size_t>(workers));
    capacity_ = workers;
  }
  if (epoch == 0) {
    epoch = epoch_ + 1;
    if (static_cast<uint32_t>(epoch) == 0) ++epoch;  // the distributor's own epochs never have tag 0
  }
  if ((epoch >> 32) != (epoch_ >> 32)) {
    // Every 2^32 runs the tag comes round again: a cursor or word of bits
    // left since that many runs ago would pass for one of this run. Each
    // goes back to 0 (tag 0, nothing taken, nothing used up), which counts
    // as nothing taken in any run of the new round, its first included.
    for (int w = 0; w < capacity_; ++w) slices_[w].cursor.store(0, std::memory_order_relaxed);
    if (tagLeft_) left_.store(0, std::memory_order_relaxed);
  }
  epoch_ = epoch;
  // The flags are written only when set: a run that set neither leaves
  // their line shared.
  if (cancelled_.load(std::memory_order_relaxed)) cancelled_.store(false, std::memory_order_relaxed);
  if (drained_.load(std::memory_order_relaxed)) drained_.store(false, std::memory_order_relaxed);
  // A hand-out of the same shape as the last one, with a tagged word of
  // bits (or none), has every setting in place: the caller compares its
  // own note of the last inputs instead of working the settings out again
  // (divisions per owner; many per run of many instances).
  const Shape shape{count,
                    workers,
                    ownersBegin,
                    ownersEnd,
                    options.batchSize,
                    options.seed,
                    options.emptyBatchEvery,
                    options.randomBatches,
                    options.rangeDone,
                    options.rangeContext};
  if (shape == last_ && base_ == 0 && (tagLeft_ || !useBits_)) return;
  last_ = shape;
  // A setting is written only when it changes (see the members).
  auto set = [](auto& field, auto value) {
    if (field != value) field = value;
  };
  set(workers_, workers);
  set(randomBatches_, options.randomBatches);
  set(seed_, options.seed);
  set(emptyBatchEvery_, options.emptyBatchEvery);
  set(base_, int32_t{0});
  set(rangeDone_, options.rangeDone);
  set(rangeContext_, options.rangeContext);
  int64_t n = std::max<int32_t>(count, 0);
  set(batchSize_, options.batchSize > 0
                     ? options.batchSize
                     : static_cast<int32_t>(std::max<int64_t>(1, (n + workers * 8 - 1) / (workers * 8))));
  set(useBits_, workers <= 64);
  if (ownersEnd < 0 || ownersEnd > workers) ownersEnd = workers;
  if (ownersBegin < 0 || ownersBegin >= ownersEnd) ownersBegin = 0, ownersEnd = workers;
  set(ownersBegin_, ownersBegin);
  set(ownersEnd_, ownersEnd);
  set(count_, n);
  if (useBits_) {
    uint64_t left = 0;
    for (int w = ownersBegin; w < ownersEnd; ++w) {
      int64_t first, last;
      Bounds(w, &first, &last);
      if (first < last) left |= uint64_t{1} << w;
    }
    if (ownersEnd - ownersBegin <= 32) {
      // Tagged: the word of an older run says no slice is used up, so it
      // is written only when the word last held a plain mask.
      if (!tagLeft_) {
        tagLeft_ = true;
        left_.store(0, std::memory_order_relaxed);
      }
      set(full_, left);
    } else {
      set(tagLeft_, false);
      left_.store(left, std::memory_order_relaxed);
    }
  }
}

void WorkDistributor::MarkUsedUp(int s, uint32_t tag) {
  if (!useBits_) return;
  if (!tagLeft_) {
    const uint64_t bit = uint64_t{1} << s;
    if ((left_.load(std::memory_order_relaxed) & bit) != 0) left_.fetch_and(~bit, std::memory_order_relaxed);
    return;
  }
  const uint64_t bit = uint64_t{1} << (s - ownersBegin_);
  uint64_t seen = left_.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t used = (seen >> 32) == tag ? seen & 0xFFFFFFFF : 0;
    if ((used & bit) != 0) return;
    if (left_.compare_exchange_weak(seen, static_cast<uint64_t>(tag) << 32 | used | bit, std::memory_order_relaxed))
      return;
  }
}

void WorkDistributor::ResetRange(int32_t begin, int32_t end, const RunOptions& options) {
  RunOptions own = options;
  own.rangeDone = nullptr;  // a chain's entries report no ranges
  if (!own.randomBatches && own.batchSize <= 0) own.batchSize = std::max<int32_t>(1, end - begin);
  Reset(end - begin, 1, own);
  // The one slice holds [0, end - begin); every hand-out is moved by begin.
  base_ = begin;
}

PatchSlot* WorkDistributor::Enter(int w, void* record, uint64_t epoch) {
  WorkerState& s = state_[w];
  s = WorkerState{};
  s.epoch = epoch;
  s.random = (static_cast<uint64_t>(seed_) << 32) ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(w + 1));
  s.patch.expected = record;
  return &s.patch;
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

void WorkDistributor::ReportDone(int w) {
  WorkerState& s = state_[w];
  if (s.doneBegin < s.doneEnd) {
    const int32_t b = s.doneBegin, e = s.doneEnd;
    s.doneBegin = s.doneEnd = 0;
    rangeDone_(rangeContext_, instance_, w, b, e);
  }
}

bool WorkDistributor::StealReporting(int32_t jobIndex, int32_t* begin, int32_t* end) {
  if (jobIndex < 0 || jobIndex >= workers_) return false;
  ReportDone(jobIndex);
  if (!Take(jobIndex, begin, end)) return false;
  state_[jobIndex].doneBegin = *begin;
  state_[jobIndex].doneEnd = *end;
  return true;
}

bool WorkDistributor::Take(int32_t jobIndex, int32_t* begin, int32_t* end) {
  if (jobIndex < 0 || jobIndex >= workers_) return false;
  WorkerState& w = state_[jobIndex];
  const uint32_t tag = static_cast<uint32_t>(w.epoch);
  ++w.stealCalls;
  if (cancelled_.load(std::memory_order_relaxed)) {
    MarkDrained();
    return false;
  }
  // Once a hand-out has found every slice used up, none ever refills: a
  // worker that asks later reads one flag instead of every worker's slice
  // (the test mode of empty batches keeps its own count of calls). With
  // the word of slices in use, the worker first looks at its own slice,
  // whose line it holds, and reads the word, which every worker's last
  // batch writes, only when that is used up.
  if (emptyBatchEvery_ == 0 && !useBits_ && drained_.load(std::memory_order_relaxed)) return false;
  ++w.handOuts;
  if (emptyBatchEvery_ > 0 && w.handOuts % emptyBatchEvery_ == 0) {
    int64_t at = count_;
    if (Owns(jobIndex)) {
      int64_t first, last;
      Bounds(jobIndex, &first, &last);
      at = std::min(first + Taken(slices_[jobIndex].cursor.load(std::memory_order_relaxed), tag), last);
    }
    *begin = *end = static_cast<int32_t>(at + base_);
    ++w.batches;
    ++w.emptyBatches;
    return true;
  }
  const int64_t size = NextBatchSize(w);
  if (Owns(jobIndex) && TakeFrom(jobIndex, size, tag, begin, end)) {
    ++w.batches;
    return true;
  }
  if (useBits_) {
    // The other slices that may hold indices, from the next worker's on.
    // The word runs dry only once every slice is used up: no flag to write.
    for (uint64_t left; (left = Left(tag)) != 0;) {
      const uint64_t after = jobIndex + 1 < 64 ? left & (~uint64_t{0} << (jobIndex + 1)) : 0;
      const int s = __builtin_ctzll(after ? after : left);
      if (TakeFrom(s, size, tag, begin, end)) {
        ++w.batches;
        return true;
      }
    }
    return false;
  }
  for (int k = 1; k < workers_; ++k) {
    const int s = (jobIndex + k) % workers_;
    if (Owns(s) && TakeFrom(s, size, tag, begin, end)) {
      ++w.batches;
      return true;
    }
  }
  MarkDrained();
  return false;
}

bool WorkDistributor::TakeFrom(int s, int64_t size, uint32_t tag, int32_t* begin, int32_t* end) {
  int64_t first, last;
  Bounds(s, &first, &last);
  std::atomic<uint64_t>& cursor = slices_[s].cursor;
  uint64_t seen = cursor.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t at = first + Taken(seen, tag);
    if (at >= last) break;
    const int64_t stop = std::min(at + size, last);
    if (cursor.compare_exchange_weak(seen, static_cast<uint64_t>(tag) << 32 | static_cast<uint64_t>(stop - first),
                                     std::memory_order_relaxed)) {
      *begin = static_cast<int32_t>(at + base_);
      *end = static_cast<int32_t>(stop + base_);
      if (stop >= last) MarkUsedUp(s, tag);
      return true;
    }
  }
  MarkUsedUp(s, tag);
  return false;
}

void WorkDistributor::CollectStats(RunStats& stats) const {
  for (int w = 0; w < workers_; ++w) {
    const WorkerState& s = state_[w];
    if (s.epoch != epoch_) continue;  // took no part in this run
    stats.stealCalls += s.stealCalls;
    stats.batches += s.batches;
    stats.emptyBatches += s.emptyBatches;
    stats.batchesPerWorker[w] += s.batches;
    stats.patchCalls += s.patch.calls;
    stats.patchedIndices += s.patch.indices;
    stats.patchMatchedRecord = stats.patchMatchedRecord && !s.patch.mismatch;
  }
}

void RunContext::Reset(WorkDistributor* distributor) {
  // Between runs: no worker touches the context, and the pool's join has
  // made the last run's writes visible.
  if (distributor_ != distributor) distributor_ = distributor;
  if (!failed_ && !violated_) return;
  failed_ = violated_ = false;
  typeName_.clear();
  message_.clear();
  violation_.clear();
}

void RunContext::Fail(const std::string& typeName, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (distributor_) distributor_->Cancel();
  if (failed_) return;
  failed_ = true;
  typeName_ = typeName;
  message_ = message;
}

void RunContext::Violate(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (distributor_) distributor_->Cancel();
  if (violated_) return;
  violated_ = true;
  violation_ = what;
}

void RunContext::ThrowIfFailed(const char* jobName) const {
  if (violated_) throw ContractViolation(std::string(jobName) + ": " + violation_);
  if (failed_) throw KernelError(typeName_, message_);
}

// ---- per-worker record copies -----------------------------------------------

// The copies of one job's record for each worker, kept from run to run. A
// copy is brought up to date by its own worker when it enters the job
// (Refresh), so that the copies are made side by side, each in the cache
// of the worker that then runs on it, and workers that take no part in a
// run copy nothing. used[w] (one byte per worker, written by worker w only
// and only when it changes) says whether copy w has ever been filled.
struct Host::WorkerRecords {
  size_t size = 0;
  std::vector<std::unique_ptr<max_align_t[]>> copies;
  std::vector<char> used;

  unsigned char* Copy(int worker) { return reinterpret_cast<unsigned char*>(copies[worker].get()); }
};

namespace {

// The most pointer fields any policy names in one list: the carried-over
// pointers of a refresh are held in fixed arrays of this size.
constexpr size_t kMaxPolicyPointers = 4;
constexpr bool PolicyPointersFit() {
  for (const RecordPolicy& policy : jk::kRecordPolicies)
    if (policy.scratchOffsets.size() > kMaxPolicyPointers || policy.keptOffsets.size() > kMaxPolicyPointers)
      return false;
  return true;
}
static_assert(PolicyPointersFit(), "a record policy names more pointer fields than a refresh carries over");

}  // namespace

static void* LoadPointer(const unsigned char* record, size_t offset) {
  void* p;
  std::memcpy(&p, record + offset, sizeof p);
  return p;
}

static void StorePointer(unsigned char* record, size_t offset, void* p) { std::memcpy(record + offset, &p, sizeof p); }

// Hands the scratch that the module allocated (label 2) back through the
// module's FreeBuffersJob, two pointers per call; null pointers are dropped.
// A module that lacks the job has it freed through the service directly.
static void ReleaseScratch(const Module& module, std::span<void* const> pointers) {
  const JkJobEntryFn entry = module.Entry(JobId::FreeBuffersJob);
  auto release = [&](void* first, void* second) {
    if (!entry) {
      FreeScratch(first);
      FreeScratch(second);
      return;
    }
    JkFreeBuffersRecord r{first, second, 2};
    RunContext run(nullptr);
    CallEntry(entry, &r, nullptr, nullptr, 0, &run);
  };
  void* pending = nullptr;
  for (void* p : pointers) {
    if (!p) continue;
    if (!pending) {
      pending = p;
      continue;
    }
    release(pending, p);
    pending = nullptr;
  }
  if (pending) release(pending, nullptr);
}

static void ReleaseScratchOf(const Module& module, const unsigned char* record, const RecordPolicy& policy) {
  void* scratch[kMaxPolicyPointers] = {};
  const size_t n = policy.scratchOffsets.size();
  for (size_t i = 0; i < n; ++i) scratch[i] = LoadPointer(record, policy.scratchOffsets[i]);
  ReleaseScratch(module, std::span<void* const>(scratch, n));
}

// The copies of `slot` for a record of `recordSize` bytes, with room for
// `workers` workers. A different record size means a different layout:
// the old copies' scratch is released and nothing is kept.
static Host::WorkerRecords& RecordsFor(std::unique_ptr<Host::WorkerRecords>& slot, const Module& module,
                                       const RecordPolicy& policy, size_t recordSize, int workers);

// Brings worker w's copy up to date with the caller's record, keeping the
// worker's scratch (and the pointers into it) unless a key field changed.
static void Refresh(const Module& module, const RecordPolicy& policy, Host::WorkerRecords& wr, int w,
                    const void* record) {
  unsigned char* copy = wr.Copy(w);
  const auto* fresh = static_cast<const unsigned char*>(record);
  void* scratch[kMaxPolicyPointers] = {};
  void* kept[kMaxPolicyPointers] = {};
  const size_t nScratch = policy.scratchOffsets.size(), nKept = policy.keptOffsets.size();
  if (wr.used[w]) {
    bool keyChanged = false;
    for (auto [offset, size] : policy.keyRanges) keyChanged |= std::memcmp(copy + offset, fresh + offset, size) != 0;
    for (size_t i = 0; i < nScratch; ++i) scratch[i] = LoadPointer(copy, policy.scratchOffsets[i]);
    if (keyChanged) {
      ReleaseScratch(module, std::span<void* const>(scratch, nScratch));
      for (size_t i = 0; i < nScratch; ++i) scratch[i] = nullptr;
    } else {
      for (size_t i = 0; i < nKept; ++i) kept[i] = LoadPointer(copy, policy.keptOffsets[i]);
    }
  }
  std::memcpy(copy, fresh, wr.size);
  for (size_t i = 0; i < nScratch; ++i) StorePointer(copy, policy.scratchOffsets[i], scratch[i]);
  for (size_t i = 0; i < nKept; ++i) StorePointer(copy, policy.keptOffsets[i], kept[i]);
  if (!wr.used[w]) wr.used[w] = 1;
}

static Host::WorkerRecords& RecordsFor(std::unique_ptr<Host::WorkerRecords>& slot, const Module& module,
                                       const RecordPolicy& policy, size_t recordSize, int workers) {
  if (!slot || slot->size != recordSize) {
    if (slot)
      for (size_t w = 0; w < slot->copies.size(); ++w)
        if (slot->used[w]) ReleaseScratchOf(module, slot->Copy(w), policy);
    slot = std::make_unique<Host::WorkerRecords>();
    slot->size = recordSize;
  }
  Host::WorkerRecords& wr = *slot;
  const size_t words = (recordSize + sizeof(max_align_t) - 1) / sizeof(max_align_t);
  while (static_cast<int>(wr.copies.size()) < workers) {
    wr.copies.push_back(std::make_unique<max_align_t[]>(words));
    wr.used.push_back(0);
  }
  return wr;
}

// ---- host -------------------------------------------------------------------

template <typename T>
static void SetIfChanged(T& field, T value) {
  if (field != value) field = value;
}

// What RunInstances keeps per instance from run to run.
struct Host::InstanceState {
  WorkDistributor distributor{0, 1, RunOptions{}};
  RunContext run{nullptr};
  std::vector<void*> records;  // per worker, for jobs that write into their record
  JkJobEntryFn entry = nullptr;
  const RecordPolicy* policy = nullptr;
  WorkerRecords* copies = nullptr;
  // The owners of the instance's slices for a run of `ownersOf` instances
  // on `ownersOn` workers (worked out again only when either changes).
  size_t ownersOf = 0;
  int ownersOn = 0;
  int ownersBegin = 0, ownersEnd = 0;
};

// What Host::Run keeps from run to run, so that a run allocates nothing.
struct Host::RunState {
  WorkDistributor distributor{0, 1, RunOptions{}};
  RunContext run{nullptr};
  std::vector<void*> records;

  // The tasks that the pool's threads run, kept here rather than on the
  // caller's stack: a thread reads them through the pointer the pool posts,
  // and a run of the same job as the last writes nothing to them, so their
  // lines stay in every thread's cache from run to run.
  struct RunBody {
    const Module* module = nullptr;
    JkJobEntryFn entry = nullptr;
    void* record = nullptr;
    const RecordPolicy* policy = nullptr;
    WorkerRecords* copies = nullptr;
    void* const* recordOf = nullptr;
    WorkDistributor* distributor = nullptr;
    RunContext* run = nullptr;
    // Each worker brings its own record copy up to date as it enters; the
    // pool's ticket is the hand-out's epoch.
    void operator()(int w, uint64_t epoch) const {
      void* own = record;
      if (copies) {
        Refresh(*module, *policy, *copies, w, record);
        own = recordOf[w];
      }
      PatchSlot* patch = distributor->Enter(w, own, epoch);
      distributor->Leave(w, CallEntry(entry, own, patch, distributor, w, run));
    }
  };
  struct InstancesBody {
    const Module* module = nullptr;
    const JobInstance* instances = nullptr;
    size_t n = 0;
    int workers = 0;
    const std::unique_ptr<InstanceState>* states = nullptr;
    // Worker w starts at instance w * n / workers and takes the instances
    // in turn from there; an instance whose indices are all handed out is
    // passed over without entering the job.
    void operator()(int w, uint64_t epoch) const {
      const size_t first = static_cast<size_t>(w) * n / static_cast<size_t>(workers);
      for (size_t step = 0; step < n; ++step) {
        const size_t i = (first + step) % n;
        InstanceState& st = *states[i];
        if (instances[i].count == 0 || st.distributor.drained(epoch)) continue;
        void* own = instances[i].record;
        if (st.copies) {
          Refresh(*module, *st.policy, *st.copies, w, own);
          own = st.records[w];
        }
        PatchSlot* patch = st.distributor.Enter(w, own, epoch);
        st.distributor.Leave(w, CallEntry(st.entry, own, patch, &st.distributor, w, &st.run));
      }
    }
  };
  alignas(64) RunBody runBody;
  alignas(64) InstancesBody instancesBody;
};

// Zeroes the figures, keeping the storage of the per-worker list.
static void ClearStats(RunStats& stats) {
  std::vector<int64_t> perWorker = std::move(stats.batchesPerWorker);
  stats = RunStats{};
  stats.batchesPerWorker = std::move(perWorker);
  stats.batchesPerWorker.clear();
}

Host::Host(int workers, Module* module)
    : module_(module ? module : &Module::Shared()),
      workers_(workers > 0 ? workers : std::max(1u, std::thread::hardware_concurrency())),
      pool_(std::make_unique<ThreadPool>()),
      records_(JK_JOB_COUNT),
      runState_(std::make_unique<RunState>()) {}

Host::~Host() { ReleaseWorkerRecords(); }

void Host::ReleaseWorkerRecords() {
  std::lock_guard<std::mutex> lock(runMutex_);
  for (int j = 0; j < JK_JOB_COUNT; ++j) {
    if (!records_[j]) continue;
    const RecordPolicy* policy = FindRecordPolicy(static_cast<JobId>(j));
    WorkerRecords& wr = *records_[j];
    for (size_t w = 0; w < wr.copies.size(); ++w) {
      if (!wr.used[w] || !policy) continue;
      ReleaseScratchOf(*module_, wr.Copy(w), *policy);
    }
    records_[j].reset();
  }
  for (int j = 0; j < static_cast<int>(instanceRecords_.size()); ++j) {
    const RecordPolicy* policy = FindRecordPolicy(static_cast<JobId>(j));
    for (auto& slot : instanceRecords_[j]) {
      if (!slot || !policy) continue;
      for (size_t w = 0; w < slot->copies.size(); ++w)
        if (slot->used[w]) ReleaseScratchOf(*module_, slot->Copy(w), *policy);
    }
  }
  instanceRecords_.clear();
}

// The entry of a job that may run on this module: refused when the module
// has not been initialized (its service slots are null) or does not export
// the job.
static JkJobEntryFn RunnableEntry(const Module& module, JobId job) {
  if (static_cast<int>(job) < 0 || static_cast<int>(job) >= JK_JOB_COUNT)
    throw std::invalid_argument("job number " + std::to_string(static_cast<int>(job)) + " is not in the registry");
  if (!module.ready())
    throw std::logic_error("module " + module.path() + " is not initialized: no job of it may run");
  JkJobEntryFn entry = module.Entry(job);
  if (!entry) throw std::runtime_error(std::string("job ") + jk::Info(job).name + " is not built in this module");
  return entry;
}

static bool IsParallelFor(JobId job) {
  const char set = jk::Info(job).serviceSet;
  return set == 'A' || set == 'B';
}

// The record size a job with a record policy must be run with.
static void CheckRecordSize(JobId job, const RecordPolicy& policy, size_t recordSize) {
  size_t needed = policy.recordSize;
  bool exact = needed != 0;
  if (!exact) {
    for (size_t offset : policy.scratchOffsets) needed = std::max(needed, offset + sizeof(void*));
    for (size_t offset : policy.keptOffsets) needed = std::max(needed, offset + sizeof(void*));
    for (auto [offset, size] : policy.keyRanges) needed = std::max(needed, offset + size);
  }
  if (exact ? recordSize != needed : recordSize < needed)
    throw std::invalid_argument(std::string(jk::Info(job).name) + " record of " + std::to_string(recordSize) +
                                " bytes: the job's record has " + (exact ? "" : "at least ") +
                                std::to_string(needed));
}

void Host::Run(JobId job, void* record, size_t recordSize, int32_t count, const RunOptions& options) {
  std::lock_guard<std::mutex> lock(runMutex_);
  JkJobEntryFn entry = RunnableEntry(*module_, job);
  // A single-shot body runs once per entry call: on several workers it would
  // run several times (FreeBuffersJob would free every buffer twice).
  if (!IsParallelFor(job))
    throw std::invalid_argument(std::string(jk::Info(job).name) + " is a single-shot job: it runs through RunOnce, once");
  if (count < 0) throw std::invalid_argument("negative work count");
  // Every hand-out empty (1) or a negative period would never finish the run.
  if (options.emptyBatchEvery < 0 || options.emptyBatchEvery == 1)
    throw std::invalid_argument("emptyBatchEvery of " + std::to_string(options.emptyBatchEvery) +
                                " starves the run: 0 (none) or at least 2");
  // An explicit worker count is honoured as given (tests run workers with no
  // batch on purpose); by default no more workers wake than there are indices.
  const int workers = options.workers > 0 ? options.workers : std::max(1, std::min(workers_, count));

  const RecordPolicy* policy = FindRecordPolicy(job);
  if (policy) CheckRecordSize(job, *policy, recordSize);

  // The run's bookkeeping is kept from run to run: a run allocates nothing
  // once the host has run as many workers before. From here on the figures
  // of the last run are gone.
  statsFrom_ = StatsFrom::Nothing;
  ClearStats(stats_);
  RunState& state = *runState_;
  WorkDistributor& distributor = state.distributor;
  RunContext& run = state.run;
  distributor.Reset(count, workers, options, 0, -1, pool_->NextTicket());
  run.Reset(&distributor);
  // Jobs that only read their record share the caller's: no list to fill.
  std::vector<void*>& records = state.records;
  WorkerRecords* copies = nullptr;
  if (policy) {
    copies = &RecordsFor(records_[static_cast<int>(job)], *module_, *policy, recordSize, workers);
    if (records.size() != static_cast<size_t>(workers)) records.resize(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) SetIfChanged(records[w], static_cast<void*>(copies->Copy(w)));
  }

  // With the default worker count the workers help: the caller's entry
  // returns only once every index is handed out, and a worker that arrives
  // later is not waited for. An explicit count runs every worker's entry.
  // Each worker brings its own record copy up to date as it enters.
  RunState::RunBody& body = state.runBody;
  SetIfChanged(body.module, static_cast<const Module*>(module_));
  SetIfChanged(body.entry, entry);
  SetIfChanged(body.record, record);
  SetIfChanged(body.policy, policy);
  SetIfChanged(body.copies, copies);
  SetIfChanged(body.recordOf, static_cast<void* const*>(records.data()));
  SetIfChanged(body.distributor, &distributor);
  SetIfChanged(body.run, &run);
  pool_->Run(workers, body, options.workers > 0 ? ThreadPool::Kind::EveryThread : ThreadPool::Kind::Helpers);

  // The figures are read from the workers' lines when they are asked for.
  statsFrom_ = StatsFrom::Run;
  run.ThrowIfFailed(jk::Info(job).name);
}

const RunStats& Host::lastStats() const {
  if (statsFrom_ == StatsFrom::Nothing) return stats_;
  ClearStats(stats_);
  if (statsFrom_ == StatsFrom::Run) {
    stats_.batchesPerWorker.assign(static_cast<size_t>(runState_->distributor.workers()), 0);
    runState_->distributor.CollectStats(stats_);
  } else {
    stats_.batchesPerWorker.assign(static_cast<size_t>(statsWorkers_), 0);
    for (size_t i = 0; i < statsInstances_; ++i) instanceStates_[i]->distributor.CollectStats(stats_);
  }
  statsFrom_ = StatsFrom::Nothing;
  return stats_;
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
  // The caller takes range 0 and everyone the next untaken range, until none
  // is left: a thread that arrives late finds them taken and is not waited
  // for.
  alignas(64) std::atomic<int64_t> next{1};
  pool_->Run(
      static_cast<int>(ranges),
      [&](int w) {
        auto run = [&](int64_t r) {
          const int64_t begin = count * r / ranges, end = count * (r + 1) / ranges;
          if (begin < end) body(begin, end);
        };
        if (w == 0) run(0);
        while (next.load(std::memory_order_relaxed) < ranges) {
          const int64_t r = next.fetch_add(1, std::memory_order_relaxed);
          if (r >= ranges) break;
          run(r);
        }
      },
      ThreadPool::Kind::Helpers);
}

std::vector<void*> Host::FrameChainHeads() {
  std::lock_guard<std::mutex> lock(runMutex_);
  std::vector<void*> heads(static_cast<size_t>(pool_->threads()) + 1, nullptr);
  pool_->Run(static_cast<int>(heads.size()), [&](int w) { heads[w] = *FrameChainHead(); });
  return heads;
}

void Host::RunOnce(JobId job, void* record) {
  std::lock_guard<std::mutex> lock(runMutex_);
  JkJobEntryFn entry = RunnableEntry(*module_, job);
  if (IsParallelFor(job))
    throw std::invalid_argument(std::string(jk::Info(job).name) +
                                " is a parallel-for job: it runs through Run, with work indices");
  RunContext run(nullptr);
  CallEntry(entry, record, nullptr, nullptr, 0, &run);
  run.ThrowIfFailed(jk::Info(job).name);
}

// ---- several instances in one run --------------------------------------------

void Host::RunInstances(const std::vector<JobInstance>& instances, const RunOptions& options) {
  std::lock_guard<std::mutex> lock(runMutex_);
  const size_t n = instances.size();
  // The per-instance bookkeeping is kept from run to run and grown on
  // demand: a run allocates nothing once the host has run as many instances
  // on as many workers before.
  while (instanceStates_.size() < n) instanceStates_.push_back(std::make_unique<InstanceState>());
  int64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const JobInstance& in = instances[i];
    // The same refusals as Run's, each naming its instance.
    try {
      InstanceState& st = *instanceStates_[i];
      const JkJobEntryFn entry = RunnableEntry(*module_, in.job);
      if (st.entry != entry) st.entry = entry;
      if (!IsParallelFor(in.job))
        throw std::invalid_argument(std::string(jk::Info(in.job).name) +
                                    " is a single-shot job: it runs through RunOnce, once");
      if (in.count < 0) throw std::invalid_argument("negative work count");
      // Written only when it changes: a run of the same instances as the
      // last leaves the lines that the workers read as they were.
      const RecordPolicy* policy = FindRecordPolicy(in.job);
      if (st.policy != policy) st.policy = policy;
      if (policy) CheckRecordSize(in.job, *policy, in.recordSize);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("instance " + std::to_string(i) + ": " + e.what());
    }
    total += in.count;
  }
  statsFrom_ = StatsFrom::Nothing;
  ClearStats(stats_);
  if (n == 0) return;
  if (options.emptyBatchEvery < 0 || options.emptyBatchEvery == 1)
    throw std::invalid_argument("emptyBatchEvery of " + std::to_string(options.emptyBatchEvery) +
                                " starves the run: 0 (none) or at least 2");
  const int workers =
      options.workers > 0 ? options.workers : static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(workers_, total)));

  // Per instance: its hand-out, patch bookkeeping, error state and records.
  // For jobs that write into their record, worker w's copy of instance i is
  // allocated here (and kept from run to run) but filled only when the
  // worker first enters the instance: workers that never take part in an
  // instance copy nothing for it.
  if (instanceRecords_.empty()) instanceRecords_.resize(JK_JOB_COUNT);
  instanceOrdinal_.assign(JK_JOB_COUNT, 0);
  const uint64_t epoch = pool_->NextTicket();
  for (size_t i = 0; i < n; ++i) {
    const JobInstance& in = instances[i];
    InstanceState& st = *instanceStates_[i];
    RunOptions own = options;
    own.seed = options.seed + static_cast<uint32_t>(i) * 7919u;
    // The instance's indices go to the slices of the workers whose turn
    // starts at it (those w with w * n / workers == i), or, when none does
    // (more instances than workers), to the worker whose turn reaches it
    // first. Each worker then takes its own indices in the instances it
    // starts with, and only the instances of other workers that are not yet
    // done make it steal: a run of instances with few indices each is not
    // handed out index by index to every worker, each stealing across every
    // instance and clearing the same words.
    if (st.ownersOf != n || st.ownersOn != workers) {
      const int64_t wn = workers, ni = static_cast<int64_t>(n), ii = static_cast<int64_t>(i);
      st.ownersBegin = static_cast<int>((ii * wn + ni - 1) / ni);
      st.ownersEnd = static_cast<int>(((ii + 1) * wn + ni - 1) / ni);
      if (st.ownersBegin >= st.ownersEnd) st.ownersEnd = st.ownersBegin--;
      st.ownersOf = n;
      st.ownersOn = workers;
    }
    st.distributor.Reset(in.count, workers, own, st.ownersBegin, st.ownersEnd, epoch);
    st.distributor.SetInstance(i);
    st.run.Reset(&st.distributor);
    // st.policy was set as the instance was checked. The copies and the
    // list of them that the workers read are written only when they change
    // (the jobs with copies, convolutions and products, are the ones run
    // as many instances).
    WorkerRecords* copies = nullptr;
    const int job = static_cast<int>(in.job);
    if (st.policy) {
      const size_t k = instanceOrdinal_[job]++;
      std::unique_ptr<WorkerRecords>* slot;
      if (k == 0) {
        slot = &records_[job];
      } else {
        auto& extra = instanceRecords_[job];
        if (extra.size() < k) extra.resize(k);
        slot = &extra[k - 1];
      }
      copies = &RecordsFor(*slot, *module_, *st.policy, in.recordSize, workers);
      if (st.records.size() != static_cast<size_t>(workers)) st.records.resize(static_cast<size_t>(workers));
      for (int w = 0; w < workers; ++w) SetIfChanged(st.records[w], static_cast<void*>(copies->Copy(w)));
    }
    SetIfChanged(st.copies, copies);
  }

  // Each worker takes the instances in turn from its own starting point
  // (InstancesBody). The caller has thus emptied every instance when its
  // turn ends: with the default worker count, workers that have not arrived
  // by then are not waited for.
  RunState::InstancesBody& body = runState_->instancesBody;
  SetIfChanged(body.module, static_cast<const Module*>(module_));
  SetIfChanged(body.instances, instances.data());
  SetIfChanged(body.n, n);
  SetIfChanged(body.workers, workers);
  SetIfChanged(body.states, static_cast<const std::unique_ptr<InstanceState>*>(instanceStates_.data()));
  pool_->Run(workers, body, options.workers > 0 ? ThreadPool::Kind::EveryThread : ThreadPool::Kind::Helpers);

  statsFrom_ = StatsFrom::Instances;
  statsInstances_ = n;
  statsWorkers_ = workers;
  size_t failures = 0, firstFailed = 0;
  for (size_t i = 0; i < n; ++i)
    if (instanceStates_[i]->run.failed() && failures++ == 0) firstFailed = i;
  if (failures) {
    // Only a failed run gets here: the list is built for the error.
    std::vector<size_t> failed;
    for (size_t i = 0; i < n; ++i)
      if (instanceStates_[i]->run.failed()) failed.push_back(i);
    const RunContext& first = instanceStates_[firstFailed]->run;
    throw InstanceError(firstFailed, first.typeName(), first.message(), std::move(failed));
  }
}

// ---- chains of jobs over fixed ranges -----------------------------------------

// What the workers of one chain run share: the run options, the jobs it
// may call and the first error (by piece).
struct ChainCalls::Shared {
  const Module* module = nullptr;
  RunOptions options;
  uint64_t allowed[(JK_JOB_COUNT + 63) / 64] = {};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  bool failed = false, violated = false;
  int64_t failedPiece = 0;
  std::string typeName, message, violation;

  bool Allowed(JobId job) const {
    const int j = static_cast<int>(job);
    return j >= 0 && j < JK_JOB_COUNT && (allowed[j / 64] >> (j % 64) & 1) != 0;
  }
  void Violate(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!violated) violated = true, violation = what;
    stop.store(true, std::memory_order_relaxed);
  }
  void Fail(int64_t piece, const std::string& type, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failed || piece < failedPiece) failed = true, failedPiece = piece, typeName = type, message = text;
    stop.store(true, std::memory_order_relaxed);
  }
};

// Per thread, kept from run to run (a chain call allocates nothing once the
// thread has made one): the hand-out of the range and the error state of
// the entry it calls.
struct ChainCalls::ThreadState {
  WorkDistributor distributor{0, 1, RunOptions{}};
  RunContext run{nullptr};
};

bool ChainCalls::Call(JobId job, void* record, int32_t begin, int32_t end) {
  Shared& shared = *shared_;
  if (shared.stop.load(std::memory_order_relaxed)) return false;
  if (!shared.Allowed(job)) {
    shared.Violate(std::string("chain: ") +
                   (static_cast<int>(job) >= 0 && static_cast<int>(job) < JK_JOB_COUNT ? jk::Info(job).name : "a job") +
                   " was not named among the chain's jobs");
    return false;
  }
  if (begin >= end) return true;
  RunOptions options = shared.options;
  options.seed += static_cast<uint32_t>(piece_) * 7919u + calls_++ * 104729u;
  ThreadState& state = *state_;
  state.distributor.ResetRange(begin, end, options);
  state.run.Reset(&state.distributor);
  PatchSlot* patch = state.distributor.Enter(0, record, state.distributor.epoch());
  CallEntry(shared.module->Entry(job), record, patch, &state.distributor, 0, &state.run);
  if (state.run.violated()) {
    shared.Violate(std::string(jk::Info(job).name) + ": " + state.run.violation());
    return false;
  }
  if (state.run.failed()) {
    shared.Fail(piece_, state.run.typeName(), state.run.message());
    return false;
  }
  return true;
}

// The calling thread's home slot in the chain runs of `host`: the threads
// are numbered in the order they first take part in one (the caller of the
// first run is 0), and a thread keeps its number. A pool thread serves one
// host; a caller of several hosts keeps a number for each.
static int ChainHome(const Host* host) {
  struct Known {
    const Host* host;
    int home;
  };
  thread_local std::vector<Known> known;
  for (const Known& k : known)
    if (k.host == host) return k.home;
  static std::mutex mutex;
  static auto* counts = new std::vector<Known>;  // per host: the numbers handed out
  int home = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(counts->begin(), counts->end(), [&](const Known& k) { return k.host == host; });
    if (it == counts->end()) it = counts->insert(counts->end(), Known{host, 0});
    home = it->home++;
  }
  known.push_back(Known{host, home});
  return home;
}

int ChainWorkers(Host& host) {
  const int asked = host.defaults().workers;
  return asked > 0 ? std::min(asked, host.workers()) : host.workers();
}

void RunChains(Host& host, std::initializer_list<JobId> jobs, int64_t pieces,
               const std::function<void(ChainCalls&, int64_t)>& body) {
  ChainCalls::Shared shared;
  shared.module = &host.module();
  shared.options = host.defaults();
  for (JobId job : jobs) {
    RunnableEntry(*shared.module, job);
    if (!IsParallelFor(job))
      throw std::invalid_argument(std::string(jk::Info(job).name) + " is a single-shot job: it runs through RunOnce, once");
    const RecordPolicy* policy = FindRecordPolicy(job);
    if (policy && !policy->scratchOffsets.empty())
      throw std::invalid_argument(std::string(jk::Info(job).name) +
                                  " keeps scratch in its record: it runs through Run, with the host's record copies");
    shared.allowed[static_cast<int>(job) / 64] |= uint64_t{1} << (static_cast<int>(job) % 64);
  }
  if (shared.options.emptyBatchEvery < 0 || shared.options.emptyBatchEvery == 1)
    throw std::invalid_argument("emptyBatchEvery of " + std::to_string(shared.options.emptyBatchEvery) +
                                " starves the run: 0 (none) or at least 2");
  if (pieces <= 0) return;
  const int slots = static_cast<int>(std::min<int64_t>(ChainWorkers(host), pieces));
  if (slots <= 1) {
    static thread_local ChainCalls::ThreadState state;
    ChainCalls calls(&shared, &state);
    for (int64_t piece = 0; piece < pieces && !shared.stop.load(std::memory_order_relaxed); ++piece) {
      calls.piece_ = piece;
      calls.calls_ = 0;
      body(calls, piece);
    }
  } else {
    // The pieces are split into one contiguous slice per slot. A thread
    // takes its pieces from the slice of its home slot (ChainHome: the same
    // from run to run), then from the others' in turn, until none is left or
    // a chain failed; a thread that arrives late finds them taken and is not
    // waited for. A worker thus finds the rows it ran last time in its own
    // cache where they fit (the next layer's input, or the same tensor run
    // again).
    struct alignas(64) Slice {
      std::atomic<int64_t> next{0};
      int64_t end = 0;
    };
    std::unique_ptr<Slice[]> slices(new Slice[static_cast<size_t>(slots)]);
    for (int k = 0; k < slots; ++k) {
      slices[k].next.store(pieces * k / slots, std::memory_order_relaxed);
      slices[k].end = pieces * (k + 1) / slots;
    }
    const auto take = [&](int home) -> int64_t {
      for (int k = 0; k < slots; ++k) {
        Slice& slice = slices[(home + k) % slots];
        if (slice.next.load(std::memory_order_relaxed) >= slice.end) continue;
        const int64_t piece = slice.next.fetch_add(1, std::memory_order_relaxed);
        if (piece < slice.end) return piece;
      }
      return -1;
    };
    host.ParallelFor(slots, 1, [&](int64_t, int64_t) {
      static thread_local ChainCalls::ThreadState state;
      ChainCalls calls(&shared, &state);
      const int home = ChainHome(&host) % slots;
      while (!shared.stop.load(std::memory_order_relaxed)) {
        const int64_t piece = take(home);
        if (piece < 0) break;
        calls.piece_ = piece;
        calls.calls_ = 0;
        body(calls, piece);
      }
    });
  }
  if (shared.violated) throw ContractViolation("chain: " + shared.violation);
  if (shared.failed) throw KernelError(shared.typeName, shared.message);
}

}  // namespace jkhost
