// Axis reductions, index reductions, Hardmax and cumulative sums, through the
// exported entries of the module, against sequential references.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "jkhost/ops/reduce.h"
#include "kernels/reduce/reduce.h"
#include "math/math.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jkhost::DType;
using jkhost::Tensor;
using jktest::Bits;
using jktest::FromBits;

// kMax, negated for maxima, is where the reference maximum and minimum start. Infinities never
// replace it on the wrong side, so a maximum over nothing but -kInf comes out as -kMax.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

// A tensor seen as outer blocks of length rows of inner elements, with the middle dimension being
// worked on. A column is one run along that dimension, and the columns are numbered 0 to count() -
// 1, which is also the index range handed to a job.
struct View {
  int32_t outer, length, inner;
  int32_t count() const { return outer * inner; }
  int32_t size() const { return outer * length * inner; }
  // o / inner picks the outer block and o % inner the position within a row, so inner must not be
  // 0. In the view {2, 5, 12}, column 13 at k = 2 lies at (1 * 5 + 2) * 12 + 1 = 85.
  size_t At(int32_t o, int32_t k) const {  // input offset of element k of column o
    return (static_cast<size_t>(o / inner) * length + k) * inner + o % inner;
  }
};

// One worker, one batch over every index: the reference run, in which runs of
// 8 or more columns take the vector passes.
jkhost::RunOptions OneBatch() { return jktest::Split(1, 1 << 30); }

// The splits every determinism check runs: fixed batches that start inside
// an outer block, and random batch sizes from 1 to 18, so that the same
// column falls in a vector pass in one split and in a single-column pass in
// another.
std::vector<jkhost::RunOptions> Splits() {
  std::vector<jkhost::RunOptions> s;
  for (int w : jktest::WorkerCounts()) {
    s.push_back(jktest::Split(w, 13));
    // The seed changes with the worker count, so each count also sees a different random split
    // while the run stays repeatable.
    s.push_back(jktest::Split(w, 9, true, 11u + w));
  }
  // Batches of a single index leave no neighbouring columns to group, which forces the
  // one-at-a-time passes.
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
    // Copies 4 bytes per element, so T has to be a 32-bit type, as float and int32_t are.
    std::memcpy(v.data(), buffer.data(), v.size() * 4);
    return v;
  }
  jktest::Guarded buffer;
};

// Comparing bits rather than floats lets equal NaNs match and tells -0 from +0, neither of which a
// float comparison does. T must be 32 bits wide.
template <typename T>
std::vector<uint32_t> BitsOf(const std::vector<T>& v) {
  std::vector<uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * 4);
  return b;
}

// ---- the reduction family ------------------------------------------------------

using jk::reduce::Element;
using jk::reduce::Op;
using jk::reduce::Record;

// One row of the test table: which job to run, whether its elements are int32, the operation to
// check it against, and the name for messages.
struct Member {
  JobId job;
  bool i32;
  Op op;
  const char* name;
};

// The family's rows of the given records, named from the registry.
template <typename Row, typename Make>
std::vector<Row> RowsOf(std::initializer_list<Record> records, Make make) {
  // Walks the registry rather than a list kept here, so a job registered under one of the given
  // records is tested without a change to this file. Rows keep the registry's order.
  std::vector<Row> rows;
  for (const jk::reduce::Member& m : jk::reduce::kMembers)
    if (std::find(records.begin(), records.end(), m.record) != records.end()) rows.push_back(make(m));
  return rows;
}

// ReduceLog jobs share these tests with the plain reductions; RunReduce picks the matching record
// layout for each.
const std::vector<Member> kMembers = RowsOf<Member>({Record::Reduce, Record::ReduceLog}, [](const jk::reduce::Member& m) {
  return Member{m.job, m.element == Element::I32, m.op, jk::Info(m.job).name};
});

// True for members whose result does not depend on grouping: wrapping integer arithmetic is
// associative, and float maxima and minima must match the sequential bits. The remaining float
// members may reassociate in the contiguous path.
bool OrderFixed(const Member& m) { return m.i32 || m.op == Op::Max || m.op == Op::Min; }

// Sequential reference of one column, strictly in increasing k, with the
// module's own scalar primitives for the final step.
float ReferenceF32(Op op, const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  float acc = 0.0f;
  switch (op) {
    case Op::Max:
      // Starts at -kMax, not -infinity, so the result never falls below it. The comparison takes v
      // whenever it is false: a later equal zero wins, and a NaN replaces acc but is itself
      // replaced by the next element. {1, NaN, 0.5} gives 0.5, while a NaN in last place stays.
      acc = -kMax;
      for (float v : x) acc = acc > v ? acc : v;
      return acc;
    case Op::Min:
      acc = kMax;
      for (float v : x) acc = acc < v ? acc : v;
      return acc;
    case Op::Prod:
      acc = 1.0f;
      for (float v : x) acc *= v;
      return acc;
    case Op::LogSumExp: {
      // The maximum is found first so that exp(v - m) is at most 1 for finite values. For a column
      // of -infinity m stays at -kMax, the terms are 0 and the logarithm gives -infinity.
      float m = -kMax;
      for (float v : x) m = m > v ? m : v;
      for (float v : x) acc += jk::math::ExpF32(v - m);
      return jk::math::LogF32(acc) + m;
    }
    default: break;
  }
  for (float v : x) {
    // The squares use a fused multiply-add, which rounds once per element. A separate multiply and
    // add would round twice and could miss the expected bits.
    if (op == Op::L1) acc += std::fabs(v);
    else if (op == Op::SumSquare || op == Op::L2 || op == Op::MeanSquare) acc = std::fma(v, v, acc);
    else acc += v;
  }
  if (op == Op::L2 || op == Op::SqrtSum) return jk::math::SqrtF32(acc);
  // Multiplies by the rounded reciprocal instead of dividing by n; the two can differ in the last
  // bit, and the jobs are compared bit for bit.
  if (op == Op::Mean || op == Op::MeanSquare) return acc * (1.0f / static_cast<float>(n));
  if (op == Op::LogSum) return jk::math::LogF32(acc);
  return acc;
}

int32_t ReferenceI32(Op op, const std::vector<int32_t>& x) {
  // Sums and products run in uint32_t, where overflow wraps modulo 2^32; in int32_t it would be
  // undefined. Max and Min use `extreme` instead.
  uint32_t acc = op == Op::Prod ? 1u : 0u;
  int32_t extreme = op == Op::Max ? INT32_MIN : INT32_MAX;
  for (int32_t v : x) {
    const uint32_t u = static_cast<uint32_t>(v);
    switch (op) {
      case Op::Max: extreme = std::max(extreme, v); break;
      case Op::Min: extreme = std::min(extreme, v); break;
      case Op::Sum: acc += u; break;
      case Op::Prod: acc *= u; break;
      // Negation in unsigned arithmetic gives the magnitude without overflow trouble. INT32_MIN
      // maps to itself, 0x80000000, and so stays negative when read back as int32.
      case Op::L1: acc += v < 0 ? 0u - u : u; break;
      case Op::SumSquare: acc += u * u; break;
      // A float-only operation paired with int32 data is a mistake in the table, so it is reported
      // rather than given a made-up result.
      default: ADD_FAILURE();
    }
  }
  return op == Op::Max || op == Op::Min ? extreme : static_cast<int32_t>(acc);
}

// Double-precision value of a float reduction and the bound the reassociated
// contiguous path must meet: the sum of |terms| times (n + 2) units of 2^-24,
// carried through the final step.
struct Exact {
  // The nearly exact result, and how far the float result may lie from it.
  double value;
  double bound;
};

Exact ExactF32(Op op, const std::vector<float>& x) {
  const double eps = std::ldexp(1.0, -24);
  const double n = static_cast<double>(x.size());
  double s = 0, mag = 0;
  if (op == Op::Prod) {
    double p = 1;
    for (float v : x) p *= v;
    // Errors of a product are relative, so the bound scales with |p| itself and needs no separate
    // sum of magnitudes.
    return {p, std::fabs(p) * (n + 2) * eps};
  }
  if (op == Op::LogSumExp) {
    double m = -kMax;
    for (float v : x) m = std::max(m, static_cast<double>(v));
    // The largest element contributes exp(0) = 1, so the sum is at least 1 and its logarithm
    // cannot be negative. The bound therefore needs no division by a small sum.
    for (float v : x) s += std::exp(v - m);
    // every term is within one ulp and the sum is at least 1
    return {std::log(s) + m, (n + 4) * eps + 4 * eps * std::fabs(std::log(s) + m)};
  }
  for (float v : x) {
    const double t = op == Op::L1 ? std::fabs(v)
                     : (op == Op::SumSquare || op == Op::L2 || op == Op::MeanSquare) ? double(v) * v
                                                                                       : v;
    s += t;
    // The rounding error follows the size of the terms, not the size of the sum: 1 and -1 cancel
    // in s but add up to 2 in mag.
    mag += std::fabs(t);
  }
  // For 100 terms whose magnitudes add up to 50 this is 102 * 50 * 2^-24, about 3e-4.
  const double err = (n + 2) * eps * mag;
  switch (op) {
    case Op::L2:
    // An error e in s becomes about e / (2 * sqrt(s)) after the root. The second term allows for
    // the root's own rounding. s must be positive, which the data for these members provides.
    case Op::SqrtSum: return {std::sqrt(s), err / (2 * std::sqrt(s)) + std::sqrt(s) * std::ldexp(1.0, -20)};
    case Op::Mean:
    // Dividing by n scales the error of the sum down too; the extra 2 * eps covers rounding the
    // reciprocal and the multiplication by it.
    case Op::MeanSquare: return {s / n, (err + 2 * eps * std::fabs(s)) / n};
    // The slope of the logarithm is 1 / s, hence err / s, plus a few units for the logarithm
    // itself. This also relies on a positive sum.
    case Op::LogSum: return {std::log(s), err / s + 4 * eps * std::fabs(std::log(s))};
    default: return {s, err};
  }
}

