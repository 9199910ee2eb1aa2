// The buffer utility jobs, seen from an engine that records the memory
// services: a private copy of the module is initialized with a resolver whose
// Free and MemReplicate record each call and then do the host's work, and
// whose batch services count their calls.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "jkhost/ops.h"
#include "runtime/buffer_jobs.h"
#include "test_util.h"

namespace {

struct FreeCall {
  void* pointer;
  int32_t label;
  bool operator==(const FreeCall&) const = default;
};
struct ReplicateCall {
  void* destination;
  const void* source;
  int32_t blockSize;
  int32_t count;
  bool operator==(const ReplicateCall&) const = default;
};

struct Recorder {
  std::mutex mutex;
  std::vector<FreeCall> frees;
  std::vector<ReplicateCall> replicates;
  std::atomic<int> stealCalls{0};
  std::atomic<int> patchCalls{0};
  bool forward = true;  // also do the host's work
};
Recorder* g_recorder = nullptr;

template <typename Fn>
Fn HostService(const char* name) {
  return reinterpret_cast<Fn>(jkhost::ResolveService(name));
}

void RecordingFree(void* pointer, int32_t label) {
  {
    std::lock_guard<std::mutex> lock(g_recorder->mutex);
    g_recorder->frees.push_back({pointer, label});
  }
  if (g_recorder->forward) HostService<JkFreeFn>("Engine.Memory::Free")(pointer, label);
}
void RecordingReplicate(void* destination, const void* source, int32_t blockSize, int32_t count) {
  {
    std::lock_guard<std::mutex> lock(g_recorder->mutex);
    g_recorder->replicates.push_back({destination, source, blockSize, count});
  }
  if (g_recorder->forward)
    HostService<JkMemReplicateFn>("Engine.Memory::MemReplicate")(destination, source, blockSize, count);
}
uint8_t CountingSteal(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  ++g_recorder->stealCalls;
  return HostService<JkStealWorkRangeFn>("Engine.Jobs::StealWorkRange")(ranges, jobIndex, begin, end);
}
void CountingPatch(void* patchData, void* jobRecord, int32_t begin, int32_t count) {
  ++g_recorder->patchCalls;
  HostService<JkPatchBufferRangesFn>("Engine.Jobs::PatchBufferRanges")(patchData, jobRecord, begin, count);
}

void* RecordingResolve(const char* name) {
  const std::string n = name;
  if (n == "Engine.Memory::Free") return reinterpret_cast<void*>(&RecordingFree);
  if (n == "Engine.Memory::MemReplicate") return reinterpret_cast<void*>(&RecordingReplicate);
  if (n == "Engine.Jobs::StealWorkRange") return reinterpret_cast<void*>(&CountingSteal);
  if (n == "Engine.Jobs::PatchBufferRanges") return reinterpret_cast<void*>(&CountingPatch);
  return jkhost::ResolveService(name);
}
// The host's own frame chain, so that hosts can run jobs of this module.
void** HostFrameChain() { return jkhost::FrameChainHead(); }

class BufferJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder = &recorder;
    path = jktest::PrivateModuleCopy();
    module = std::make_unique<jkhost::Module>(path, false);
    module->Initialize(&RecordingResolve, &HostFrameChain);
  }
  void TearDown() override {
    host.reset();
    module.reset();
    std::remove(path.c_str());
    g_recorder = nullptr;
  }
  jkhost::Host& Host(int workers = 2) {
    if (!host) host = std::make_unique<jkhost::Host>(workers, module.get());
    return *host;
  }
  // Calls the entry on this thread with arbitrary values in the arguments a
  // single-shot body ignores; checks the frame chain is as it was.
  void CallEntry(jk::JobId job, void* record) {
    JkJobEntryFn entry = module->Entry(job);
    ASSERT_NE(entry, nullptr);
    void** head = jkhost::FrameChainHead();
    void* before = *head;
    JkEntryFrame outer{nullptr};
    *head = &outer;
    entry(record, reinterpret_cast<void*>(0x5A5A), reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0x9876), 77);
    EXPECT_EQ(*head, &outer);
    *head = before;
  }

  Recorder recorder;
  std::string path;
  std::unique_ptr<jkhost::Module> module;
  std::unique_ptr<jkhost::Host> host;
};

