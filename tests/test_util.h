// Shared helpers of the test suite.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <new>
#include <utility>
#include <random>
#include <vector>

#include "jkhost/host.h"
#include "jobkernels/records/matmul.h"
#include "jksupport/bits.h"
#include "jksupport/hosts.h"

namespace jktest {

// A copy of the module file under a new name: loaded next to the shared
// module it gets an instance (and a service table) of its own.
inline std::string PrivateModuleCopy() {
  char path[] = "/tmp/jobkernels-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ifstream in(JK_MODULE_PATH, std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  out << in.rdbuf();
  return path;
}

// Worker counts every determinism test runs under.
inline const std::vector<int>& WorkerCounts() {
  static const std::vector<int> counts = {1, 2, 7};
  return counts;
}

// One host per worker count, shared by the tests of a process.
using jksupport::HostWith;

// Run options: a fixed batch size, or random batch sizes from a seed.
inline jkhost::RunOptions Split(int workers, int32_t batch, bool random = false, uint32_t seed = 1) {
  jkhost::RunOptions o;
  o.workers = workers;
  o.batchSize = batch;
  o.randomBatches = random;
  o.seed = seed;
  return o;
}

inline bool JobBuilt(jk::JobId job) { return jkhost::Module::Shared().Entry(job) != nullptr; }

#define JK_REQUIRE_JOB(job)                                                   \
  do {                                                                        \
    if (!::jktest::JobBuilt(job)) GTEST_SKIP() << "job not built in this module"; \
  } while (0)

using jksupport::Bits;
using jksupport::FromBits;

// Output buffer guarded on both sides twice over. Inaccessible pages lie
// before and after it, so that a write (or read) that strays far from the
// span faults at once; every byte between those pages and the span holds a
// guard pattern (at least kGuard words on each side, the end of the span
// kGuard words before the page that follows), which GuardsIntact checks for
// the writes that stay close.
class Guarded {
 public:
  explicit Guarded(size_t count, float fill = 0.0f) : count_(count) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t inner = (count + 2 * kGuard) * sizeof(float);
    mappedBytes_ = ((inner + page - 1) / page + 2) * page;
    void* p = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mapped_ = static_cast<unsigned char*>(p);
    // The first and last pages become inaccessible; the span ends kGuard
    // words before the last one.
    mprotect(mapped_, page, PROT_NONE);
    mprotect(mapped_ + mappedBytes_ - page, page, PROT_NONE);
    writable_ = reinterpret_cast<float*>(mapped_ + page);
    writableCount_ = (mappedBytes_ - 2 * page) / sizeof(float);
    data_ = writable_ + writableCount_ - kGuard - count;
    for (size_t i = 0; i < writableCount_; ++i) writable_[i] = kPattern;
    for (size_t i = 0; i < count; ++i) data_[i] = fill;
  }
  Guarded(const Guarded& other) : Guarded(other.count_) { std::memcpy(data_, other.data_, count_ * sizeof(float)); }
  Guarded& operator=(const Guarded& other) {
    if (this != &other) {
      Guarded copy(other);
      Swap(copy);
    }
    return *this;
  }
  ~Guarded() {
    if (mapped_) munmap(mapped_, mappedBytes_);
  }

  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return count_; }
  float operator[](size_t i) const { return data_[i]; }
  ::testing::AssertionResult GuardsIntact() const {
    const size_t before = static_cast<size_t>(data_ - writable_);
    for (size_t i = 0; i < writableCount_; ++i) {
      if (i >= before && i < before + count_) continue;
      if (Bits(writable_[i]) != Bits(kPattern))
        return ::testing::AssertionFailure() << (i < before ? "write before the buffer, " : "write past the buffer, ")
                                             << (i < before ? before - i : i - before - count_ + 1) << " words away";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  void Swap(Guarded& other) {
    std::swap(mapped_, other.mapped_);
    std::swap(mappedBytes_, other.mappedBytes_);
    std::swap(writable_, other.writable_);
    std::swap(writableCount_, other.writableCount_);
    std::swap(data_, other.data_);
    std::swap(count_, other.count_);
  }

  static constexpr size_t kGuard = 64;
  static inline const float kPattern = FromBits(0x7FA5A5A5u);  // a signalling NaN no kernel produces
  unsigned char* mapped_ = nullptr;
  size_t mappedBytes_ = 0;
  float* writable_ = nullptr;  // between the two inaccessible pages
  size_t writableCount_ = 0;
  float* data_ = nullptr;
  size_t count_;
};

inline std::vector<float> RandomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Runs an operator call that must be refused: an UnsupportedError when
// `unsupported` is set, a ShapeError otherwise, its message naming `mentions`.
template <typename Fn>
void ExpectRefused(Fn call, bool unsupported, const char* mentions) {
  try {
    call();
    FAIL() << "not refused";
  } catch (const jkhost::UnsupportedError& e) {
    EXPECT_TRUE(unsupported) << e.what();
    EXPECT_THAT(e.what(), ::testing::HasSubstr(mentions));
  } catch (const jkhost::ShapeError& e) {
    EXPECT_FALSE(unsupported) << e.what();
    EXPECT_THAT(e.what(), ::testing::HasSubstr(mentions));
  }
}

// A 4 x 20 product over depth 8 in one ragged tile: the job needs scratch for it.
struct RaggedTileProduct {
  std::vector<float> a = std::vector<float>(4 * 8, 1.0f), b = std::vector<float>(8 * 20, 1.0f),
                     c = std::vector<float>(4 * 20, 0.0f);
  JkMatMulRecord record{};
  RaggedTileProduct() {
    record.a = a.data();
    record.b = b.data();
    record.c = c.data();
    record.m = 4;
    record.n = 20;
    record.k = 8;
    record.strideA = 8;
    record.strideB = record.strideC = 20;
    record.blocksPerBatch = 1;
    record.blockM = 4;
    record.blockN = 24;
    record.blockK = 8;
    for (int i = 0; i < 8; ++i) record.aBatchDivisors[i] = record.bBatchDivisors[i] = 1;
  }
};

}  // namespace jktest