// Data that reaches the interesting parts of each member: integers that wrap,
// products near 1, positive sums under square roots and logarithms.
std::vector<float> DataF32(Op op, size_t n, uint32_t seed) {
  if (op == Op::Prod) return jktest::RandomFloats(n, seed, 0.9f, 1.1f);
  if (op == Op::SqrtSum || op == Op::LogSum) return jktest::RandomFloats(n, seed, 0.0f, 1.0f);
  // Spans 40 units of exponent, so the terms range from 1 down to about exp(-40), and small ones
  // vanish next to large ones.
  if (op == Op::LogSumExp) return jktest::RandomFloats(n, seed, -20.0f, 20.0f);
  return jktest::RandomFloats(n, seed, -1.0f, 1.0f);
}

std::vector<int32_t> DataI32(Op op, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> v(n);
  for (auto& x : v) {
    // For SumSquare the values reach 50000 either way, and 50000 squared is 2,500,000,000, already
    // past INT32_MAX, so even one square can wrap.
    if (op == Op::Prod) x = static_cast<int32_t>(rng() % 7) - 3;                 // wraps after ~20 factors
    else if (op == Op::SumSquare) x = static_cast<int32_t>(rng() % 100001) - 50000;  // squares wrap
    else x = static_cast<int32_t>(rng());                                         // sums wrap
  }
  return v;
}

// Runs one reduction job over `input` viewed as v; returns the output bits.
template <typename T>
std::vector<uint32_t> RunReduce(const Member& m, const std::vector<T>& input, View v, const jkhost::RunOptions& o) {
  // The work count is the number of columns, and each column writes a single output, so the buffer
  // holds count() elements and no more.
  Output<T> out(v.count());
  jkhost::Host& host = jktest::HostWith(o.workers);
  // The two record kinds have different layouts, so the job's registered kind decides which is
  // filled in. T can also be uint32_t holding raw element bits, as the edge-case tests pass it;
  // the job reads memory by its own element type.
  if (jk::reduce::RecordOf(m.job) == Record::ReduceLog) {
    JkReduceLogRecord r{reinterpret_cast<const float*>(input.data()), reinterpret_cast<float*>(out.data()),
                        v.length, v.inner};
    host.Run(m.job, r, v.count(), o);
  } else {
    // The trailing 0 is the reciprocalLength field. The mean jobs fill it in themselves, as
    // MeanStoresReciprocalLength checks.
    JkReduceRecord r{input.data(), out.data(), v.length, v.inner, 0.0f};
    host.Run(m.job, r, v.count(), o);
  }
  EXPECT_TRUE(out.buffer.GuardsIntact()) << m.name;
  return BitsOf(out.values());
}

template <typename T>
std::vector<T> Column(const std::vector<T>& input, View v, int32_t o) {
  // Gathers one column into consecutive elements, so the references need to know nothing of the
  // layout.
  std::vector<T> c(v.length);
  for (int32_t k = 0; k < v.length; ++k) c[k] = input[v.At(o, k)];
  return c;
}

// Shapes below, at and above the 32, 8 and 4 blocks; inner lengths that give
// 32-column, 8-column and single-column passes.
const View kViews[] = {{5, 1, 1},  {3, 3, 1},   {4, 7, 1},   {2, 32, 1},  {3, 37, 1}, {2, 100, 1},
                       {3, 1, 13}, {2, 5, 12},  {3, 33, 7},  {2, 9, 41},  {2, 4, 70}, {1, 2, 3}};

TEST(ReduceFamily, BothPathsAgainstSequentialReference) {
  for (const Member& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    for (const View& v : kViews) {
      SCOPED_TRACE(testing::Message() << m.name << " view " << v.outer << "x" << v.length << "x" << v.inner);
      // The seed mixes view and job, giving each combination its own data while a failure stays
      // reproducible.
      const uint32_t seed = static_cast<uint32_t>(v.size() * 31 + static_cast<int>(m.job));
      const bool contiguous = v.inner == 1;
      if (m.i32) {
        const auto input = DataI32(m.op, v.size(), seed);
        const auto got = RunReduce(m, input, v, OneBatch());
        // Integer results must match exactly in both layouts, because wrapping arithmetic gives
        // the same bits in any grouping.
        for (int32_t o = 0; o < v.count(); ++o)
          ASSERT_EQ(static_cast<int32_t>(got[o]), ReferenceI32(m.op, Column(input, v, o))) << "output " << o;
        continue;
      }
      const auto input = DataF32(m.op, v.size(), seed);
      const auto got = RunReduce(m, input, v, OneBatch());
      for (int32_t o = 0; o < v.count(); ++o) {
        const auto column = Column(input, v, o);
        const float value = FromBits(got[o]);
        // The strided path and the fixed-order members follow the sequential
        // order exactly; the contiguous float sums are reassociated.
        if (!contiguous || OrderFixed(m) || (m.op == Op::LogSumExp && v.length < 8)) {
          // Below 8 elements log-sum-exp has just its scalar loop, which is sequential, so the
          // exact comparison applies even in the contiguous layout.
          ASSERT_EQ(got[o], Bits(ReferenceF32(m.op, column))) << "output " << o << " = " << value;
        } else {
          // Reassociated sums differ from the sequential float reference in their last bits, so
          // they are measured against double precision.
          // ContiguousFloatResultsFollowTheDocumentedOrder pins down the exact bits.
          const Exact e = ExactF32(m.op, column);
          ASSERT_NEAR(value, e.value, e.bound) << "output " << o;
        }
      }
    }
  }
}

TEST(ReduceFamily, IdenticalUnderAnyWorkersAndSplit) {
  // One contiguous view with a length past 32, and two strided ones whose inner lengths, 21 and
  // 45, are not multiples of 8, so column groups and leftovers both occur and the batches of 13
  // cut through blocks.
  const View views[] = {{6, 37, 1}, {5, 9, 21}, {3, 2, 45}};
  for (const Member& m : kMembers) {
    JK_REQUIRE_JOB(m.job);
    for (const View& v : views) {
      SCOPED_TRACE(testing::Message() << m.name << " inner " << v.inner);
      const auto f = DataF32(m.op, v.size(), 7);
      const auto i = DataI32(m.op, v.size(), 7);
      // The single-batch run serves as reference here; its correctness is the business of the test
      // above. Compared as bits, so a NaN or a zero of the other sign counts too.
      const auto once = m.i32 ? RunReduce(m, i, v, OneBatch()) : RunReduce(m, f, v, OneBatch());
      for (const auto& s : Splits()) {
        const auto got = m.i32 ? RunReduce(m, i, v, s) : RunReduce(m, f, v, s);
        ASSERT_EQ(got, once) << "workers " << s.workers << " batch " << s.batchSize << " random " << s.randomBatches;
      }
    }
  }
}

// Edge cases of single columns, run in the contiguous layout and replicated
// over 12 columns of a strided layout (8 in a vector pass, 4 one at a time):
// all 13 results must be the expected bits.
struct ColumnCase {
  // expected is kept as bits because many cases turn on the sign of a zero or on a NaN, which a
  // float comparison would miss.
  JobId job;
  std::vector<float> column;  // I32 members: integer values
  uint32_t expected;          // bits of the result
};

// Element bits of a column given as floats; for I32 members the values are
// integers, and the two ends of the int32 range saturate.
std::vector<uint32_t> ColumnBits(const std::vector<float>& column, bool i32) {
  std::vector<uint32_t> bits(column.size());
  for (size_t k = 0; k < column.size(); ++k) {
    const float x = column[k];
    // The literal 2147483647.0f rounds up to 2^31, which int32 cannot hold, so both ends of the
    // range are mapped before the cast. An integer column must not contain NaN, since that
    // conversion is undefined.
    bits[k] = !i32 ? Bits(x)
              : x <= -2147483648.0f ? 0x80000000u
              : x >= 2147483647.0f  ? 0x7FFFFFFFu
                                    : static_cast<uint32_t>(static_cast<int32_t>(x));
  }
  return bits;
}