TEST_F(BufferJobs, FreeCallsFreeForEachPointerSetFirstBufferFirst) {
  JK_REQUIRE_JOB(jk::JobId::FreeBuffersJob);
  recorder.forward = false;  // the pointers are not allocations
  int a = 0, b = 0;
  struct Case {
    void* first;
    void* second;
    int32_t label;
    std::vector<FreeCall> calls;
  };
  const Case cases[] = {
      {nullptr, nullptr, 2, {}},
      {nullptr, &b, 5, {{&b, 5}}},
      {&a, nullptr, 0, {{&a, 0}}},
      {&a, &b, -3, {{&a, -3}, {&b, -3}}},
      {&a, &a, 7, {{&a, 7}, {&a, 7}}},  // no check of its own: both calls are made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.calls.size() << " calls, label " << c.label);
    recorder.frees.clear();
    JkFreeBuffersRecord r{c.first, c.second, c.label};
    CallEntry(jk::JobId::FreeBuffersJob, &r);
    EXPECT_EQ(recorder.frees, c.calls);
    // The record is left as it was.
    EXPECT_EQ(r.firstBuffer, c.first);
    EXPECT_EQ(r.secondBuffer, c.second);
    EXPECT_EQ(r.allocator, c.label);
  }
  EXPECT_TRUE(recorder.replicates.empty());
  EXPECT_EQ(recorder.stealCalls, 0);
  EXPECT_EQ(recorder.patchCalls, 0);
}

TEST_F(BufferJobs, ReplicateMakesOneCallWithTheByteSize) {
  JK_REQUIRE_JOB(jk::JobId::ReplicateBlockJob);
  recorder.forward = false;
  int source = 0, destination = 0;
  struct Case {
    const void* source;
    void* destination;
    int32_t blockLength, count;
    int32_t blockSize;
  };
  const Case cases[] = {
      {&source, &destination, 1, 5, 4},
      {&source, &destination, 3, 0, 12},      // a count of 0 is passed on
      {nullptr, nullptr, 2, 9, 8},            // so are null pointers
      {&source, &destination, 0x1FFFFFFF, 1, 0x7FFFFFFC},  // the largest block
      {&source, &destination, -1, 4, -4},     // and whatever the engine wrote
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "blockLength " << c.blockLength << ", count " << c.count);
    recorder.replicates.clear();
    JkReplicateBlockRecord r{c.source, c.destination, c.blockLength, c.count};
    CallEntry(jk::JobId::ReplicateBlockJob, &r);
    ASSERT_EQ(recorder.replicates.size(), 1u);
    EXPECT_EQ(recorder.replicates[0], (ReplicateCall{c.destination, c.source, c.blockSize, c.count}));
  }
  EXPECT_TRUE(recorder.frees.empty());
  EXPECT_EQ(recorder.stealCalls, 0);
  EXPECT_EQ(recorder.patchCalls, 0);
}

// The family's list: every member is exported, resolves its service and,
// run by the host, writes or frees through it.
TEST_F(BufferJobs, EveryMemberReachesItsServiceThroughTheHost) {
  const std::vector<std::pair<std::string, std::string>> members = {
#define JK_BUFFER_MEMBER(job, record, service) {#job, service},
      JK_BUFFER_JOBS(JK_BUFFER_MEMBER)
#undef JK_BUFFER_MEMBER
  };
  ASSERT_EQ(members.size(), 2u);
  for (const auto& [name, service] : members) {
    bool found = false;
    for (int i = 0; i < JK_JOB_COUNT; ++i)
      if (name == jk::kJobs[i].name) {
        found = true;
        EXPECT_TRUE(jk::kJobs[i].built) << name;
        EXPECT_NE(module->Entry(static_cast<jk::JobId>(i)), nullptr) << name;
      }
    EXPECT_TRUE(found) << name << " is not in the registry";
  }

  // ReplicateBlockJob: three copies of a 5-element block, guards intact.
  JK_REQUIRE_JOB(jk::JobId::ReplicateBlockJob);
  const std::vector<float> block = jktest::RandomFloats(5, 3);
  jktest::Guarded out(15, -1.0f);
  JkReplicateBlockRecord replicate{block.data(), out.data(), 5, 3};
  Host().RunOnce(jk::JobId::ReplicateBlockJob, &replicate);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(jktest::Bits(out[i]), jktest::Bits(block[i % 5])) << i;
  EXPECT_TRUE(out.GuardsIntact());

  // FreeBuffersJob: two engine allocations released under their label.
  JK_REQUIRE_JOB(jk::JobId::FreeBuffersJob);
  constexpr int32_t kLabel = 11;
  auto malloc = HostService<JkMallocFn>("Engine.Memory::Malloc");
  const jkhost::MemoryStats before = jkhost::Memory(kLabel);
  void* a = malloc(100, 64, kLabel, 0);
  void* b = malloc(300, 64, kLabel, 0);
  ASSERT_TRUE(a && b);
  JkFreeBuffersRecord release{a, b, kLabel};
  Host().RunOnce(jk::JobId::FreeBuffersJob, &release);
  const jkhost::MemoryStats after = jkhost::Memory(kLabel);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.frees, before.frees + 2);
  EXPECT_EQ(after.badFrees, before.badFrees);
  EXPECT_EQ(recorder.frees, (std::vector<FreeCall>{{a, kLabel}, {b, kLabel}}));
}

