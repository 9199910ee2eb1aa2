// Start-up, frame chain and batch driver, seen from a test engine of its own:
// a private copy of the module is loaded and initialized with services that
// record every call.
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/byte_routines.h"
#include "test_util.h"

namespace {

// ---- a recording test engine ------------------------------------------------

struct FakeEngine {
  std::vector<std::string> resolved;
  std::vector<std::pair<int32_t, int32_t>> batches;  // handed out in this order
  size_t nextBatch = 0;
  int stealCalls = 0;
  std::vector<std::pair<int32_t, int32_t>> patches;  // (begin, count)
  bool nullMalloc = false;    // the resolver has no allocator
  bool mallocFails = false;   // the allocator answers null
  std::string abortType, abortMessage;
  sigjmp_buf abortJump;
};

FakeEngine* g_engine = nullptr;
thread_local void* t_head = nullptr;

uint8_t FakeSteal(void*, int32_t, int32_t* begin, int32_t* end) {
  ++g_engine->stealCalls;
  if (g_engine->nextBatch >= g_engine->batches.size()) return 0;
  std::tie(*begin, *end) = g_engine->batches[g_engine->nextBatch++];
  // Only the low byte counts: a true result with other bits set is still true.
  return 1;
}
void FakePatch(void*, void*, int32_t begin, int32_t count) { g_engine->patches.emplace_back(begin, count); }
void* FakeMalloc(int64_t, int32_t, int32_t, int32_t) { return nullptr; }
[[noreturn]] void FakeAbort(const char* type, const char* message) {
  g_engine->abortType = type;
  g_engine->abortMessage = message;
  siglongjmp(g_engine->abortJump, 1);
}
void** FakeFrameChain() { return &t_head; }

void* FakeResolve(const char* name) {
  g_engine->resolved.push_back(name);
  std::string n = name;
  if (n == "Engine.Jobs::StealWorkRange") return reinterpret_cast<void*>(&FakeSteal);
  if (n == "Engine.Jobs::PatchBufferRanges") return reinterpret_cast<void*>(&FakePatch);
  if (n == "Engine.Memory::Malloc" && g_engine->nullMalloc) return nullptr;
  if (n == "Engine.Memory::Malloc" && g_engine->mallocFails) return reinterpret_cast<void*>(&FakeMalloc);
  if (n == "module_abort") return reinterpret_cast<void*>(&FakeAbort);
  return jkhost::ResolveService(name);
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_engine = &engine;
    path = jktest::PrivateModuleCopy();
    module = std::make_unique<jkhost::Module>(path, false);
  }
  void TearDown() override {
    module.reset();
    std::remove(path.c_str());
    g_engine = nullptr;
    t_head = nullptr;
  }
  void Start() { module->Initialize(&FakeResolve, &FakeFrameChain); }

  // Runs an entry on this thread the way an engine worker would; returns
  // true when the kernel raised an error.
  bool CallEntry(jk::JobId job, void* record) {
    JkJobEntryFn entry = module->Entry(job);
    if (sigsetjmp(engine.abortJump, 0) != 0) return true;
    entry(record, nullptr, nullptr, nullptr, 0);
    return false;
  }

  FakeEngine engine;
  std::string path;
  std::unique_ptr<jkhost::Module> module;
};

// Small max-pool over one 4 x 5 plane with a 2 x 2 window: 12 outputs.
struct SmallPool {
  std::vector<float> input = jktest::RandomFloats(2 * 4 * 5, 7);
  std::vector<float> output = std::vector<float>(2 * 3 * 4, -1.0f);
  JkPool2DRecord record{input.data(), output.data(), 4, 5, 3, 4, 2, 2, 1, 1, 0, 0};
};

TEST_F(RuntimeTest, InitializeMakes170ResolverCallsInRegistryOrder) {
  Start();
  std::vector<std::string> expected;
  for (const jk::JobInfo& job : jk::kJobs) {
    expected.push_back("module_abort");
    switch (job.serviceSet) {
      case 'A':
      case 'B':
        expected.push_back("Engine.Jobs::StealWorkRange");
        expected.push_back("Engine.Jobs::PatchBufferRanges");
        if (job.serviceSet == 'B') expected.push_back("Engine.Memory::Malloc");
        break;
      case 'C': expected.push_back("Engine.Memory::Free"); break;
      case 'E': expected.push_back("Engine.Memory::MemReplicate"); break;
    }
  }
  ASSERT_EQ(expected.size(), 170u);
  EXPECT_EQ(engine.resolved, expected);

  // The statics functions resolve nothing and may be called again on their own.
  for (const jk::JobInfo& job : jk::kJobs) {
    auto statics = reinterpret_cast<JkInitializeStaticsFn>(
        module->Symbol((std::string("module.initialize.statics.") + job.id).c_str()));
    ASSERT_NE(statics, nullptr);
    statics();
  }
  EXPECT_EQ(engine.resolved.size(), 170u);
}

TEST_F(RuntimeTest, ExternalsOfOneJobResolveItsSetOnly) {
  auto externals = reinterpret_cast<JkInitializeExternalsFn>(
      module->Symbol((std::string("module.initialize.externals.") + jk::Info(jk::JobId::MatMulJob).id).c_str()));
  ASSERT_NE(externals, nullptr);
  externals(&FakeResolve);
  EXPECT_EQ(engine.resolved, (std::vector<std::string>{"module_abort", "Engine.Jobs::StealWorkRange",
                                                       "Engine.Jobs::PatchBufferRanges", "Engine.Memory::Malloc"}));
}