// run takes element bits and a View and returns the output bits, so the value and index reductions
// can share this check.
template <typename Run>
void CheckColumnBits(const std::vector<uint32_t>& column, uint32_t expected, Run run) {
  const int32_t n = static_cast<int32_t>(column.size());
  // Repeats each element 12 times in a row. Element k of copy j sits at k * 12 + j, just where
  // View{1, n, 12}.At(j, k) looks for it.
  std::vector<uint32_t> strided(n * 12);
  for (int32_t k = 0; k < n; ++k)
    for (int j = 0; j < 12; ++j) strided[k * 12 + j] = column[k];
  const auto a = run(column, View{1, n, 1});
  // Asserted before a[0] is read, so an output of the wrong size ends the check instead of reading
  // out of bounds.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], expected) << "contiguous";
  const auto b = run(strided, View{1, n, 12});
  for (int j = 0; j < 12; ++j) EXPECT_EQ(b[j], expected) << "strided column " << j;
}

template <typename Run>
void CheckColumnCase(const std::vector<float>& column, uint32_t expected, bool i32, Run run) {
  CheckColumnBits(ColumnBits(column, i32), expected, run);
}

const Member& MemberOf(JobId job) {
  for (const Member& m : kMembers)
    if (m.job == job) return m;
  // A job missing from the table throws, since there is no element to return a reference to. The
  // reference returned otherwise points into kMembers, which lives as long as the program.
  throw std::logic_error("not a member");
}

TEST(ReduceFamily, EdgeCases) {
  // Close to the largest single, about 3.4e38, so adding two of these overflows. Log-sum-exp must
  // shift by the maximum to give log(3) + big instead of infinity.
  const float big = 3.0e38f;
  // The NaN at index 5 lies in the first block of 32, and the 0.25 after it replaces it. The final
  // -0.5 is smaller, so the maximum is 0.25.
  const std::vector<float> long40 = [] {
    std::vector<float> v(40, 0.25f);
    v[5] = kNaN;
    v[39] = -0.5f;
    return v;
  }();
  // Zero extremes in lanes whose combination order differs from k order: the
  // last zero along the axis decides the sign.
  auto zeros = [](float fill, float at23, float at30) {
    std::vector<float> v(32, fill);
    v[23] = at23;
    v[30] = at30;
    return v;
  };
  // Max and Min start at the largest finite values, so a column of infinities on the far side
  // returns that start, 0xFF7FFFFF or 0x7F7FFFFF. The integer cases wrap: INT32_MAX + 1 and the
  // magnitude of INT32_MIN both give 0x80000000. Log-sum-exp of a lone -0 is log(1) + -0, which is
  // +0.
  const ColumnCase cases[] = {
      {JobId::ReduceMaxF32Job, zeros(-1.0f, 0.0f, -0.0f), 0x80000000u},
      {JobId::ReduceMaxF32Job, zeros(-1.0f, -0.0f, 0.0f), 0u},
      {JobId::ReduceMinF32Job, zeros(1.0f, 0.0f, -0.0f), 0x80000000u},
      {JobId::ReduceMinF32Job, zeros(1.0f, -0.0f, 0.0f), 0u},
      {JobId::ReduceMaxF32Job, {-kInf, -kInf}, 0xFF7FFFFFu},
      {JobId::ReduceMinF32Job, {kInf, kInf}, 0x7F7FFFFFu},
      {JobId::ReduceMaxF32Job, {1.0f, kNaN, 0.5f}, Bits(0.5f)},
      {JobId::ReduceMinF32Job, {1.0f, kNaN, 2.0f}, Bits(2.0f)},
      {JobId::ReduceMaxF32Job, {1.0f, 2.0f, kNaN}, Bits(kNaN)},
      {JobId::ReduceMaxF32Job, long40, Bits(0.25f)},  // NaN in the vector part, lost
      {JobId::ReduceMaxF32Job, {0.0f, -0.0f}, 0x80000000u},
      {JobId::ReduceMaxF32Job, {-0.0f, 0.0f}, 0u},
      {JobId::ReduceMinF32Job, {0.0f, -0.0f}, 0x80000000u},
      {JobId::ReduceSumI32Job, {2147483647.0f, 1.0f}, 0x80000000u},
      {JobId::ReduceL1I32Job, {-2147483648.0f}, 0x80000000u},
      {JobId::ReduceL2F32Job, {0.0f, 0.0f, 0.0f}, 0u},
      {JobId::ReduceSqrtSumF32Job, {-4.0f, 1.0f}, Bits(jk::math::SqrtF32(-3.0f))},
      {JobId::ReduceMeanF32Job, {1.0f, 2.0f, 4.0f}, Bits(7.0f * (1.0f / 3.0f))},
      {JobId::ReduceLogSumExpF32Job, {2.5f}, Bits(2.5f)},
      {JobId::ReduceLogSumExpF32Job, {-0.0f}, 0u},
      {JobId::ReduceLogSumExpF32Job, {-kInf, -kInf, -kInf}, Bits(-kInf)},
      {JobId::ReduceLogSumExpF32Job, {0.0f, 0.0f}, Bits(jk::math::LogF32(2.0f))},
      {JobId::ReduceLogSumF32Job, {0.0f, 0.0f}, Bits(-kInf)},
      {JobId::ReduceLogSumExpF32Job, {big, big, big}, Bits(jk::math::LogF32(3.0f) + big)},
  };
  for (const ColumnCase& c : cases) {
    const Member& m = MemberOf(c.job);
    JK_REQUIRE_JOB(m.job);
    SCOPED_TRACE(m.name);
    // The columns arrive as raw bits whatever the element type, so integers and NaN payloads reach
    // the job unchanged.
    CheckColumnCase(c.column, c.expected, m.i32, [&](const std::vector<uint32_t>& in, View v) {
      return RunReduce(m, in, v, OneBatch());
    });
  }
  // A NaN sum stays NaN under the square root in both paths.
  CheckColumnCase({1.0f, kNaN}, Bits(jk::math::SqrtF32(kNaN)), false, [&](const std::vector<uint32_t>& in, View v) {
    return RunReduce(MemberOf(JobId::ReduceSqrtSumF32Job), in, v, OneBatch());
  });
  // Confirms that the expected bits used just above are really those of a NaN.
  EXPECT_TRUE(std::isnan(jk::math::SqrtF32(kNaN)));
  // (1, -3): a negative sum gives NaN.
  EXPECT_TRUE(std::isnan(FromBits(RunReduce(MemberOf(JobId::ReduceLogSumF32Job), std::vector<float>{1.0f, -3.0f},
                                            View{1, 2, 1}, OneBatch())[0])));
  // Near the largest single the result stays finite.
  EXPECT_TRUE(std::isfinite(FromBits(Bits(jk::math::LogF32(3.0f) + big))));
}

// Random columns sprinkled with NaN, infinities, the extreme finite values
// and both zeros: the F32 maxima and minima give the sequential bits in both
// layouts (the vector pass of the contiguous path must settle them exactly).
TEST(ReduceFamily, MaxMinSpecialValues) {
  // Each value needs care in a vector maximum or minimum: NaN depends on operand order, infinities
  // meet the finite start value, and the zeros compare equal but differ in bits.
  const float specials[] = {kNaN, kInf, -kInf, kMax, -kMax, 0.0f, -0.0f};
  std::mt19937 rng(3);
  for (JobId job : {JobId::ReduceMaxF32Job, JobId::ReduceMinF32Job}) {
    JK_REQUIRE_JOB(job);
    const Member& m = MemberOf(job);
    // Lengths around the blocks of 8 and 32, an exact multiple in 64, and 77 = 2 * 32 + 13 for
    // blocks followed by leftovers.
    for (int32_t n : {1, 2, 8, 9, 31, 32, 33, 64, 77}) {
      for (int trial = 0; trial < 12; ++trial) {
        std::vector<float> column(n);
        for (auto& x : column) {
          // One element in six on average is a special value, one is -0 and one is +0; the rest
          // are whole numbers from -4 to 0. Zeros are therefore frequent, and often tie for the
          // maximum.
          const uint32_t pick = rng() % 6;
          x = pick == 0 ? specials[rng() % 7] : pick == 1 ? -0.0f : pick == 2 ? 0.0f : static_cast<float>(rng() % 5) - 4.0f;
        }
        if (trial % 3 == 0)
          for (auto& x : column) x = x != x ? 1.0f : x;  // no NaN: zeros decide the sign
        // The expected bits come from the sequential reference, which settles NaN and zero ties
        // purely by position along the axis.
        CheckColumnCase(column, Bits(ReferenceF32(m.op, column)), false, [&](const std::vector<uint32_t>& in, View v) {
          return RunReduce(m, in, v, OneBatch());
        });
      }
    }
  }
}

// The contiguous path's order of operations, as reduce_family.cpp and
// log_sum_exp.cpp document it: the partial accumulators, the 4-lane (8-lane
// for the log-sum-exp) stage and the scalar tail, combined in the documented
// order. The float results are therefore fixed to the bit.
float FinalF32(Op op, float acc, size_t n) {
  // The step after accumulation, shared by the lengths of all stages. n is the whole column's
  // length, not that of the last stage. LogSumExp does not come here, as it adds its shift itself.
  switch (op) {
    case Op::L2:
    case Op::SqrtSum: return jk::math::SqrtF32(acc);
    case Op::Mean:
    case Op::MeanSquare: return acc * (1.0f / static_cast<float>(n));
    case Op::LogSum: return jk::math::LogF32(acc);
    default: return acc;
  }
}

