// The engine services that the module resolves by name.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host_internal.h"
#include "jkhost/budget.h"

namespace jkhost {

namespace {

thread_local void* t_frameHead = nullptr;
thread_local WorkerContext* t_worker = nullptr;

// ---- work hand-out -------------------------------------------------------

uint8_t StealWorkRangeService(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  return static_cast<WorkDistributor*>(ranges)->Steal(jobIndex, begin, end) ? 1 : 0;
}

void PatchBufferRangesService(void* patchData, void* jobRecord, int32_t /*begin*/, int32_t count) {
  static_cast<PatchSlot*>(patchData)->Record(jobRecord, count);
}

// ---- memory --------------------------------------------------------------

constexpr int kLabels = 16;

struct Allocator {
  std::mutex mutex;
  struct Block {
    int64_t size;
    int32_t label;
    int64_t reserved;  // bytes held against the memory budget
  };
  std::unordered_map<void*, Block> blocks;
  MemoryStats stats[kLabels + 1];  // last one: every other label
  int failNext = 0;

  MemoryStats& For(int32_t label) { return stats[(label >= 0 && label < kLabels) ? label : kLabels]; }
};

Allocator& TheAllocator() {
  // Never destroyed: hosts released at exit still free through it.
  static Allocator* allocator = new Allocator;
  return *allocator;
}

void* MallocService(int64_t size, int32_t alignment, int32_t label, int32_t) {
  Allocator& a = TheAllocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.failNext > 0) {
    --a.failNext;
    return nullptr;
  }
  if (size < 0) return nullptr;
  size_t align = alignment < 16 ? 16 : static_cast<size_t>(alignment);
  if ((align & (align - 1)) != 0) return nullptr;
  size_t rounded = (static_cast<size_t>(size) + align - 1) / align * align;
  if (rounded == 0) rounded = align;
  // Blocks count against the host's memory budget like tensors: past it the
  // kernel is told that no memory is left.
  if (!TryReserveBudget(static_cast<int64_t>(rounded))) return nullptr;
  void* p = std::aligned_alloc(align, rounded);
  if (!p) {
    ReleaseBudget(static_cast<int64_t>(rounded));
    return nullptr;
  }
  a.blocks[p] = {size, label, static_cast<int64_t>(rounded)};
  MemoryStats& s = a.For(label);
  s.liveBytes += size;
  s.liveBlocks += 1;
  s.allocations += 1;
  return p;
}

void FreeService(void* pointer, int32_t label) {
  if (!pointer) return;
  Allocator& a = TheAllocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.blocks.find(pointer);
  if (it == a.blocks.end() || it->second.label != label) {
    // Never free what this allocator did not hand out under that label.
    a.For(label).badFrees += 1;
    return;
  }
  MemoryStats& s = a.For(label);
  s.liveBytes -= it->second.size;
  s.liveBlocks -= 1;
  s.frees += 1;
  ReleaseBudget(it->second.reserved);
  a.blocks.erase(it);
  std::free(pointer);
}

void MemReplicateService(void* destination, const void* source, int32_t blockSize, int32_t count) {
  if (blockSize <= 0 || count <= 0) return;
  auto* d = static_cast<unsigned char*>(destination);
  for (int32_t i = 0; i < count; ++i) std::memcpy(d + static_cast<size_t>(i) * blockSize, source, blockSize);
}

// ---- errors --------------------------------------------------------------

// The engine's abort service. It never returns into the kernel: it records
// the error for the run, stops further hand-outs and jumps back to the
// worker loop that called the entry.
[[noreturn]] void AbortService(const char* exceptionTypeName, const char* message) {
  WorkerContext* worker = t_worker;
  if (!worker) {
    std::fprintf(stderr, "jobkernels: error outside a job: %s: %s\n", exceptionTypeName ? exceptionTypeName : "",
                 message ? message : "");
    std::abort();
  }
  worker->run->Fail(exceptionTypeName ? exceptionTypeName : "", message ? message : "");
  siglongjmp(worker->jump, 1);
}

void** FrameChainService() { return &t_frameHead; }

}  // namespace

void* ResolveService(const char* name) {
  struct Entry {
    const char* name;
    void* address;
  };
  static const Entry kServices[] = {
      {"Engine.Jobs::StealWorkRange", reinterpret_cast<void*>(&StealWorkRangeService)},
      {"Engine.Jobs::PatchBufferRanges", reinterpret_cast<void*>(&PatchBufferRangesService)},
      {"Engine.Memory::Malloc", reinterpret_cast<void*>(&MallocService)},
      {"Engine.Memory::Free", reinterpret_cast<void*>(&FreeService)},
      {"Engine.Memory::MemReplicate", reinterpret_cast<void*>(&MemReplicateService)},
      {"module_abort", reinterpret_cast<void*>(&AbortService)},
  };
  if (!name) return nullptr;
  for (const Entry& e : kServices)
    if (std::strcmp(e.name, name) == 0) return e.address;
  return nullptr;
}

void** FrameChainHead() { return FrameChainService(); }
JkFrameChainCallback FrameChainCallback() { return &FrameChainService; }

MemoryStats Memory(int32_t label) {
  Allocator& a = TheAllocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.For(label);
}

void FailNextMallocs(int count) {
  Allocator& a = TheAllocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.failNext = count;
}

void FreeScratch(void* pointer) { FreeService(pointer, 2); }

// Calls one entry on this thread with the abort service armed. An entry
// must leave the thread's frame-chain head as it found it, whether it
// returns or raises: a frame left linked (or one popped too many) points
// into a dead stack frame. That is a breach of the module's contract,
// reported for the run; the head is put back so this thread stays usable.
bool CallEntry(JkJobEntryFn entry, void* record, void* patchData, void* ranges, int32_t jobIndex, RunContext* run) {
  WorkerContext worker;
  worker.run = run;
  WorkerContext* outer = t_worker;
  void* headBefore = t_frameHead;
  t_worker = &worker;
  bool raised = false;
  if (sigsetjmp(worker.jump, 0) == 0)
    entry(record, nullptr, patchData, ranges, jobIndex);
  else
    raised = true;
  t_worker = outer;
  if (t_frameHead != headBefore) {
    run->Violate(raised ? "the entry raised an error and left the frame-chain head changed (its frame not unlinked)"
                        : "the entry returned with the frame-chain head changed (its frame not unlinked)");
    t_frameHead = headBefore;
  }
  return !raised;
}

}  // namespace jkhost