// ---- the host's use of the jobs -------------------------------------------------

TEST_F(BufferJobs, HostReleasesModuleScratchThroughFreeBuffers) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  JK_REQUIRE_JOB(jk::JobId::FreeBuffersJob);
  const jkhost::MemoryStats before = jkhost::Memory(2);
  jkhost::Host& h = Host(3);
  // Ragged sizes, so that the product needs its scratch panels.
  jkhost::Tensor a = jkhost::Tensor::F32({37, 29}, jktest::RandomFloats(37 * 29, 1));
  jkhost::Tensor b = jkhost::Tensor::F32({29, 43}, jktest::RandomFloats(29 * 43, 2));
  jkhost::MatMul(h, a, b);
  const int64_t allocated = jkhost::Memory(2).liveBlocks - before.liveBlocks;
  ASSERT_GT(allocated, 0);
  EXPECT_TRUE(recorder.frees.empty());
  h.ReleaseWorkerRecords();
  EXPECT_EQ(jkhost::Memory(2).liveBlocks, before.liveBlocks);
  EXPECT_EQ(jkhost::Memory(2).badFrees, before.badFrees);
  ASSERT_EQ(static_cast<int64_t>(recorder.frees.size()), allocated);
  for (const FreeCall& call : recorder.frees) EXPECT_EQ(call.label, 2);
}

TEST_F(BufferJobs, FreeEngineBuffersPairsThePointersInOrder) {
  JK_REQUIRE_JOB(jk::JobId::FreeBuffersJob);
  constexpr int32_t kLabel = 12;
  auto malloc = HostService<JkMallocFn>("Engine.Memory::Malloc");
  const jkhost::MemoryStats before = jkhost::Memory(kLabel);
  void* a = malloc(16, 64, kLabel, 0);
  void* b = malloc(32, 64, kLabel, 0);
  void* c = malloc(48, 64, kLabel, 0);
  ASSERT_TRUE(a && b && c);
  jkhost::FreeEngineBuffers(Host(), {a, nullptr, b, c}, kLabel);
  EXPECT_EQ(recorder.frees, (std::vector<FreeCall>{{a, kLabel}, {b, kLabel}, {c, kLabel}}));
  const jkhost::MemoryStats after = jkhost::Memory(kLabel);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.badFrees, before.badFrees);
  recorder.frees.clear();
  jkhost::FreeEngineBuffers(Host(), {nullptr, nullptr}, kLabel);
  EXPECT_TRUE(recorder.frees.empty());
}

TEST_F(BufferJobs, HostFillsRepeatedBlocksByReplication) {
  JK_REQUIRE_JOB(jk::JobId::ReplicateBlockJob);
  jkhost::Host& h = Host();

  // A block of 3 words, 4 copies, then words filled in 1024-word blocks with a tail.
  const std::vector<float> block = {1.5f, -2.0f, 3.25f};
  jktest::Guarded out(12);
  jkhost::ReplicateBlock(h, out.data(), block.data(), 3, 4);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(out[i], block[i % 3]);
  EXPECT_TRUE(out.GuardsIntact());
  ASSERT_EQ(recorder.replicates.size(), 1u);
  EXPECT_EQ(recorder.replicates[0], (ReplicateCall{out.data(), block.data(), 12, 4}));

  recorder.replicates.clear();
  jktest::Guarded fill(2500, 9.0f);
  jkhost::FillF32(h, fill.data(), -0.0f, 2500);
  for (size_t i = 0; i < 2500; ++i) ASSERT_EQ(jktest::Bits(fill[i]), 0x80000000u) << i;
  EXPECT_TRUE(fill.GuardsIntact());
  ASSERT_EQ(recorder.replicates.size(), 2u);
  EXPECT_EQ(recorder.replicates[0].blockSize, 4096);
  EXPECT_EQ(recorder.replicates[0].count, 2);
  EXPECT_EQ(recorder.replicates[1].destination, fill.data() + 2048);
  EXPECT_EQ(recorder.replicates[1].blockSize, 452 * 4);
  EXPECT_EQ(recorder.replicates[1].count, 1);

  recorder.replicates.clear();
  jkhost::ReplicateBlock(h, out.data(), block.data(), 0, 4);
  jkhost::ReplicateBlock(h, out.data(), block.data(), 3, 0);
  EXPECT_TRUE(recorder.replicates.empty());
  EXPECT_THROW(jkhost::ReplicateBlock(h, out.data(), block.data(), -1, 4), jkhost::ShapeError);
}