float DocumentedOrderF32(Op op, const std::vector<float>& x) {
  const int32_t n = static_cast<int32_t>(x.size());
  // Folds eight lanes by adding lane i + 4 to lane i, then pairing 0 with 1 and 2 with 3, and last
  // the two halves. The parentheses matter, since float addition in another order can round
  // differently.
  auto add8 = [](const float* l) { return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7])); };
  if (op == Op::LogSumExp) {
    float m = -kMax;
    for (float v : x) m = m > v ? m : v;
    auto term = [&](int32_t k) { return jk::math::ExpF32(x[k] - m); };
    float s = 0.0f;
    int32_t k = 0;
    // Columns of fewer than 8 terms skip both vector stages and go straight to the scalar loop.
    if (n >= 8) {
      if (n >= 32) {
        // Four groups of eight running sums. Element k + 8 * g + l of a block goes to lane l of
        // group g, so each sum takes in every 32nd term.
        float a[4][8] = {};
        for (; k + 32 <= n; k += 32)
          for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 8; ++l) a[g][l] += term(k + 8 * g + l);
        float v[8];
        for (int l = 0; l < 8; ++l) v[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
        s = add8(v);
      }
      if (k + 8 <= n) {
        // The sum of the blocks of 32 enters as lane 0 and the other lanes start at 0. For n = 44
        // the stages take 32 terms, then 8, and leave 4 for the scalar loop.
        float a[8] = {s};
        for (; k + 8 <= n; k += 8)
          for (int l = 0; l < 8; ++l) a[l] += term(k + l);
        s = add8(a);
      }
    }
    for (; k < n; ++k) s += term(k);
    return jk::math::LogF32(s) + m;
  }
  // Takes one element into an accumulator. Squares go through a fused multiply-add, as in the
  // sequential reference.
  auto step = [op](float acc, float v) {
    switch (op) {
      case Op::Prod: return acc * v;
      case Op::L1: return acc + std::fabs(v);
      case Op::SumSquare:
      case Op::L2:
      case Op::MeanSquare: return std::fma(v, v, acc);
      default: return acc + v;
    }
  };
  // Joins two partial results, which differs from step: partial sums already hold absolute values
  // or squares, so they are just added. Only products multiply.
  auto combine = [op](float a, float b) { return op == Op::Prod ? a * b : a + b; };
  // Unused lanes must not alter the result when combined, so they start at 1 for products and 0
  // for sums.
  const float identity = op == Op::Prod ? 1.0f : 0.0f;
  float acc = identity;
  int32_t k = 0;
  if (n >= 32) {
    float a[4][8];
    for (auto& g : a)
      for (float& l : g) l = identity;
    for (; k + 32 <= n; k += 32)
      for (int g = 0; g < 4; ++g)
        for (int l = 0; l < 8; ++l) a[g][l] = step(a[g][l], x[k + 8 * g + l]);
    float v[8];
    for (int l = 0; l < 8; ++l) v[l] = combine(combine(a[0][l], a[1][l]), combine(a[2][l], a[3][l]));
    // The same lane pairing as add8, but through combine, so that it serves products as well.
    acc = combine(combine(combine(v[0], v[4]), combine(v[1], v[5])), combine(combine(v[2], v[6]), combine(v[3], v[7])));
  }
  if (k + 4 <= n) {
    // The result of the blocks of 32 continues in lane 0. For n = 39 the first 32 elements go
    // through the blocks, the next 4 through these lanes and the last 3 through the scalar loop.
    // Below 32, lane 0 simply starts at the identity.
    float h[4] = {acc, identity, identity, identity};
    for (; k + 4 <= n; k += 4)
      for (int i = 0; i < 4; ++i) h[i] = step(h[i], x[k + i]);
    acc = combine(combine(h[0], h[1]), combine(h[2], h[3]));
  }
  for (; k < n; ++k) acc = step(acc, x[k]);
  return FinalF32(op, acc, x.size());
}

// Lengths on both sides of every stage boundary (4, 8, 32, 64): a leftover
// group of 4 (or 8) sent to the scalar tail, a block of 32 cut short or a
// changed combination order shows in the bits. Terms of mixed magnitude, so
// that the order of the additions matters.
TEST(ReduceFamily, ContiguousFloatResultsFollowTheDocumentedOrder) {
  // Beyond the ranges added below, 100 = 3 * 32 + 4 leaves one group of four, and 131 = 4 * 32 + 3
  // leaves scalars alone.
  std::vector<int32_t> lengths = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 100, 131};
  for (int32_t n = 28; n <= 44; ++n) lengths.push_back(n);
  for (int32_t n = 60; n <= 76; ++n) lengths.push_back(n);
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-7, 7);
  for (const Member& m : kMembers) {
    // These members give the same bits in any order, so the stages cannot be told apart by their
    // results.
    if (OrderFixed(m)) continue;
    JK_REQUIRE_JOB(m.job);
    for (int32_t n : lengths) {
      const View v{6, n, 1};
      std::vector<float> input(v.size());
      for (float& x : input) {
        const float u = unit(rng);
        // The integer division brings the exponent down to -1, 0 or 1, so the factors lie between
        // 0.375 and 2.5 and long products are less likely to leave the float range. Roots and
        // logarithms get magnitudes only, to keep their sums from going negative.
        if (m.op == Op::Prod) x = std::ldexp(1.0f, exponent(rng) / 4) * (1.0f + 0.25f * u);
        else if (m.op == Op::SqrtSum || m.op == Op::LogSum) x = std::ldexp(std::fabs(u), exponent(rng));
        else if (m.op == Op::LogSumExp) x = 20.0f * u;
        else x = std::ldexp(u, exponent(rng));
      }
      const auto got = RunReduce(m, input, v, OneBatch());
      for (int32_t o = 0; o < v.count(); ++o) {
        // Compared as bits: one addition in a different place can already change the last digit.
        const float expected = DocumentedOrderF32(m.op, Column(input, v, o));
        ASSERT_EQ(got[o], Bits(expected)) << m.name << " length " << n << " row " << o << ": " << FromBits(got[o])
                                          << " vs " << expected;
      }
    }
  }
}

TEST(ReduceFamily, MeanStoresReciprocalLength) {
  for (JobId job : {JobId::ReduceMeanF32Job, JobId::ReduceMeanSquareF32Job}) {
    // Two contiguous rows of three, so the expected reciprocal is that of 3 and not of the 6
    // elements in all.
    std::vector<float> input = {1, 2, 3, 4, 5, 6};
    float output[2];
    // The reciprocal starts at -1, a value no length can produce, so a job that leaves the field
    // alone is caught. The batch functions are called directly so that the record they wrote to
    // can be inspected afterwards.
    JkReduceRecord record{input.data(), output, 3, 1, -1.0f};
    if (job == JobId::ReduceMeanF32Job) jk::reduce::ReduceMeanF32JobBatch(&record, 0, 2);
    else jk::reduce::ReduceMeanSquareF32JobBatch(&record, 0, 2);
    EXPECT_EQ(Bits(record.reciprocalLength), Bits(1.0f / 3.0f));
    // The second row is 4, 5, 6, with sum 15 and sum of squares 16 + 25 + 36 = 77. Multiplying by
    // the rounded 1 / 3, as the job does, keeps the comparison exact.
    const float expected = job == JobId::ReduceMeanF32Job ? 15.0f * (1.0f / 3.0f) : 77.0f * (1.0f / 3.0f);
    EXPECT_EQ(Bits(output[1]), Bits(expected));
  }
}

// ---- index reductions -------------------------------------------------------------

struct ArgMember {
  // max tells maximum from minimum, and last whether a tie goes to the later index instead of the
  // first.
  JobId job;
  bool i32, max, last;
  const char* name;
};

const std::vector<ArgMember> kArgMembers = RowsOf<ArgMember>({Record::ArgReduce}, [](const jk::reduce::Member& m) {
  return ArgMember{m.job, m.element == Element::I32, m.op == Op::ArgMax || m.op == Op::ArgMaxLast,
                   m.op == Op::ArgMaxLast || m.op == Op::ArgMinLast, jk::Info(m.job).name};
});

const ArgMember& ArgMemberOf(JobId job) {
  for (const ArgMember& m : kArgMembers)
    if (m.job == job) return m;
  // Throws for the same reason as MemberOf: there is no row to refer to.
  throw std::logic_error("not an Arg job");
}

