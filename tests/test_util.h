// Shared helpers of the test suite.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "jkhost/host.h"

namespace jktest {

// Worker counts every determinism test runs under.
inline const std::vector<int>& WorkerCounts() {
  static const std::vector<int> counts = {1, 2, 7};
  return counts;
}

// One host per worker count, shared by the tests of a process.
inline jkhost::Host& HostWith(int workers) {
  static std::vector<std::unique_ptr<jkhost::Host>> hosts(64);
  auto& h = hosts.at(workers);
  if (!h) h = std::make_unique<jkhost::Host>(workers);
  return *h;
}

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

inline uint32_t Bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}
inline float FromBits(uint32_t u) {
  float x;
  std::memcpy(&x, &u, 4);
  return x;
}

// Output buffer with guard words on both sides; Check fails when the kernel
// wrote outside the span.
class Guarded {
 public:
  explicit Guarded(size_t count, float fill = 0.0f) : storage_(count + 2 * kGuard, kPattern), count_(count) {
    for (size_t i = 0; i < count; ++i) data()[i] = fill;
  }
  float* data() { return storage_.data() + kGuard; }
  size_t size() const { return count_; }
  float operator[](size_t i) const { return storage_[kGuard + i]; }
  ::testing::AssertionResult GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (Bits(storage_[i]) != Bits(kPattern)) return ::testing::AssertionFailure() << "write before the buffer";
      if (Bits(storage_[kGuard + count_ + i]) != Bits(kPattern))
        return ::testing::AssertionFailure() << "write past the buffer";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static constexpr size_t kGuard = 64;
  static inline const float kPattern = FromBits(0x7FA5A5A5u);  // a signalling NaN no kernel produces
  std::vector<float> storage_;
  size_t count_;
};

inline std::vector<float> RandomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace jktest