// Gemm's C is broadcast by replication: a row once per output row, a column
// value along its row, a scalar over the whole output. The results equal the
// plain broadcast.
TEST_F(BufferJobs, GemmBroadcastsItsBiasByReplication) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  JK_REQUIRE_JOB(jk::JobId::ReplicateBlockJob);
  jkhost::Host& h = Host();
  // Rows of 6 and of 70: a column value is replicated along rows of 64 and more.
  for (const int64_t n : {6, 70}) {
    const int64_t m = 5, k = 4;
    jkhost::Tensor a = jkhost::Tensor::F32({m, k}, jktest::RandomFloats(m * k, 4));
    jkhost::Tensor b = jkhost::Tensor::F32({k, n}, jktest::RandomFloats(k * n, 5));
    jkhost::Tensor none = jkhost::Gemm(h, a, b, nullptr, {});
    struct Case {
      jkhost::Shape shape;
      size_t replicateCalls;
    };
    const Case cases[] = {{{n}, 1}, {{1, n}, 1}, {{m, 1}, n >= 64 ? size_t(m) : 0}, {{1}, 1}, {{}, 1}, {{m, n}, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(jkhost::ShapeString(c.shape));
      const int64_t count = jkhost::ElementCount(c.shape);
      jkhost::Tensor bias = jkhost::Tensor::F32(c.shape, jktest::RandomFloats(count, 6));
      jkhost::GemmAttributes attributes;
      attributes.beta = 0.5f;
      recorder.replicates.clear();
      jkhost::Tensor y = jkhost::Gemm(h, a, b, &bias, attributes);
      EXPECT_EQ(recorder.replicates.size(), c.replicateCalls);
      // The same C broadcast by hand to [m, n] is copied as it stands, so
      // the two products start from the same prefill and agree bit for bit.
      const int64_t cm = c.shape.size() == 2 ? c.shape[0] : 1;
      const int64_t cn = c.shape.empty() ? 1 : c.shape.back();
      std::vector<float> full(m * n);
      for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) full[i * n + j] = bias.data<float>()[(cm == 1 ? 0 : i) * cn + (cn == 1 ? 0 : j)];
      const jkhost::Tensor fullBias = jkhost::Tensor::F32({m, n}, full);
      const jkhost::Tensor expected = jkhost::Gemm(h, a, b, &fullBias, attributes);
      for (int64_t i = 0; i < m * n; ++i) {
        ASSERT_EQ(jktest::Bits(y.data<float>()[i]), jktest::Bits(expected.data<float>()[i])) << i;
        EXPECT_NE(y.data<float>()[i], none.data<float>()[i]) << i;
      }
    }
  }
}

TEST_F(BufferJobs, EmptyReductionsFillByReplication) {
  JK_REQUIRE_JOB(jk::JobId::ReplicateBlockJob);
  jkhost::Host& h = Host();
  jkhost::Tensor x(jkhost::DType::F32, {3, 0, 4});
  jkhost::ReduceAttributes attributes;
  attributes.axes = {1};
  jkhost::Tensor y = jkhost::Reduce(h, jkhost::ReduceOp::Min, x, attributes);
  ASSERT_EQ(y.size(), 12);
  for (float v : y.values<float>()) EXPECT_EQ(v, std::numeric_limits<float>::infinity());
  EXPECT_EQ(recorder.replicates.size(), 1u);
  jkhost::Tensor xi(jkhost::DType::I32, {3, 0, 4});
  jkhost::Tensor yi = jkhost::Reduce(h, jkhost::ReduceOp::Max, xi, attributes);
  for (int32_t v : yi.values<int32_t>()) EXPECT_EQ(v, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(recorder.replicates.size(), 2u);
}

}  // namespace