// The per-element rules, one column at a time. ArgMinF32Last moves unless
// x > best, mirroring ArgMaxF32Last.
int32_t ReferenceArgF32(const ArgMember& m, const std::vector<float>& x) {
  // Starts at the finite extreme with index 0, so a column that never beats it, such as one of
  // -kInf for a maximum, answers 0.
  float best = m.max ? -kMax : kMax;
  int32_t idx = 0;
  for (int32_t k = 0; k < static_cast<int32_t>(x.size()); ++k) {
    const float v = x[k];
    if (!m.last) {
      const float next = m.max ? (best > v ? best : v) : (best < v ? best : v);
      // The index moves when the bits of the best value change, not when v is strictly better. {0,
      // -0} therefore gives 1, and in {5, NaN, 1, 0} the NaN and then the 1 each take over, which
      // gives 2.
      if (Bits(next) != Bits(best)) idx = k;
      best = next;
    } else if (m.max) {
      // Written as a negation so that ties and NaN move the index as well. For {-kInf, -kMax} the
      // second element equals the start value and gives 1, where first selection stays at 0.
      if (!(v < best)) idx = k;
      best = best > v ? best : v;
    } else {
      if (!(v > best)) idx = k;
      best = best < v ? best : v;
    }
  }
  return idx;
}

int32_t ReferenceArgI32(const ArgMember& m, const std::vector<int32_t>& x) {
  int32_t best = m.max ? INT32_MIN : INT32_MAX;
  int32_t idx = 0;
  for (int32_t k = 0; k < static_cast<int32_t>(x.size()); ++k) {
    const int32_t v = x[k];
    // Strict comparisons keep the first of several equal elements, the others move on to the last.
    // With the start at the end of the int32 range, a column of nothing but that value still
    // answers correctly: 0 for first, the final index for last.
    const bool move = m.max ? (m.last ? v >= best : v > best) : (m.last ? v <= best : v < best);
    if (move) idx = k;
    best = m.max ? std::max(best, v) : std::min(best, v);
  }
  return idx;
}

template <typename T>
std::vector<uint32_t> RunArg(JobId job, const std::vector<T>& input, View v, const jkhost::RunOptions& o) {
  // Indices are int32 whatever the element type, so the output is not of type T.
  Output<int32_t> out(v.count());
  JkArgReduceRecord r{input.data(), out.data(), v.length, v.inner};
  jktest::HostWith(o.workers).Run(job, r, v.count(), o);
  EXPECT_TRUE(out.buffer.GuardsIntact());
  return BitsOf(out.values());
}

TEST(ArgReduce, EdgeCases) {
  // The float and integer jobs share columns where the values allow it. Most special cases have
  // several equal or unordered elements, where the first and last forms part ways.
  const struct {
    JobId job;
    std::vector<float> column;
    int32_t expected;
  } cases[] = {
      {JobId::ArgMaxF32Job, {3, 7, 7, 1}, 1},        {JobId::ArgMaxI32Job, {3, 7, 7, 1}, 1},
      {JobId::ArgMaxF32LastJob, {3, 7, 7, 1}, 2},    {JobId::ArgMaxI32LastJob, {3, 7, 7, 1}, 2},
      {JobId::ArgMinF32Job, {5, 2, 2, 9}, 1},        {JobId::ArgMinI32Job, {5, 2, 2, 9}, 1},
      {JobId::ArgMinF32LastJob, {5, 2, 2, 9}, 2},    {JobId::ArgMinI32LastJob, {5, 2, 2, 9}, 2},
      {JobId::ArgMaxF32Job, {4}, 0},                 {JobId::ArgMinI32LastJob, {4}, 0},
      {JobId::ArgMaxF32Job, {-kInf, -kInf}, 0},      {JobId::ArgMaxF32LastJob, {-kInf, -kInf}, 0},
      {JobId::ArgMinF32Job, {kInf, kInf}, 0},        {JobId::ArgMinF32LastJob, {kInf, kInf}, 0},
      {JobId::ArgMaxF32Job, {-kInf, -kMax}, 0},      {JobId::ArgMaxF32LastJob, {-kInf, -kMax}, 1},
      {JobId::ArgMaxF32Job, {0.0f, -0.0f}, 1},
      {JobId::ArgMaxF32Job, {5, kNaN, 1, 0}, 2},     {JobId::ArgMinF32Job, {5, kNaN, 9, 10}, 2},
      {JobId::ArgMaxF32LastJob, {5, kNaN, 1, 0}, 2}, {JobId::ArgMaxF32Job, {5, 1, kNaN}, 2},
      // ArgMinF32Last moves to a NaN and to the element after it, as ArgMaxF32Last does.
      {JobId::ArgMinF32LastJob, {5, kNaN, 9, 10}, 2}, {JobId::ArgMinF32LastJob, {5, kNaN}, 1},
      {JobId::ArgMinF32LastJob, {1, kNaN, 9, 0.5f}, 3},
  };
  for (const auto& c : cases) {
    const ArgMember& m = ArgMemberOf(c.job);
    JK_REQUIRE_JOB(m.job);
    SCOPED_TRACE(m.name);
    CheckColumnCase(c.column, static_cast<uint32_t>(c.expected), m.i32,
                    [&](const std::vector<uint32_t>& in, View v) { return RunArg(m.job, in, v, OneBatch()); });
  }
  // Integers beyond 2^24 compare exactly.
  CheckColumnBits({16777217u, 16777216u}, 1u, [&](const std::vector<uint32_t>& in, View v) {
    return RunArg(JobId::ArgMinI32Job, in, v, OneBatch());
  });
}

TEST(ArgReduce, AgainstReferenceUnderAnyWorkersAndSplit) {
  // Contiguous rows of 8 or more take the row-lane pass: 16 and 8 rows at a
  // time, then single rows; lengths below, at and past a block of 8.
  const View views[] = {{7, 13, 1}, {3, 40, 19}, {4, 6, 8}, {2, 11, 45}, {27, 21, 1}, {19, 8, 1}, {17, 16, 1}};
  for (const ArgMember& m : kArgMembers) {
    JK_REQUIRE_JOB(m.job);
    // The row counts 27, 19 and 17 split into 16 + 8 + 3, 16 + 3 and 16 + 1, so each row-lane
    // width and the single-row remainder are reached.
    for (const View& v : views) {
      SCOPED_TRACE(testing::Message() << m.name << " inner " << v.inner);
      // Few distinct values so ties are common, NaN and infinities in the float data.
      std::mt19937 rng(v.size() + static_cast<int>(m.job));
      std::vector<float> f(v.size());
      std::vector<int32_t> i(v.size());
      const float specials[] = {kNaN, kInf, -kInf, -0.0f};
      for (int32_t e = 0; e < v.size(); ++e) {
        // Values near 0 and, one time in nine, near INT32_MIN, wrapping past
        // it to near INT32_MAX: formed in unsigned arithmetic, which wraps.
        i[e] = static_cast<int32_t>(static_cast<uint32_t>(rng() % 5) - 2u + (rng() % 9 == 0 ? 0x80000000u : 0u));
        // About one element in eleven is special; the rest are whole numbers from 0 to 4, so
        // nearly every column has ties.
        f[e] = rng() % 11 == 0 ? specials[rng() % 4] : static_cast<float>(rng() % 5);
      }
      const auto once = m.i32 ? RunArg(m.job, i, v, OneBatch()) : RunArg(m.job, f, v, OneBatch());
      for (int32_t o = 0; o < v.count(); ++o) {
        const int32_t expected = m.i32 ? ReferenceArgI32(m, Column(i, v, o)) : ReferenceArgF32(m, Column(f, v, o));
        // The reference settles whether the single-batch run is right; the splits below then only
        // have to agree with it.
        ASSERT_EQ(static_cast<int32_t>(once[o]), expected) << "column " << o;
      }
      for (const auto& s : Splits())
        ASSERT_EQ(m.i32 ? RunArg(m.job, i, v, s) : RunArg(m.job, f, v, s), once) << "workers " << s.workers;
    }
  }
}

// ---- Hardmax ----------------------------------------------------------------------

std::vector<float> RunHardmax(const std::vector<float>& input, View v, const jkhost::RunOptions& o) {
  // Every element of a column is written, not just one per column, so the output is as large as
  // the input while the work count is still the number of columns. The fill of 5 is neither 0 nor
  // 1, so a missed element shows.
  jktest::Guarded out(v.size(), 5.0f);
  JkHardmaxRecord r{input.data(), out.data(), v.length, v.inner};
  jktest::HostWith(o.workers).Run(JobId::HardmaxF32Job, r, v.count(), o);
  EXPECT_TRUE(out.GuardsIntact());
  return std::vector<float>(out.data(), out.data() + v.size());
}