TEST_F(RuntimeTest, WorkerWithNoBatchStealsOnceAndLeavesItsFrameChain) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  Start();
  SmallPool pool;
  JkEntryFrame outer{nullptr};
  t_head = &outer;
  EXPECT_FALSE(CallEntry(jk::JobId::MaxPool2DJob, &pool.record));
  EXPECT_EQ(engine.stealCalls, 1);
  EXPECT_TRUE(engine.patches.empty());
  EXPECT_EQ(t_head, &outer);
  for (float v : pool.output) EXPECT_EQ(v, -1.0f);
}

TEST_F(RuntimeTest, EveryBatchIsPatchedOnceEmptyOnesIncluded) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  Start();
  SmallPool pool;
  engine.batches = {{0, 5}, {5, 5}, {5, 24}};
  EXPECT_FALSE(CallEntry(jk::JobId::MaxPool2DJob, &pool.record));
  EXPECT_EQ(engine.stealCalls, 4);
  EXPECT_EQ(engine.patches, (std::vector<std::pair<int32_t, int32_t>>{{0, 5}, {5, 0}, {5, 19}}));
  EXPECT_EQ(t_head, nullptr);
}

TEST_F(RuntimeTest, SplitBatchesWriteWhatOneBatchWrites) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  Start();
  SmallPool whole, split;
  split.input = whole.input;
  split.record.input = split.input.data();
  engine.batches = {{0, 24}};
  CallEntry(jk::JobId::MaxPool2DJob, &whole.record);
  // Two workers: [0, 5) on one, [5, 24) on the other.
  engine.batches = {{0, 5}, {5, 24}};
  engine.nextBatch = 0;
  CallEntry(jk::JobId::MaxPool2DJob, &split.record);
  for (size_t i = 0; i < whole.output.size(); ++i) EXPECT_EQ(jktest::Bits(whole.output[i]), jktest::Bits(split.output[i]));
}

TEST_F(RuntimeTest, NullMallocLeavesJobsThatAllocateNothingRunnable) {
  JK_REQUIRE_JOB(jk::JobId::MaxPool2DJob);
  engine.nullMalloc = true;
  Start();
  SmallPool pool;
  engine.batches = {{0, 24}};
  EXPECT_FALSE(CallEntry(jk::JobId::MaxPool2DJob, &pool.record));
  for (float v : pool.output) EXPECT_NE(v, -1.0f);
}

TEST_F(RuntimeTest, ErrorRestoresTheFrameChainAndPassesBothStrings) {
  JK_REQUIRE_JOB(jk::JobId::MatMulJob);
  // The allocator answers null, so the multiplication cannot get its scratch
  // and raises from inside its first batch.
  engine.mallocFails = true;
  Start();
  // One ragged 4 x 20 tile of depth 8 (a single work index): the ragged
  // width needs scratch.
  jktest::RaggedTileProduct product;
  JkMatMulRecord& record = product.record;
  engine.batches = {{0, 1}};
  JkEntryFrame outer{nullptr};
  t_head = &outer;
  EXPECT_TRUE(CallEntry(jk::JobId::MatMulJob, &record));
  EXPECT_EQ(engine.abortType, "System.OutOfMemoryException");
  EXPECT_EQ(engine.abortMessage, "");
  EXPECT_EQ(t_head, &outer);
  EXPECT_EQ(engine.patches.size(), 1u);
}

}  // namespace

// The module's own memcpy / memmove / memset: every size up to a few
// blocks and some long ones, at every alignment of a 32-byte block, and for
// memmove every overlap in both directions, against a byte-by-byte model.
TEST(ByteRoutines, CopyMoveAndFillMatchTheByteModel) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 100; ++n) sizes.push_back(n);
  for (size_t n : {127, 128, 129, 1000, 4099}) sizes.push_back(n);
  constexpr size_t kSlack = 160;
  std::vector<unsigned char> pattern(4099 + 2 * kSlack + 64);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 131 + 7);
  for (size_t n : sizes) {
    for (size_t align = 0; align < 32; align += (n > 200 ? 7 : 1)) {
      SCOPED_TRACE("size " + std::to_string(n) + ", alignment " + std::to_string(align));
      // Copy into a separate buffer, and fill; bytes around the range keep.
      std::vector<unsigned char> got(pattern.size(), 0xAB), want(pattern.size(), 0xAB);
      jk::bytes::CopyForward(got.data() + kSlack + align, pattern.data() + 3, n);
      for (size_t i = 0; i < n; ++i) want[kSlack + align + i] = pattern[3 + i];
      ASSERT_EQ(got, want);
      jk::bytes::Fill(got.data() + kSlack + align, 0x5C, n);
      for (size_t i = 0; i < n; ++i) want[kSlack + align + i] = 0x5C;
      ASSERT_EQ(got, want);
      // Overlapping moves, the destination below and above the source.
      for (ptrdiff_t shift : {-100, -40, -33, -32, -31, -17, -8, -3, -1, 0, 1, 3, 8, 17, 31, 32, 33, 40, 100}) {
        std::vector<unsigned char> buf(pattern), model(pattern);
        unsigned char* s = buf.data() + kSlack + align;
        jk::bytes::Move(s + shift, s, n);
        std::vector<unsigned char> src(model.begin() + static_cast<ptrdiff_t>(kSlack + align),
                                       model.begin() + static_cast<ptrdiff_t>(kSlack + align + n));
        for (size_t i = 0; i < n; ++i) model[kSlack + align + shift + i] = src[i];
        ASSERT_EQ(buf, model) << "shift " << shift;
      }
    }
  }
}
