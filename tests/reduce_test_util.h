// Shared pieces of the reduce family's tests: the views of a tensor as
// [outer, length, inner], the run options, guarded outputs, the family's rows
// from its one list, and the single-column edge-case runner.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "kernels/reduce/reduce.h"
#include "test_util.h"

namespace jkreducetest {

using jk::JobId;
using jk::reduce::Element;
using jk::reduce::Op;
using jk::reduce::Record;
using jktest::Bits;
using jktest::FromBits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

struct View {
  int32_t outer, length, inner;
  int32_t count() const { return outer * inner; }
  int32_t size() const { return outer * length * inner; }
  size_t At(int32_t o, int32_t k) const {  // input offset of element k of column o
    return (static_cast<size_t>(o / inner) * length + k) * inner + o % inner;
  }
};

// One worker, one batch over every index: the reference run, in which runs of
// 8 or more columns take the vector passes.
inline jkhost::RunOptions OneBatch() { return jktest::Split(1, 1 << 30); }

// The splits every determinism check runs: fixed batches that start inside
// an outer block, and random batch sizes from 1 to 18, so that the same
// column falls in a vector pass in one split and in a single-column pass in
// another.
inline std::vector<jkhost::RunOptions> Splits() {
  std::vector<jkhost::RunOptions> s;
  for (int w : jktest::WorkerCounts()) {
    s.push_back(jktest::Split(w, 13));
    s.push_back(jktest::Split(w, 9, true, 11u + w));
  }
  s.push_back(jktest::Split(2, 1));
  s.push_back(jktest::Split(2, 100));  // runs long enough for the widest passes
  return s;
}

// Output buffer of `count` 32-bit elements with guards; read back as T. It
// starts poisoned (a NaN, and as an integer a value no test expects), as an
// engine's uninitialised memory would be: every element a job must write has
// to be written.
template <typename T>
struct Output {
  explicit Output(size_t count) : buffer(count, FromBits(0x7FC0DEADu)) {}
  T* data() { return reinterpret_cast<T*>(buffer.data()); }
  std::vector<T> values() {
    std::vector<T> v(buffer.size());
    std::memcpy(v.data(), buffer.data(), v.size() * 4);
    return v;
  }
  jktest::Guarded buffer;
};

template <typename T>
std::vector<uint32_t> BitsOf(const std::vector<T>& v) {
  std::vector<uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * 4);
  return b;
}

// The family's rows of the given records, named from the registry.
template <typename Row, typename Make>
std::vector<Row> RowsOf(std::initializer_list<Record> records, Make make) {
  std::vector<Row> rows;
  for (const jk::reduce::Member& m : jk::reduce::kMembers)
    if (std::find(records.begin(), records.end(), m.record) != records.end()) rows.push_back(make(m));
  return rows;
}

inline std::vector<int32_t> DataI32(Op op, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> v(n);
  for (auto& x : v) {
    if (op == Op::Prod) x = static_cast<int32_t>(rng() % 7) - 3;                 // wraps after ~20 factors
    else if (op == Op::SumSquare) x = static_cast<int32_t>(rng() % 100001) - 50000;  // squares wrap
    else x = static_cast<int32_t>(rng());                                         // sums wrap
  }
  return v;
}

template <typename T>
std::vector<T> Column(const std::vector<T>& input, View v, int32_t o) {
  std::vector<T> c(v.length);
  for (int32_t k = 0; k < v.length; ++k) c[k] = input[v.At(o, k)];
  return c;
}

// Edge cases of single columns, run in the contiguous layout and replicated
// over 12 columns of a strided layout (8 in a vector pass, 4 one at a time):
// all 13 results must be the expected bits.
struct ColumnCase {
  JobId job;
  std::vector<float> column;  // I32 members: integer values
  uint32_t expected;          // bits of the result
};

// Element bits of a column given as floats; for I32 members the values are
// integers, and the two ends of the int32 range saturate.
inline std::vector<uint32_t> ColumnBits(const std::vector<float>& column, bool i32) {
  std::vector<uint32_t> bits(column.size());
  for (size_t k = 0; k < column.size(); ++k) {
    const float x = column[k];
    bits[k] = !i32 ? Bits(x)
              : x <= -2147483648.0f ? 0x80000000u
              : x >= 2147483647.0f  ? 0x7FFFFFFFu
                                    : static_cast<uint32_t>(static_cast<int32_t>(x));
  }
  return bits;
}

template <typename Run>
void CheckColumnBits(const std::vector<uint32_t>& column, uint32_t expected, Run run) {
  const int32_t n = static_cast<int32_t>(column.size());
  std::vector<uint32_t> strided(n * 12);
  for (int32_t k = 0; k < n; ++k)
    for (int j = 0; j < 12; ++j) strided[k * 12 + j] = column[k];
  const auto a = run(column, View{1, n, 1});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], expected) << "contiguous";
  const auto b = run(strided, View{1, n, 12});
  for (int j = 0; j < 12; ++j) EXPECT_EQ(b[j], expected) << "strided column " << j;
}

template <typename Run>
void CheckColumnCase(const std::vector<float>& column, uint32_t expected, bool i32, Run run) {
  CheckColumnBits(ColumnBits(column, i32), expected, run);
}

}  // namespace jkreducetest