TEST(Hardmax, EdgeCasesInBothLayouts) {
  JK_REQUIRE_JOB(JobId::HardmaxF32Job);
  // Ties choose the first element. A NaN is chosen over the 1 before it and keeps its place
  // against a following 0.5 or -kInf, but a following 2 takes over. This differs from
  // ArgMaxF32Job, where the element after a NaN replaces it.
  const struct {
    std::vector<float> column;
    int32_t chosen;
  } cases[] = {
      {{3, 7, 7, 1}, 1},           {{2}, 0},          {{-kInf, -kInf, -kInf}, 0},
      {{1, kNaN, 0.5f}, 1},        {{1, kNaN, 2}, 2}, {{kNaN, -kInf}, 0},
      {{-kMax, -kMax}, 0},
  };
  for (const auto& c : cases) {
    const int32_t n = static_cast<int32_t>(c.column.size());
    for (int32_t inner : {1, 3}) {
      // Two outer blocks, so that a step from one block to the next is covered too; an inner
      // length of 3 makes the layout strided.
      View v{2, n, inner};
      std::vector<float> input(v.size());
      for (int32_t o = 0; o < v.count(); ++o)
        for (int32_t k = 0; k < n; ++k) input[v.At(o, k)] = c.column[k];
      const auto out = RunHardmax(input, v, OneBatch());
      for (int32_t o = 0; o < v.count(); ++o)
        for (int32_t k = 0; k < n; ++k)
          ASSERT_EQ(Bits(out[v.At(o, k)]), Bits(k == c.chosen ? 1.0f : 0.0f)) << "column " << o << " k " << k;
    }
  }
}

TEST(Hardmax, IdenticalUnderAnyWorkersAndSplit) {
  JK_REQUIRE_JOB(JobId::HardmaxF32Job);
  const View v{4, 9, 10};
  std::vector<float> input = jktest::RandomFloats(v.size(), 5);
  // Rounding every seventh element makes equal values more likely, and with them the choice of the
  // first.
  for (size_t e = 0; e < input.size(); e += 7) input[e] = std::round(input[e]);  // ties
  const auto once = RunHardmax(input, v, OneBatch());
  for (int32_t o = 0; o < v.count(); ++o) {
    // The strict comparison keeps the first of equal maxima, the choice the job has to make. It
    // needs data without NaN, for which every comparison would be false.
    int32_t best = 0;
    for (int32_t k = 1; k < v.length; ++k)
      if (input[v.At(o, k)] > input[v.At(o, best)]) best = k;
    for (int32_t k = 0; k < v.length; ++k) ASSERT_EQ(once[v.At(o, k)], k == best ? 1.0f : 0.0f);
  }
  for (const auto& s : Splits()) ASSERT_EQ(RunHardmax(input, v, s), once);
}

// ---- cumulative sums ------------------------------------------------------------

template <typename T>
std::vector<T> ReferenceCumSum(const std::vector<T>& x, bool reverse, bool exclusive) {
  const size_t n = x.size();
  std::vector<T> out(n);
  // The running sum starts at +0, so a leading -0 comes out as +0 in the inclusive form as well.
  T acc = T(0);
  for (size_t j = 0; j < n; ++j) {
    // j counts steps and p is the position, running from the end when reversed. Results are stored
    // at p, so the output keeps the order of the input. For {1, 2, 3}, reverse and exclusive, the
    // steps write 0, 3 and 5 at positions 2, 1 and 0: {5, 3, 0}.
    const size_t p = reverse ? n - 1 - j : j;
    if (exclusive) {
      out[p] = acc;
      // Integers are added as unsigned so that overflow wraps as it does in the jobs; the signed
      // addition would be undefined.
      if constexpr (std::is_same_v<T, int32_t>)
        acc = static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(x[p]));
      else
        acc += x[p];
    } else {
      if constexpr (std::is_same_v<T, int32_t>)
        acc = static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(x[p]));
      else
        acc += x[p];
      out[p] = acc;
    }
  }
  return out;
}

template <typename T>
std::vector<T> RunCumSum(const std::vector<T>& input, View v, bool reverse, bool exclusive,
                         const jkhost::RunOptions& o) {
  // A cumulative sum has as many outputs as inputs, hence size() here and count() for the work.
  Output<T> out(v.size());
  // reverse is passed as 3, so a job that compared the flag with 1, instead of testing for
  // nonzero, would run forwards and fail.
  JkCumSumRecord r{input.data(), out.data(), v.length, v.inner, static_cast<uint8_t>(reverse ? 3 : 0),
                   static_cast<uint8_t>(exclusive ? 1 : 0)};
  // The job follows from T, which must be float or int32_t; any other type would end up at the
  // integer job.
  jktest::HostWith(o.workers).Run(std::is_same_v<T, float> ? JobId::CumSumF32Job : JobId::CumSumI32Job, r,
                                  v.count(), o);
  EXPECT_TRUE(out.buffer.GuardsIntact());
  return out.values();
}

TEST(CumSum, FourModesOfOneColumn) {
  JK_REQUIRE_JOB(JobId::CumSumF32Job);
  const struct {
    bool reverse, exclusive;
    std::vector<float> expected;
  } cases[] = {{false, false, {1, 3, 6}}, {true, false, {6, 5, 3}}, {false, true, {0, 1, 3}}, {true, true, {5, 3, 0}}};
  for (const auto& c : cases) {
    // An inner length of 1 is contiguous, and 11 makes a group of 8 columns plus 3 single ones.
    for (int32_t inner : {1, 11}) {
      View v{1, 3, inner};
      std::vector<float> input(v.size());
      for (int32_t o = 0; o < inner; ++o)
        for (int32_t k = 0; k < 3; ++k) input[v.At(o, k)] = static_cast<float>(k + 1);
      const auto out = RunCumSum(input, v, c.reverse, c.exclusive, OneBatch());
      for (int32_t o = 0; o < inner; ++o)
        for (int32_t k = 0; k < 3; ++k) ASSERT_EQ(out[v.At(o, k)], c.expected[k]) << c.reverse << c.exclusive;
    }
  }
  // One element: inclusive copies it, exclusive writes 0; a leading -0 becomes +0.
  EXPECT_EQ(RunCumSum<float>({-2.5f}, View{1, 1, 1}, false, false, OneBatch())[0], -2.5f);
  // Compared as bits, because -0 would pass a float comparison with 0.
  EXPECT_EQ(Bits(RunCumSum<float>({-2.5f}, View{1, 1, 1}, true, true, OneBatch())[0]), 0u);
  EXPECT_EQ(Bits(RunCumSum<float>({-0.0f, 1.0f}, View{1, 2, 1}, false, false, OneBatch())[0]), 0u);
  JK_REQUIRE_JOB(JobId::CumSumI32Job);
  // INT32_MAX + 1 wraps to INT32_MIN instead of saturating.
  EXPECT_EQ(RunCumSum<int32_t>({2147483647, 1}, View{1, 2, 1}, false, false, OneBatch()),
            (std::vector<int32_t>{2147483647, INT32_MIN}));
}

// Exclusive sums write their leading 0 themselves: into a poisoned buffer,
// forward and reverse, in the single-column, 8-column and 32-column passes
// (inner lengths 1, 8, 32 and 45 = 32 + 8 + 5).
TEST(CumSum, ExclusiveWritesItsFirstZeroInEveryPath) {
  JK_REQUIRE_JOB(JobId::CumSumF32Job);
  JK_REQUIRE_JOB(JobId::CumSumI32Job);
  for (int32_t inner : {1, 8, 32, 45}) {
    for (int32_t length : {1, 2, 5}) {
      const View v{3, length, inner};
      const auto f = jktest::RandomFloats(v.size(), 9, -4.0f, 4.0f);
      const auto i = DataI32(Op::Sum, v.size(), 9);
      for (bool reverse : {false, true}) {
        SCOPED_TRACE(testing::Message() << "inner " << inner << " length " << length << " reverse " << reverse);
        const auto fo = RunCumSum(f, v, reverse, true, OneBatch());
        const auto io = RunCumSum(i, v, reverse, true, OneBatch());
        for (int32_t o = 0; o < v.count(); ++o) {
          const auto fr = ReferenceCumSum(Column(f, v, o), reverse, true);
          const auto ir = ReferenceCumSum(Column(i, v, o), reverse, true);
          // The element a sum starts from: the last one along the axis when reversed. With length
          // 1 it is the whole output.
          const int32_t first = reverse ? length - 1 : 0;
          // Checked on its own before the full comparison, so a job that skips this write fails
          // with the column named.
          ASSERT_EQ(Bits(fo[v.At(o, first)]), 0u) << "column " << o;
          ASSERT_EQ(io[v.At(o, first)], 0) << "column " << o;
          for (int32_t k = 0; k < length; ++k) {
            ASSERT_EQ(Bits(fo[v.At(o, k)]), Bits(fr[k])) << "column " << o << " k " << k;
            ASSERT_EQ(io[v.At(o, k)], ir[k]) << "column " << o << " k " << k;
          }
        }
      }
    }
  }
}

TEST(CumSum, BitExactInEveryPathUnderAnyWorkersAndSplit) {
  JK_REQUIRE_JOB(JobId::CumSumF32Job);
  JK_REQUIRE_JOB(JobId::CumSumI32Job);
  // The last three views take the row-lane pass for contiguous rows.
  const View views[] = {{5, 17, 1}, {3, 13, 20}, {2, 1, 9}, {4, 6, 8}, {2, 7, 70}, {27, 21, 1}, {19, 8, 1}, {17, 16, 1}};
  for (const View& v : views) {
    const auto f = jktest::RandomFloats(v.size(), v.size(), -1e3f, 1e3f);  // rounding at every step
    const auto i = DataI32(Op::Sum, v.size(), v.size());
    for (int mode = 0; mode < 4; ++mode) {
      // Bit 0 of mode is reverse and bit 1 exclusive, so 0 to 3 cover the four combinations.
      const bool reverse = mode & 1, exclusive = mode & 2;
      SCOPED_TRACE(testing::Message() << "inner " << v.inner << " reverse " << reverse << " exclusive " << exclusive);
      // The reference works column by column; its results are scattered back through At so that
      // whole buffers can be compared.
      std::vector<float> fe(v.size());
      std::vector<int32_t> ie(v.size());
      for (int32_t o = 0; o < v.count(); ++o) {
        const auto fr = ReferenceCumSum(Column(f, v, o), reverse, exclusive);
        const auto ir = ReferenceCumSum(Column(i, v, o), reverse, exclusive);
        for (int32_t k = 0; k < v.length; ++k) {
          fe[v.At(o, k)] = fr[k];
          ie[v.At(o, k)] = ir[k];
        }
      }
      for (const auto& s : Splits()) {
        // Each split is compared with the sequential reference directly, with no tolerance. Unlike
        // the contiguous float reductions, a running sum may not be reassociated in any path.
        ASSERT_EQ(BitsOf(RunCumSum(f, v, reverse, exclusive, s)), BitsOf(fe)) << "workers " << s.workers;
        ASSERT_EQ(RunCumSum(i, v, reverse, exclusive, s), ie) << "workers " << s.workers;
      }
    }
  }
}

// ---- lengths below 1 ----------------------------------------------------------------

// A record with a length or innerLength below 1 reads nothing (the input is
// null) and writes nothing, whatever the work count.
TEST(AxisJobs, LengthsBelowOneDoNothing) {
  const std::pair<int32_t, int32_t> lengths[] = {{0, 4}, {-3, 4}, {4, 0}, {4, -2}, {0, 0}};
  // Covers every registered job, not just the reductions, so a new member is held to the same rule
  // without a change here.
  for (const jk::reduce::Member& member : jk::reduce::kMembers) {
    const JobId job = member.job;
    JK_REQUIRE_JOB(job);
    for (auto [length, inner] : lengths) {
      jktest::Guarded out(64, 9.0f);
      // One piece of storage large enough for either record, whose size is what the host is given.
      // It is filled as a JkReduceRecord, which works because the records set up in this file all
      // begin with input, output, length and inner length. The zero at the end leaves the other
      // kinds' later fields at zero.
      union {
        JkReduceRecord reduce;
        JkCumSumRecord cumSum;
      } record{};
      record.reduce = JkReduceRecord{nullptr, out.data(), length, inner, 0.0f};
      // Uses the form of Run that takes a pointer and a size, since the record type varies. Counts
      // of 0, 1 and 16 go with batches of 3, so the largest is split over several calls.
      for (int32_t count : {0, 1, 16}) jktest::HostWith(2).Run(job, &record, sizeof record, count, jktest::Split(2, 3));
      EXPECT_TRUE(out.GuardsIntact());
      for (size_t e = 0; e < out.size(); ++e) ASSERT_EQ(out[e], 9.0f) << jk::Info(job).name;
    }
  }
}

// ---- host operators -----------------------------------------------------------------

jkhost::Host& OpHost() { return jktest::HostWith(2); }

// Evenly spaced values from offset in steps of scale. With the defaults, Iota(6) is 0 to 5, the
// input of the cumulative sums below.
std::vector<float> Iota(size_t n, float scale = 1.0f, float offset = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = offset + scale * static_cast<float>(i);
  return v;
}

// A double reference of a reduction over a set of axes of a row-major tensor.
std::vector<double> ReferenceReduce(jkhost::ReduceOp op, const std::vector<float>& x, const jkhost::Shape& shape,
                                    const std::vector<bool>& reduced) {
  const size_t rank = shape.size();
  // Setting reduced axes to 1 instead of dropping them keeps axis numbers valid for both shapes.
  jkhost::Shape outShape = shape;
  for (size_t a = 0; a < rank; ++a)
    if (reduced[a]) outShape[a] = 1;
  const size_t outCount = static_cast<size_t>(jkhost::ElementCount(outShape));
  std::vector<std::vector<double>> groups(outCount);
  for (size_t e = 0; e < x.size(); ++e) {
    // The division and remainder recover each coordinate, and stride grows by the output's lengths
    // only. With shape {3, 4, 1, 5, 6} and axes 0 and 3 reduced, e = 100 has coordinates 0, 3, 0,
    // 1, 4, and the kept ones give 3 * 6 + 4 = 22.
    size_t rest = e, o = 0, stride = 1;
    for (size_t a = rank; a-- > 0;) {
      const size_t i = rest % shape[a];
      rest /= shape[a];
      if (!reduced[a]) o += i * stride;
      stride *= outShape[a];
    }
    groups[o].push_back(x[e]);
  }
  std::vector<double> out;
  using jkhost::ReduceOp;
  for (const auto& g : groups) {
    // An empty group keeps these values, which are the identities of the four accumulations.
    double s = 0, p = 1, mx = -INFINITY, mn = INFINITY;
    for (double v : g) {
      mx = std::max(mx, v);
      mn = std::min(mn, v);
      p *= v;
    }
    // Kept apart from the first loop because LogSumExp subtracts the group's maximum, which must
    // be complete by then.
    for (double v : g) {
      if (op == ReduceOp::L1) s += std::fabs(v);
      else if (op == ReduceOp::L2 || op == ReduceOp::SumSquare) s += v * v;
      else if (op == ReduceOp::LogSumExp) s += std::exp(v - mx);
      else s += v;
    }
    switch (op) {
      case ReduceOp::Max: out.push_back(mx); break;
      case ReduceOp::Min: out.push_back(mn); break;
      case ReduceOp::Prod: out.push_back(p); break;
      // The mean divides by the group's own element count, so it stays right whatever axes are
      // combined.
      case ReduceOp::Mean: out.push_back(s / g.size()); break;
      case ReduceOp::L2: out.push_back(std::sqrt(s)); break;
      case ReduceOp::LogSum: out.push_back(std::log(s)); break;
      case ReduceOp::LogSumExp: out.push_back(std::log(s) + mx); break;
      default: out.push_back(s);
    }
  }
  return out;
}

TEST(ReduceOperator, AxesKeepdimsAndPassesAgainstDoubleReference) {
  using jkhost::ReduceOp;
  const jkhost::Shape shape = {3, 4, 1, 5, 6};
  // Inputs of at least 0.5 keep the sums positive for LogSum, and values around 1 keep the product
  // of all 360 in range.
  const auto x = jktest::RandomFloats(3 * 4 * 5 * 6, 21, 0.5f, 1.5f);
  const Tensor t = Tensor::F32(shape, x);
  // The cases cover inner, outer, adjacent and separated axes, negative numbering, an axis of
  // length 1 and the empty list, which reduces everything.
  const struct {
    std::vector<int64_t> axes;
    jkhost::Shape keptShape;
  } axesCases[] = {
      {{4}, {3, 4, 1, 5, 1}},          {{-1, -2}, {3, 4, 1, 1, 1}},  {{1, 2, 3}, {3, 1, 1, 1, 6}},
      {{0, 3}, {1, 4, 1, 1, 6}},       {{0, 2, 4}, {1, 4, 1, 5, 1}}, {{}, {1, 1, 1, 1, 1}},
      {{2}, {3, 4, 1, 5, 6}},          {{1, 4}, {3, 1, 1, 5, 1}},
  };
  const ReduceOp ops[] = {ReduceOp::Sum,  ReduceOp::Mean, ReduceOp::Max,       ReduceOp::Min,    ReduceOp::Prod,
                          ReduceOp::L1,   ReduceOp::L2,   ReduceOp::SumSquare, ReduceOp::LogSum, ReduceOp::LogSumExp};
  for (ReduceOp op : ops) {
    for (const auto& c : axesCases) {
      for (bool keepdims : {true, false}) {
        jkhost::ReduceAttributes a;
        a.axes = c.axes;
        a.keepdims = keepdims;
        const Tensor out = jkhost::Reduce(OpHost(), op, t, a);
        // The initial value decides the empty list: all true without axes, otherwise false until
        // the next line marks the listed ones.
        std::vector<bool> reduced(shape.size(), c.axes.empty());
        for (int64_t axis : c.axes) reduced[axis < 0 ? axis + 5 : axis] = true;
        jkhost::Shape expectedShape;
        // Reduced axes appear as 1 or not at all. For axes {0, 3} the shape is {1, 4, 1, 1, 6}
        // with keepdims and {4, 1, 6} without; the remaining 1 is axis 2, which was not reduced.
        for (size_t i = 0; i < shape.size(); ++i)
          if (!reduced[i] || keepdims) expectedShape.push_back(c.keptShape[i]);
        SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " axes " << c.axes.size() << " keepdims "
                                        << keepdims);
        ASSERT_EQ(out.shape(), expectedShape);
        const auto expected = ReferenceReduce(op, x, shape, reduced);
        const auto got = out.values<float>();
        // The sizes must agree before the loop indexes both arrays.
        ASSERT_EQ(got.size(), expected.size());
        // The larger of 1 and the expected magnitude scales the tolerance, so it is relative for
        // large results and does not shrink to nothing for those near 0.
        for (size_t i = 0; i < got.size(); ++i) {
          // Products of up to 360 factors in [0.5, 1.5] and sums of as many terms.
          const double bound = (op == ReduceOp::Prod ? 400 : 50) * std::ldexp(1.0, -23) * std::max(1.0, std::fabs(expected[i]));
          ASSERT_NEAR(got[i], expected[i], bound) << "output " << i;
        }
      }
    }
  }
}

TEST(ReduceOperator, Int32NoopAndEmptySets) {
  using jkhost::ReduceOp;
  jkhost::ReduceAttributes all;
  // int32: wrapping sums over two separate axes, exact.
  std::vector<int32_t> xi(2 * 3 * 4);
  // Keeping the low 32 bits of the multiples gives values spread over the whole int32 range, so
  // the squares are sure to wrap.
  for (size_t i = 0; i < xi.size(); ++i) xi[i] = static_cast<int32_t>(i * 0x12345677u);
  const Tensor ti = Tensor::I32({2, 3, 4}, xi);
  jkhost::ReduceAttributes outerAxes;
  // Axes 0 and 2 are not adjacent: the kept axis lies between them, so they cannot be merged into
  // a single run.
  outerAxes.axes = {0, 2};
  outerAxes.keepdims = false;
  const Tensor si = jkhost::Reduce(OpHost(), ReduceOp::SumSquare, ti, outerAxes);
  ASSERT_EQ(si.shape(), (jkhost::Shape{3}));
  for (int j = 0; j < 3; ++j) {
    uint32_t s = 0;
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 4; ++b) {
        // Row-major offset with j on the kept axis. The unsigned type makes both the square and
        // the sum wrap with defined results.
        const uint32_t v = static_cast<uint32_t>(xi[(a * 3 + j) * 4 + b]);
        s += v * v;
      }
    EXPECT_EQ(si.data<int32_t>()[j], static_cast<int32_t>(s));
  }
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::Mean, ti, all), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::LogSumExp, ti, all), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::Sum, Tensor(DType::I64, {2}), all), jkhost::UnsupportedError);

  // noop_with_empty_axes: the input unchanged; without it every axis.
  const Tensor t = Tensor::F32({2, 2}, {1, -2, 3, 4});
  jkhost::ReduceAttributes noop;
  noop.noopWithEmptyAxes = true;
  // With the flag set and no axes the operator returns its input, so even the sign of -2 is left
  // alone.
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::L1, t, noop).values<float>(), t.values<float>());
  const Tensor everything = jkhost::Reduce(OpHost(), ReduceOp::L1, t, all);
  EXPECT_EQ(everything.shape(), (jkhost::Shape{1, 1}));
  EXPECT_EQ(everything.values<float>(), std::vector<float>{10});
  // Axes of length 1 still apply the element step.
  jkhost::ReduceAttributes unit;
  unit.axes = {1};
  // Each output has a single input, yet L1 must still turn -1 into 1; returning the input
  // unchanged would be wrong here, unlike in the noop case.
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::L1, Tensor::F32({2, 1}, {-1, 2}), unit).values<float>(),
            (std::vector<float>{1, 2}));
  // Reductions over an empty axis give ONNX's empty-set values.
  jkhost::ReduceAttributes axis1;
  axis1.axes = {1};
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::Prod, Tensor(DType::F32, {2, 0}), axis1).values<float>(),
            (std::vector<float>{1, 1}));
  // The operator gives -infinity for an empty set, although the max job itself starts from -kMax
  // and does nothing for a length of 0.
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::Max, Tensor(DType::F32, {1, 0}), axis1).values<float>()[0], -kInf);
  EXPECT_EQ(jkhost::Reduce(OpHost(), ReduceOp::Sum, Tensor(DType::F32, {0, 3}), axis1).shape(), (jkhost::Shape{0, 1}));
  // Invalid axes.
  jkhost::ReduceAttributes bad;
  bad.axes = {2};
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::Sum, t, bad), jkhost::ShapeError);
  // Both entries are valid alone, but -1 resolves to 1 in a rank-2 tensor, so the axis is named
  // twice.
  bad.axes = {1, -1};
  EXPECT_THROW(jkhost::Reduce(OpHost(), ReduceOp::Sum, t, bad), jkhost::ShapeError);
}

TEST(IndexOperators, ArgMaxArgMinHardmaxCumSum) {
  const Tensor t = Tensor::F32({2, 3, 2}, {1, 9, 5, 9, 5, 0, 2, 2, 2, 3, 7, 3});
  const Tensor a = jkhost::ArgMax(OpHost(), t, 1, true, false);
  // The operator returns int64 indices, whereas the job writes int32.
  EXPECT_EQ(a.dtype(), DType::I64);
  EXPECT_EQ(a.shape(), (jkhost::Shape{2, 1, 2}));
  EXPECT_EQ(a.values<int64_t>(), (std::vector<int64_t>{1, 0, 2, 1}));
  // The flags are keepdims, then last selection. Axis -2 of a rank-3 tensor is axis 1, so these
  // are the columns of the call above with ties resolved the other way.
  EXPECT_EQ(jkhost::ArgMax(OpHost(), t, -2, false, true).values<int64_t>(), (std::vector<int64_t>{2, 1, 2, 2}));
  EXPECT_EQ(jkhost::ArgMax(OpHost(), t, -2, false, true).shape(), (jkhost::Shape{2, 2}));
  EXPECT_EQ(jkhost::ArgMin(OpHost(), t, 2, false, false).values<int64_t>(), (std::vector<int64_t>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(jkhost::ArgMin(OpHost(), Tensor::I32({4}, {3, 1, 1, 2}), 0, true, true).values<int64_t>(),
            (std::vector<int64_t>{2}));
  EXPECT_THROW(jkhost::ArgMax(OpHost(), t, 3, true, false), jkhost::ShapeError);
  EXPECT_THROW(jkhost::ArgMax(OpHost(), Tensor(DType::F32, {2, 0}), 1, true, false), jkhost::ShapeError);

  EXPECT_EQ(jkhost::Hardmax(OpHost(), t, 1).values<float>(),
            (std::vector<float>{0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0}));
  // Along the last axis the pairs are (1, 9), (5, 9), (5, 0), (2, 2), (2, 3) and (7, 3); the tied
  // pair marks its first element.
  EXPECT_EQ(jkhost::Hardmax(OpHost(), t, -1).values<float>(),
            (std::vector<float>{0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0}));
  EXPECT_THROW(jkhost::Hardmax(OpHost(), Tensor::I32({2}, {1, 2}), 0), jkhost::UnsupportedError);

  EXPECT_EQ(jkhost::CumSum(OpHost(), Tensor::F32({2, 3}, Iota(6)), 1, false, false).values<float>(),
            (std::vector<float>{0, 1, 3, 3, 7, 12}));
  // Summing along axis 0 from the bottom, exclusive: the last row has nothing below it and gets
  // zeros, and the first gets the row beneath.
  EXPECT_EQ(jkhost::CumSum(OpHost(), Tensor::I32({2, 3}, {0, 1, 2, 3, 4, 5}), -2, true, true).values<int32_t>(),
            (std::vector<int32_t>{3, 4, 5, 0, 0, 0}));
  EXPECT_THROW(jkhost::CumSum(OpHost(), Tensor::F32({2}, {1, 2}), 1, false, false), jkhost::ShapeError);
}

// Each of exclusive and reverse on its own reaches the job as itself.
TEST(IndexOperators, CumSumExclusiveAndReverseEachOnItsOwn) {
  // Expected values differ in all four modes, so a flag that is lost, swapped or tied to the other
  // cannot pass.
  const struct {
    bool exclusive, reverse;
    std::vector<float> expected;
  } cases[] = {{false, false, {0, 1, 3, 3, 7, 12}},
               {true, false, {0, 0, 1, 0, 3, 7}},
               {false, true, {3, 3, 2, 12, 9, 5}},
               {true, true, {3, 2, 0, 9, 5, 0}}};
  for (const auto& c : cases) {
    EXPECT_EQ(jkhost::CumSum(OpHost(), Tensor::F32({2, 3}, Iota(6)), 1, c.exclusive, c.reverse).values<float>(),
              c.expected)
        << "exclusive " << c.exclusive << " reverse " << c.reverse;
    // The same table serves int32, as its entries are whole numbers that convert exactly.
    std::vector<int32_t> expectedI32(c.expected.begin(), c.expected.end());
    EXPECT_EQ(jkhost::CumSum(OpHost(), Tensor::I32({2, 3}, {0, 1, 2, 3, 4, 5}), -1, c.exclusive, c.reverse)
                  .values<int32_t>(),
              expectedI32)
        << "exclusive " << c.exclusive << " reverse " << c.reverse;
  }
}

}  // namespace
