// PadJob and the TopK family through the exported entries, against an
// index-mapping reference and a stable sort; the Pad and TopK operators; and
// AveragePool with count_include_pad = 1, which runs Pad before the pool.
//
// Every comparison is exact: Pad moves words, TopK selects and orders
// elements without arithmetic.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "jkhost/ops/pooling.h"
#include "jkhost/ops/selection.h"
#include "jobkernels/records/selection.h"
#include "kernels/selection/selection.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jkhost::DType;
using jkhost::PadMode;
using jkhost::Tensor;
using jktest::Bits;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// `count` 32-bit words with guards on both sides, read back as T.
struct Words {
  // The fill is stored with memcpy, so its bits arrive as given, whatever element type the guarded
  // buffer holds. Tests look for the default 0xDEADBEEF afterwards: a word that still has it was
  // not written by the job.
  explicit Words(size_t count, uint32_t fill = 0xDEADBEEFu) : buffer(count) {
    for (size_t i = 0; i < count; ++i) std::memcpy(buffer.data() + i, &fill, 4);
  }
  // A view of the same storage under another type, not a copy; it is what goes into a record as
  // the output pointer.
  template <typename T = uint32_t>
  T* data() {
    return reinterpret_cast<T*>(buffer.data());
  }
  // Copies the words out bit by bit, one T per word. T has to be 4 bytes wide, since the copy is
  // sized as 4 bytes per element.
  template <typename T = uint32_t>
  std::vector<T> values() {
    std::vector<T> v(buffer.size());
    std::memcpy(v.data(), buffer.data(), v.size() * 4);
    return v;
  }
  jktest::Guarded buffer;
};

// The worker counts and splits of every determinism check: one batch, small
// fixed batches that start inside rows, random batch sizes.
std::vector<jkhost::RunOptions> Splits(int32_t total) {
  // Results have to be the same for all of these, so callers compare the output of each entry with
  // one reference. The random seed is 7 + w, which gives every worker count its own sequence of
  // batch sizes.
  std::vector<jkhost::RunOptions> s;
  for (int w : jktest::WorkerCounts()) {
    s.push_back(jktest::Split(w, total));
    s.push_back(jktest::Split(w, 5));
    s.push_back(jktest::Split(w, 23, true, 7u + w));
  }
  // Every third hand-out an empty batch: patched, and it writes nothing.
  jkhost::RunOptions empty = jktest::Split(3, 7);
  empty.emptyBatchEvery = 3;
  s.push_back(empty);
  return s;
}

// ---- PadJob ----------------------------------------------------------------------

// Sizes innermost first, as in the record.
struct PadGeometry {
  // There is no field for the pad at the end of an axis: it follows as out - in - pad, and a
  // negative result crops. Strides count 32-bit words, and entries from rank upwards keep the
  // neutral value 1 (0 for pads).
  int32_t rank = 1;
  int32_t in[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  int32_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  int32_t pad[8] = {};
  int32_t stride[8] = {1, 1, 1, 1, 1, 1, 1, 1};  // stride[0] is not read by the job
  int64_t OutputCount() const {
    int64_t n = 1;
    for (int d = 0; d < rank; ++d) n *= out[d];
    return n;
  }
  // Words from the first input element to the last, both included: the offset of the last element
  // plus one. For in = {3, 2} with stride[1] = 5 that is 1 + 2 + 5 = 8, so a buffer of this size
  // also holds the gap between the rows.
  int64_t InputSpan() const {
    int64_t n = 1;
    for (int d = 0; d < rank; ++d) n += int64_t(in[d] - 1) * (d == 0 ? 1 : stride[d]);
    return n;
  }
};

// The source coordinate of x along an axis of `size` elements, by the mode
// table; -1 for the constant.
int64_t SourceCoordinate(uint32_t mode, int64_t x, int64_t size) {
  // Coordinates inside the axis return before the mode is looked at, so the modes differ in the
  // pads alone. With size 3, x = -1, -2, 3 gives 1, 2, 1 for Reflect and 0, 1, 2 for Symmetric,
  // which repeats the border element.
  const int64_t last = size - 1;
  if (x >= 0 && x <= last) return x;
  switch (mode) {
    case JK_PAD_CONSTANT: return -1;
    // Beyond one reflection the result stays at the far end instead of folding back: with size 2,
    // x = -3 gives min(3, 1) = 1. ReferenceOnnxPad below folds instead, so the two references
    // agree only for pads up to size - 1.
    case JK_PAD_REFLECT: return x < 0 ? std::min(-x, last) : std::max<int64_t>(0, 2 * last - x);
    case JK_PAD_EDGE: return x < 0 ? 0 : last;
    case JK_PAD_SYMMETRIC: return x < 0 ? std::min(-x - 1, last) : std::max<int64_t>(0, 2 * last - x + 1);
    // In C++ the remainder takes the sign of x, so size is added before the second remainder. With
    // size 3, x = -1 gives -1, then 2, and stays 2.
    case JK_PAD_WRAP: return ((x % size) + size) % size;
  }
  return -1;
}

// Every output word, computed one output index at a time.
std::vector<uint32_t> ReferencePad(const PadGeometry& g, uint32_t mode, uint32_t constant,
                                   const std::vector<uint32_t>& input) {
  std::vector<uint32_t> y(g.OutputCount());
  for (int64_t i = 0; i < int64_t(y.size()); ++i) {
    // Splits the output index into coordinates, innermost axis first, by taking the remainder and
    // then dividing. For out = {5, 5}, index 11 is column 1 of row 2.
    int64_t rest = i, offset = 0;
    bool isConstant = false;
    for (int d = 0; d < g.rank; ++d) {
      const int64_t o = rest % g.out[d];
      rest /= g.out[d];
      const int64_t x = SourceCoordinate(mode, o - g.pad[d], g.in[d]);
      if (x < 0) isConstant = true;
      // A constant position adds -1 times the stride here, which makes the offset meaningless.
      // That does no harm: isConstant stays set for the rest of the loop, and the input is then
      // not read.
      offset += x * (d == 0 ? 1 : g.stride[d]);
    }
    y[i] = isConstant ? constant : input[offset];
  }
  return y;
}

// Runs the job through the host, with one work index per output word. The count is a parameter of
// its own and is not derived from g, because some tests pass a rank for which OutputCount would
// run off the arrays. An error raised by the job reaches the caller as jkhost::KernelError.
void RunPad(const PadGeometry& g, uint32_t mode, uint32_t constant, const void* input, void* output, int32_t count,
            const jkhost::RunOptions& options) {
  JkPadRecord r{};
  r.input = input;
  r.output = output;
  r.mode = mode;
  r.constantValue = constant;
  r.rank = g.rank;
  r.reserved = 0x5A5A5A5A;
  // All eight entries are filled whatever the rank is. The loop must not use g.rank as its bound,
  // since UnknownModeOrRankWritesNothing passes ranks such as 9 and 1 << 30.
  for (int d = 0; d < 8; ++d) {
    r.inputShape[d] = g.in[d];
    r.outputShape[d] = g.out[d];
    r.padsBegin[d] = g.pad[d];
    r.inputStrides[d] = d == 0 ? 0x7FFFFFFF : g.stride[d];  // entry 0 is not read
  }
  jktest::HostWith(options.workers).Run(JobId::PadJob, r, count, options);
}

// Distinct words, so that a word from the wrong position shows.
std::vector<uint32_t> DistinctWords(int64_t n) {
  std::vector<uint32_t> v(n);
  // The product wraps at 32 bits and is reduced before the addition, so the words lie between
  // 0x40000000 and 0x7FFFFFFE. Neither the pad constants used with them (0xC0FFEE and 7) nor the
  // fill 0xDEADBEEF can be mistaken for an input word.
  for (int64_t i = 0; i < n; ++i) v[i] = 0x40000000u + uint32_t(i) * 2654435761u % 0x3FFFFFFFu;
  return v;
}

const uint32_t kModes[] = {JK_PAD_CONSTANT, JK_PAD_REFLECT, JK_PAD_EDGE, JK_PAD_SYMMETRIC, JK_PAD_WRAP};
// The table is indexed by the mode value itself, so its order has to follow the numeric order of
// the JK_PAD constants. Values from 5 up have no entry.
const char* ModeName(uint32_t mode) {
  static const char* names[] = {"constant", "reflect", "edge", "symmetric", "wrap"};
  return mode < 5 ? names[mode] : "unknown";
}

// A geometry of rank 1. The end pad is what remains of out: Row(3, 2, 7) has two pads on the left
// and 7 - 2 - 3 = 2 on the right.
PadGeometry Row(int32_t in, int32_t pad, int32_t out) {
  PadGeometry g;
  g.in[0] = in;
  g.pad[0] = pad;
  g.out[0] = out;
  return g;
}

// Pads one row as a single batch on one worker, with 0 as the constant, and returns the outputs.
// The guard check uses EXPECT, so a stray write is reported and the comparison of the values still
// takes place.
std::vector<uint32_t> PadRow(const std::vector<uint32_t>& row, int32_t pad, int32_t width, uint32_t mode) {
  Words y(width);
  RunPad(Row(int32_t(row.size()), pad, width), mode, 0, row.data(), y.data(), width, jktest::Split(1, width));
  EXPECT_TRUE(y.buffer.GuardsIntact());
  return y.values();
}

TEST(PadJob, OneRowInEveryMode) {
  JK_REQUIRE_JOB(JobId::PadJob);
  using V = std::vector<uint32_t>;
  const V row = {1, 2, 3};
  // The first output has coordinate 0 - 2 = -2, which reflects to 2 and reads the 3; the last has
  // coordinate 4, which reflects to 2 * 2 - 4 = 0 and reads the 1.
  EXPECT_EQ(PadRow(row, 2, 7, JK_PAD_REFLECT), (V{3, 2, 1, 2, 3, 2, 1}));
  EXPECT_EQ(PadRow(row, 2, 7, JK_PAD_SYMMETRIC), (V{2, 1, 1, 2, 3, 3, 2}));
  EXPECT_EQ(PadRow(row, 2, 7, JK_PAD_EDGE), (V{1, 1, 1, 2, 3, 3, 3}));
  EXPECT_EQ(PadRow(row, 2, 7, JK_PAD_WRAP), (V{2, 3, 1, 2, 3, 1, 2}));
  EXPECT_EQ(PadRow(row, 2, 7, JK_PAD_CONSTANT), (V{0, 0, 1, 2, 3, 0, 0}));
  // Pads beyond the input: Reflect and Symmetric clamp, Wrap repeats.
  EXPECT_EQ(PadRow({1, 2}, 3, 5, JK_PAD_REFLECT), (V{2, 2, 2, 1, 2}));
  // Coordinates run from -3 to 4 over two elements. On the left -3 would mirror to 2 and is held
  // at 1; on the right 4 would mirror to -1 and is held at 0. Hence the doubled 2 at the start and
  // the doubled 1 at the end.
  EXPECT_EQ(PadRow({1, 2}, 3, 8, JK_PAD_SYMMETRIC), (V{2, 2, 1, 1, 2, 2, 1, 1}));
  EXPECT_EQ(PadRow({1, 2}, 3, 8, JK_PAD_WRAP), (V{2, 1, 2, 1, 2, 1, 2, 1}));
  // A negative pad crops; the mirror still reads the cropped elements.
  EXPECT_EQ(PadRow({1, 2, 3, 4}, -1, 5, JK_PAD_REFLECT), (V{2, 3, 4, 3, 2}));
  // One element: every non-constant mode repeats it.
  for (uint32_t mode : {JK_PAD_REFLECT, JK_PAD_EDGE, JK_PAD_SYMMETRIC, JK_PAD_WRAP})
    EXPECT_EQ(PadRow({9}, 2, 5, mode), (V{9, 9, 9, 9, 9})) << ModeName(mode);
}

// In Constant mode an output row whose outer coordinate is a pad position is
// the constant throughout; the constant's bits are copied unchanged (here a
// NaN with a payload).
TEST(PadJob, ConstantRowsOfOuterPads) {
  JK_REQUIRE_JOB(JobId::PadJob);
  PadGeometry g;
  g.rank = 2;
  // Two rows of three words, placed at column 1 and row 2 of a 5 x 5 output. Rows 0, 1 and 4 lie
  // in the outer pads; rows 2 and 3 have one constant on either side of their input words.
  g.in[0] = 3, g.in[1] = 2, g.pad[0] = 1, g.pad[1] = 2, g.out[0] = 5, g.out[1] = 5, g.stride[1] = 3;
  const uint32_t c = 0x7FC01234u;
  const std::vector<uint32_t> x = {1, 2, 3, 4, 5, 6};
  Words y(25);
  // Batches of 4 against rows of 5, so batches begin inside rows: the one that starts at 8 ends
  // row 1 with two constants, then writes the left pad of row 2 and its first input word.
  RunPad(g, JK_PAD_CONSTANT, c, x.data(), y.data(), 25, jktest::Split(2, 4));
  EXPECT_TRUE(y.buffer.GuardsIntact());
  const std::vector<uint32_t> want = {c, c, c, c, c, c, c, c, c, c, c, 1, 2, 3, c, c, 4, 5, 6, c, c, c, c, c, c};
  EXPECT_EQ(y.values(), want);
}

// Random geometries of ranks 1 to 8 in every mode: pads larger than the
// input, negative pads, input rows apart by more than their length.
TEST(PadJob, MatchesIndexMappingReference) {
  JK_REQUIRE_JOB(JobId::PadJob);
  std::mt19937 rng(2024);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int rank = 1; rank <= 8; ++rank) {
    for (int trial = 0; trial < 4; ++trial) {
      PadGeometry g;
      g.rank = rank;
      // The whole geometry is drawn again until the output is small enough, because eight axes
      // multiply quickly and the reference works one word at a time.
      do {
        for (int d = 0; d < rank; ++d) {
          // Even trials may have an innermost axis of up to 40 words, long enough for row copies
          // and fills of many lengths; odd trials keep all axes short.
          const bool wide = d == 0 && trial % 2 == 0;
          g.in[d] = wide ? uniform(1, 40) : uniform(1, rank > 4 ? 3 : 5);
          const int reach = rank > 4 ? 2 : 6;
          // A crop is drawn only for an axis of two or more elements, so at least one element is
          // left after it. The upper limit is often larger than the input, which takes the mirrors
          // and Wrap past one reflection or period.
          g.pad[d] = uniform(g.in[d] > 1 ? -1 : 0, reach);
          // The last term is the end pad, from -1 to reach. The lower limit of 1 keeps the output
          // from becoming empty when both ends crop.
          g.out[d] = std::max(1, g.in[d] + g.pad[d] + uniform(-1, reach));
          // A stride covers the axis inside it plus a gap of 0 to 2 units of that axis. With in[0]
          // = 3 and a gap of 2, stride[1] is 5; with in[1] = 2 and a gap of 1, stride[2] is 5 * 2
          // + 5 = 15.
          g.stride[d] = d == 0 ? 1 : g.stride[d - 1] * g.in[d - 1] + uniform(0, 2) * (d == 1 ? 1 : g.stride[d - 1]);
        }
      } while (g.OutputCount() > 60000);
      // The gaps between rows are filled with pattern words too, so a job that treated the rows as
      // contiguous would read wrong words from inside the buffer.
      const std::vector<uint32_t> x = DistinctWords(g.InputSpan());
      const int32_t total = int32_t(g.OutputCount());
      for (uint32_t mode : kModes) {
        SCOPED_TRACE(std::string(ModeName(mode)) + ", rank " + std::to_string(rank) + ", trial " + std::to_string(trial));
        const std::vector<uint32_t> want = ReferencePad(g, mode, 0xC0FFEEu, x);
        for (const auto& options : Splits(total)) {
          // A fresh buffer for each split. If it were shared, words left by an earlier split could
          // hide an output that this split failed to write.
          Words y(total);
          RunPad(g, mode, 0xC0FFEEu, x.data(), y.data(), total, options);
          ASSERT_TRUE(y.buffer.GuardsIntact());
          ASSERT_EQ(y.values(), want) << "workers " << options.workers << ", batch " << options.batchSize;
        }
      }
    }
  }
}

// A range that starts and ends inside rows writes exactly its own outputs.
TEST(PadJob, PartialRangeWritesOnlyItsOutputs) {
  JK_REQUIRE_JOB(JobId::PadJob);
  PadGeometry g;
  g.rank = 3;
  g.in[0] = 6, g.in[1] = 4, g.in[2] = 2, g.pad[0] = 3, g.pad[1] = 2, g.pad[2] = 1;
  g.out[0] = 13, g.out[1] = 9, g.out[2] = 4, g.stride[1] = 6, g.stride[2] = 24;
  const std::vector<uint32_t> x = DistinctWords(g.InputSpan());
  for (uint32_t mode : kModes) {
    const std::vector<uint32_t> want = ReferencePad(g, mode, 7, x);
    // The record is built by hand because the batch function is called directly, without a host to
    // divide the range. Entries beyond the rank stay zero.
    JkPadRecord r{};
    r.input = x.data(), r.mode = mode, r.constantValue = 7, r.rank = 3;
    for (int d = 0; d < 3; ++d)
      r.inputShape[d] = g.in[d], r.outputShape[d] = g.out[d], r.padsBegin[d] = g.pad[d], r.inputStrides[d] = g.stride[d];
    Words y(want.size());
    r.output = y.data();
    jk::selection::PadJobBatch(&r, 17, 200);  // row 1, column 4 to row 15, column 5
    const std::vector<uint32_t> got = y.values();
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], i >= 17 && i < 200 ? want[i] : 0xDEADBEEFu) << ModeName(mode) << " output " << i;
  }
}

// An unknown mode, or a rank the record cannot hold, writes nothing and
// raises nothing.
TEST(PadJob, UnknownModeOrRankWritesNothing) {
  JK_REQUIRE_JOB(JobId::PadJob);
  const std::vector<uint32_t> x = {1, 2, 3};
  // 5 is the first value after the known modes, and the largest unsigned value checks that the
  // mode is not taken as a small negative number.
  for (uint32_t mode : {5u, 7u, 0xFFFFFFFFu}) {
    Words y(7);
    RunPad(Row(3, 2, 7), mode, 0, x.data(), y.data(), 7, jktest::Split(2, 3));
    EXPECT_TRUE(y.buffer.GuardsIntact());
    EXPECT_EQ(y.values(), std::vector<uint32_t>(7, 0xDEADBEEFu)) << mode;
  }
  // Both neighbours of the valid range 1 to 8, a negative rank, and one so large that a loop over
  // it would leave the record's arrays at once.
  for (int32_t rank : {0, 9, -1, 1 << 30}) {
    PadGeometry g = Row(3, 2, 7);
    g.rank = rank;
    Words y(7);
    RunPad(g, JK_PAD_EDGE, 0, x.data(), y.data(), 7, jktest::Split(2, 3));
    EXPECT_EQ(y.values(), std::vector<uint32_t>(7, 0xDEADBEEFu)) << rank;
  }
}

// A null output raises "destination" at the first write, whether that is a
// copy or a constant fill; a null input raises "source" at the first read,
// after the words before it are written.
TEST(PadJob, NullBuffersRaise) {
  JK_REQUIRE_JOB(JobId::PadJob);
  const std::vector<uint32_t> x = {1, 2, 3};
  struct Case {
    uint32_t mode;
    int32_t pad;
    bool nullOutput;
    const char* message;
    int written;  // leading words written before the error
  };
  // With a null input, Constant mode with pad 2 can still write its two left pads before the first
  // copy, so two words are expected; Edge with pad 0 has to read for its first output, so none is.
  // In the cases with a null output y is not passed at all and has to stay as it was filled.
  const Case cases[] = {
      {JK_PAD_CONSTANT, 0, true, "destination", 0}, {JK_PAD_CONSTANT, 2, true, "destination", 0},
      {JK_PAD_REFLECT, 2, true, "destination", 0},  {JK_PAD_CONSTANT, 2, false, "source", 2},
      {JK_PAD_EDGE, 0, false, "source", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.mode)) + " pad " + std::to_string(c.pad));
    Words y(7);
    try {
      // One batch on one worker keeps the order of the writes fixed. With more batches, other
      // parts of the row could be written before the error, and the number of leading words would
      // not be determined.
      RunPad(Row(3, c.pad, 7), c.mode, 5, c.nullOutput ? x.data() : nullptr, c.nullOutput ? nullptr : y.data(), 7,
             jktest::Split(1, 7));
      ADD_FAILURE() << "no error raised";
    } catch (const jkhost::KernelError& e) {
      EXPECT_EQ(e.typeName(), "System.ArgumentNullException");
      EXPECT_EQ(e.message(), c.message);
    }
    const std::vector<uint32_t> got = y.values();
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], i < c.written ? 5u : 0xDEADBEEFu) << i;
  }
}

// ---- TopK ------------------------------------------------------------------------

// The family, from its one list.
struct TopKMember {
  JobId job;
  bool f32;
};
// Turns each entry of the family's list into a table row. The element type serves only to tell
// float from the rest, and the tests below treat every member that is not float as int32.
#define JK_TOPK_MEMBER(job, type, tensorType) TopKMember{JobId::job, std::is_same_v<type, float>},
const TopKMember kTopKMembers[] = {JK_TOPK_MEMBERS(JK_TOPK_MEMBER)};
#undef JK_TOPK_MEMBER

// The input is outer x length x inner, row-major. Element a of column (o, i) is at (o * length +
// a) * inner + i, so a column is contiguous when inner is 1 and strided otherwise. The outputs
// have k in the place of length.
struct TopKView {
  int32_t outer, length, inner, k;
};

// x ranks before y: a NaN counts as larger than every number.
bool RanksBefore(float x, float y, bool largest) {
  // Two NaNs rank equal, so the stable sort leaves them in input order. Plain < or > would not do:
  // NaN would then tie with every number while the numbers differ among themselves, which is not
  // the ordering std::stable_sort requires.
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) return largest ? nx && !ny : !nx && ny;
  return largest ? x > y : x < y;
}
bool RanksBefore(int32_t x, int32_t y, bool largest) { return largest ? x > y : x < y; }

// The k best positions of each column by a stable sort, in result order.
template <typename T>
void ReferenceTopK(const std::vector<T>& x, const TopKView& v, bool largest, std::vector<T>& values,
                   std::vector<int32_t>& indices) {
  // k must not exceed length, since the first k entries of the sorted positions are read.
  values.assign(size_t(v.outer) * v.k * v.inner, T{});
  indices.assign(values.size(), 0);
  for (int32_t o = 0; o < v.outer; ++o)
    for (int32_t i = 0; i < v.inner; ++i) {
      auto at = [&](int32_t a) { return x[(size_t(o) * v.length + a) * v.inner + i]; };
      std::vector<int32_t> p(v.length);
      std::iota(p.begin(), p.end(), 0);
      // Positions are sorted, not values, and start in ascending order, so equal elements keep the
      // lower position first in both directions. For {3, 1, 3, 2} and the largest, p becomes 0, 2,
      // 3, 1; with k = 2 the indices are 0 and 2.
      std::stable_sort(p.begin(), p.end(), [&](int32_t a, int32_t b) { return RanksBefore(at(a), at(b), largest); });
      for (int32_t j = 0; j < v.k; ++j) {
        values[(size_t(o) * v.k + j) * v.inner + i] = at(p[j]);
        indices[(size_t(o) * v.k + j) * v.inner + i] = p[j];
      }
    }
}

template <typename T>
void RunTopK(JobId job, const std::vector<T>& x, const TopKView& v, int32_t direction, Words& values, Words& indices,
             const jkhost::RunOptions& options) {
  // The work index counts columns, not elements or outputs: the job gets outer * inner of them,
  // and one index yields k values and k indices.
  JkTopKRecord r{x.data(), values.data(), indices.data<int32_t>(), v.length, v.inner, v.k, direction};
  jktest::HostWith(options.workers).Run(job, r, v.outer * v.inner, options);
}

// Returns a result instead of asserting, so the caller's EXPECT_TRUE reports it together with the
// trace of the member and the view. It stops at the first split that differs.
template <typename T>
::testing::AssertionResult MatchesReference(JobId job, const std::vector<T>& x, const TopKView& v, bool largest,
                                            const std::vector<jkhost::RunOptions>& splits) {
  std::vector<T> wantValues;
  std::vector<int32_t> wantIndices;
  ReferenceTopK(x, v, largest, wantValues, wantIndices);
  // Values are compared as bit patterns. As floats, a correct NaN would be unequal to itself, and
  // -0 in the place of +0 would pass although the wrong element had been taken.
  std::vector<uint32_t> wantBits(wantValues.size());
  std::memcpy(wantBits.data(), wantValues.data(), wantBits.size() * 4);
  for (const auto& options : splits) {
    Words values(wantValues.size()), indices(wantValues.size());
    RunTopK(job, x, v, largest ? 1 : -1, values, indices, options);
    if (!values.buffer.GuardsIntact() || !indices.buffer.GuardsIntact())
      return ::testing::AssertionFailure() << "write outside the outputs";
    if (values.values() != wantBits) return ::testing::AssertionFailure() << "values differ, workers " << options.workers;
    if (indices.values<int32_t>() != wantIndices)
      return ::testing::AssertionFailure() << "indices differ, workers " << options.workers;
  }
  return ::testing::AssertionSuccess();
}

template <typename T>
std::vector<T> Column(std::initializer_list<double> v) {
  std::vector<T> c;
  for (double d : v) c.push_back(static_cast<T>(d));
  return c;
}

TEST(TopKJobs, EdgeCasesOfOneColumn) {
  for (const TopKMember& m : kTopKMembers) {
    JK_REQUIRE_JOB(m.job);
    SCOPED_TRACE(jk::Info(m.job).name);
    // Takes a column as doubles and runs it in the member's own type, so one table serves both.
    // The small integers used below convert exactly.
    auto check = [&](std::initializer_list<double> column, int32_t k, bool largest, std::vector<double> values,
                     std::vector<int32_t> positions) {
      const TopKView v{1, int32_t(column.size()), 1, k};
      Words got(k), at(k);
      if (m.f32) {
        RunTopK(m.job, Column<float>(column), v, largest ? 1 : -1, got, at, jktest::Split(1, 1));
        EXPECT_EQ(got.values<float>(), std::vector<float>(values.begin(), values.end()));
      } else {
        RunTopK(m.job, Column<int32_t>(column), v, largest ? 1 : -1, got, at, jktest::Split(1, 1));
        EXPECT_EQ(got.values<int32_t>(), std::vector<int32_t>(values.begin(), values.end()));
      }
      EXPECT_EQ(at.values<int32_t>(), positions);
      EXPECT_TRUE(got.buffer.GuardsIntact() && at.buffer.GuardsIntact());
    };
    check({3, 1, 3, 2}, 2, true, {3, 3}, {0, 2});
    check({3, 1, 3, 2}, 2, false, {1, 2}, {1, 3});
    check({5, 5, 5}, 2, true, {5, 5}, {0, 1});
    check({5, 5, 5}, 2, false, {5, 5}, {0, 1});
    // With k equal to the length the whole column is sorted: 9 from position 3, the sevens from 1
    // and 4, the twos from 0, 2 and 5. The next line reverses the groups, but inside each group
    // the positions still ascend.
    check({2, 7, 2, 9, 7, 2}, 6, true, {9, 7, 7, 2, 2, 2}, {3, 1, 4, 0, 2, 5});
    check({2, 7, 2, 9, 7, 2}, 6, false, {2, 2, 2, 7, 7, 9}, {0, 2, 5, 1, 4, 3});
    check({4}, 1, true, {4}, {0});
  }
}

TEST(TopKJobs, MostNegativeIntegerRanksFirstForTheSmallest) {
  JK_REQUIRE_JOB(JobId::TopKI32Job);
  // The lowest int32 has no positive counterpart, so a job that found the smallest by negating the
  // elements could not order it correctly. Its neighbour, lowest + 1, checks that the two are
  // still told apart.
  const int32_t lowest = std::numeric_limits<int32_t>::min();
  const std::vector<int32_t> x = {0, -1, lowest, std::numeric_limits<int32_t>::max(), lowest + 1};
  Words values(3), indices(3);
  RunTopK(JobId::TopKI32Job, x, {1, 5, 1, 3}, -1, values, indices, jktest::Split(1, 1));
  EXPECT_EQ(values.values<int32_t>(), (std::vector<int32_t>{lowest, lowest + 1, -1}));
  EXPECT_EQ(indices.values<int32_t>(), (std::vector<int32_t>{2, 4, 1}));
}

// Any direction from 0 up selects the largest, any negative one the smallest.
TEST(TopKJobs, DirectionBySign) {
  for (const TopKMember& m : kTopKMembers) {
    JK_REQUIRE_JOB(m.job);
    const std::vector<int32_t> xi = {4, 9, 1, 7};
    std::vector<float> xf(xi.begin(), xi.end());
    // The column is {4, 9, 1, 7}: the two largest are at 1 and 3, the two smallest at 2 and 0.
    // Zero and the lowest integer are the ends of the two ranges of direction.
    for (int32_t direction : {0, 1, 7, -1, -5, std::numeric_limits<int32_t>::min()}) {
      Words values(2), indices(2);
      JkTopKRecord r{m.f32 ? static_cast<const void*>(xf.data()) : xi.data(), values.data(), indices.data<int32_t>(),
                     4, 1, 2, direction};
      jktest::HostWith(1).Run(m.job, r, 1, jktest::Split(1, 1));
      EXPECT_EQ(indices.values<int32_t>(), direction >= 0 ? (std::vector<int32_t>{1, 3}) : (std::vector<int32_t>{2, 0}))
          << jk::Info(m.job).name << " direction " << direction;
    }
  }
}

// A NaN counts as larger than every number: first for the largest, last for
// the smallest, NaNs by position; -0 and +0 tie.
TEST(TopKJobs, NaNRanksAboveEveryNumber) {
  JK_REQUIRE_JOB(JobId::TopKF32Job);
  const std::vector<float> x = {1, kNaN, 3, kNaN, -kInf, kInf, -0.0f, 0.0f};
  Words values(8), indices(8);
  RunTopK(JobId::TopKF32Job, x, {1, 8, 1, 8}, 1, values, indices, jktest::Split(1, 1));
  EXPECT_EQ(indices.values<int32_t>(), (std::vector<int32_t>{1, 3, 5, 2, 0, 6, 7, 4}));
  RunTopK(JobId::TopKF32Job, x, {1, 8, 1, 8}, -1, values, indices, jktest::Split(1, 1));
  EXPECT_EQ(indices.values<int32_t>(), (std::vector<int32_t>{4, 6, 7, 0, 2, 5, 1, 3}));
  // Reads the second run, where -0 from position 6 comes just after -infinity. The bits are
  // compared because -0.0f == 0.0f would also accept the element from position 7.
  EXPECT_EQ(Bits(values.values<float>()[1]), Bits(-0.0f));

  // Long columns, where full lists are tested 8 elements at a time: a NaN
  // late in the column still enters the largest; numbers after a run of
  // NaNs still enter the smallest.
  std::vector<float> longColumn(50, 0.5f);
  // The list is full with positions 0, 1 and 2 long before 41. The NaN enters at the front and
  // pushes out 2, while the equal elements in between must not displace anything.
  longColumn[41] = kNaN;
  Words v3(3), i3(3);
  RunTopK(JobId::TopKF32Job, longColumn, {1, 50, 1, 3}, 1, v3, i3, jktest::Split(1, 1));
  EXPECT_EQ(i3.values<int32_t>(), (std::vector<int32_t>{41, 0, 1}));
  std::vector<float> nanFirst(50, kNaN);
  // The list first fills with NaNs from 0, 1 and 2. The 2 at 33 and the 1 at 47 then move ahead of
  // them, which leaves room for the first NaN only.
  nanFirst[33] = 2.0f, nanFirst[47] = 1.0f;
  RunTopK(JobId::TopKF32Job, nanFirst, {1, 50, 1, 3}, -1, v3, i3, jktest::Split(1, 1));
  EXPECT_EQ(i3.values<int32_t>(), (std::vector<int32_t>{47, 33, 0}));
}

// Random columns against a stable sort: few distinct values, so ties decide
// much of the order; specials in F32; contiguous and strided columns; N = 1.
TEST(TopKJobs, MatchStableSort) {
  // The fields are outer, length, inner, k. The views include k = 1, k equal to the length,
  // columns of one element, and lengths from below 8 to 1000.
  const TopKView views[] = {{3, 1, 5, 1},    {4, 2, 1, 1},    {2, 7, 3, 4},    {5, 9, 1, 9},   {3, 17, 2, 5},
                            {2, 64, 1, 1},   {2, 64, 1, 64},  {1, 300, 1, 5},  {1, 300, 1, 100}, {2, 40, 9, 12},
                            {37, 1, 1, 1},   {1, 1000, 1, 30}};
  std::mt19937 rng(77);
  for (const TopKMember& m : kTopKMembers) {
    JK_REQUIRE_JOB(m.job);
    for (const TopKView& v : views) {
      const size_t n = size_t(v.outer) * v.length * v.inner;
      // Between 1 and 12 distinct values. With 1, all ordinary elements of a column tie, and their
      // order depends on position alone.
      const int distinct = 1 + int(rng() % 12);
      for (bool largest : {true, false}) {
        SCOPED_TRACE(std::string(jk::Info(m.job).name) + " N " + std::to_string(v.length) + " k " +
                     std::to_string(v.k) + " inner " + std::to_string(v.inner) + (largest ? " largest" : " smallest"));
        const auto splits = Splits(v.outer * v.inner);
        if (m.f32) {
          const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f};
          std::vector<float> x(n);
          // About one element in ten is special. The others are multiples of 0.25 from -1.25 to
          // 1.5, which float holds exactly, so equal draws are true ties.
          for (float& e : x) e = rng() % 10 == 0 ? specials[rng() % 5] : float(int(rng() % distinct) - 5) * 0.25f;
          EXPECT_TRUE(MatchesReference(m.job, x, v, largest, splits));
        } else {
          std::vector<int32_t> x(n);
          for (int32_t& e : x)
            e = rng() % 16 == 0 ? (rng() % 2 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max())
                                : int32_t(rng() % distinct) - 6;
          EXPECT_TRUE(MatchesReference(m.job, x, v, largest, splits));
        }
      }
    }
  }
}

// Ascending and descending columns: every element enters the list (or none
// after the first k), the worst and the best case of the insertion.
TEST(TopKJobs, SortedColumns) {
  JK_REQUIRE_JOB(JobId::TopKF32Job);
  std::vector<float> up(500), down(500);
  // Largest over the rising column and smallest over the falling one put every new element at the
  // front of the list. The other two combinations are complete after the first 37 elements.
  for (int i = 0; i < 500; ++i) up[i] = float(i), down[i] = float(500 - i);
  for (bool largest : {true, false}) {
    EXPECT_TRUE(MatchesReference(JobId::TopKF32Job, up, {1, 500, 1, 37}, largest, {jktest::Split(1, 1)}));
    EXPECT_TRUE(MatchesReference(JobId::TopKF32Job, down, {1, 500, 1, 37}, largest, {jktest::Split(1, 1)}));
  }
}

// ---- operators -------------------------------------------------------------------

jkhost::Host& OpHost() { return jktest::HostWith(2); }

// ONNX Pad over a row-major tensor, one output element at a time: constant,
// edge (clamped), reflect folded with period 2 (n - 1) as ONNX defines it, and
// wrap; pads are applied first and negative pads crop afterwards.
template <typename T>
std::vector<T> ReferenceOnnxPad(const std::vector<T>& x, const jkhost::Shape& shape, const std::vector<int64_t>& begin,
                                const jkhost::Shape& outShape, PadMode mode, T value) {
  const size_t rank = shape.size();
  std::vector<T> y(jkhost::ElementCount(outShape));
  for (int64_t i = 0; i < int64_t(y.size()); ++i) {
    int64_t rest = i, offset = 0, stride = 1;
    bool isConstant = false;
    // The last axis varies fastest in row-major order, so the coordinates are peeled off from the
    // end while stride grows by the input size of each axis passed.
    for (size_t d = rank; d-- > 0;) {
      const int64_t n = shape[d];
      int64_t c = rest % outShape[d] - begin[d];
      rest /= outShape[d];
      if (c < 0 || c >= n) {
        switch (mode) {
          case PadMode::Constant: isConstant = true; break;
          case PadMode::Edge: c = c < 0 ? 0 : n - 1; break;
          case PadMode::Wrap: c = ((c % n) + n) % n; break;
          case PadMode::Reflect: {
            // With one element the period would be 0 and the remainder below a division by zero,
            // so the sole element is taken directly.
            if (n == 1) {
              c = 0;
              break;
            }
            // With n = 5 the period is 8: c = -2 becomes 6, which folds to 2, and c = 5 folds to
            // 3. Long pads swing back and forth: with n = 3, c = -5 gives 1, where the job's own
            // rule in SourceCoordinate stops at 2.
            const int64_t period = 2 * (n - 1);
            c = ((c % period) + period) % period;
            if (c >= n) c = period - c;
            break;
          }
        }
      }
      offset += c * stride;
      stride *= n;
    }
    y[i] = isConstant ? value : x[offset];
  }
  return y;
}

struct PadOpCase {
  const char* name;
  jkhost::Shape shape;
  // All begin pads come first, in the order of the axes, then all end pads. In the case with axes
  // {-1, 1}, pads {1, 2, 3, 1} put 1 before and 3 after the last axis, and 2 before and 1 after
  // axis 1.
  std::vector<int64_t> pads;  // over axes (all when empty)
  std::vector<int64_t> axes;
  PadMode mode;
};
// GoogleTest finds this overload by its argument type and prints the case name in messages,
// instead of the bytes of the struct.
void PrintTo(const PadOpCase& c, std::ostream* out) { *out << c.name; }

// The Reflect case reaches n - 1 on both spatial axes, the longest pad that one reflection can
// serve. The case with ten dimensions pads two of them, so the rest can be merged to fit a record
// of eight. Cropping 2 + 2 from an axis of 4 leaves an empty output.
const PadOpCase kPadOpCases[] = {
    {"constant_2d", {3, 2}, {0, 2, 0, 0}, {}, PadMode::Constant},
    {"reflect_nchw", {2, 3, 5, 6}, {0, 0, 2, 3, 0, 0, 4, 5}, {}, PadMode::Reflect},
    {"edge_nchw", {2, 3, 5, 6}, {0, 0, 7, 1, 0, 0, 2, 9}, {}, PadMode::Edge},
    {"wrap_larger_than_input", {2, 3, 4}, {1, 5, 9, 0, 6, 2}, {}, PadMode::Wrap},
    {"negative_pads", {4, 7}, {-1, 2, 1, -3}, {}, PadMode::Reflect},
    {"axes_negative", {2, 3, 4, 5}, {1, 2, 3, 1}, {-1, 1}, PadMode::Edge},
    {"ten_dims_few_padded", {2, 1, 2, 1, 2, 1, 2, 1, 2, 3}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     {}, PadMode::Constant},
    {"crop_whole_axis", {3, 4}, {0, -2, 1, -2}, {}, PadMode::Wrap},
    {"reflect_single_element_axis", {1, 5}, {3, 1, 4, 1}, {}, PadMode::Reflect},
};

class PadOperatorTest : public ::testing::TestWithParam<PadOpCase> {};

TEST_P(PadOperatorTest, MatchesOnnxReference) {
  JK_REQUIRE_JOB(JobId::PadJob);
  const PadOpCase& c = GetParam();
  const size_t rank = c.shape.size();
  std::vector<int64_t> begin(rank, 0), end(rank, 0);
  std::vector<size_t> axes;
  // Negative axes count from the end, so -1 in four dimensions is 3. An empty list means all axes
  // in order.
  for (int64_t a : c.axes) axes.push_back(size_t(a < 0 ? a + int64_t(rank) : a));
  if (axes.empty())
    for (size_t d = 0; d < rank; ++d) axes.push_back(d);
  for (size_t i = 0; i < axes.size(); ++i) begin[axes[i]] = c.pads[i], end[axes[i]] = c.pads[axes.size() + i];
  jkhost::Shape outShape(rank);
  for (size_t d = 0; d < rank; ++d) outShape[d] = c.shape[d] + begin[d] + end[d];

  const int64_t n = jkhost::ElementCount(c.shape);
  const std::vector<float> xf = jktest::RandomFloats(n, 9);
  Tensor value = Tensor::F32({}, {-2.5f});
  Tensor y = jkhost::Pad(OpHost(), Tensor::F32(c.shape, xf), c.pads, c.mode, &value, c.axes);
  // The shape is asserted before the loop, because the loop indexes y by the size of the
  // reference.
  ASSERT_EQ(y.shape(), outShape);
  const auto want = ReferenceOnnxPad(xf, c.shape, begin, outShape, c.mode, -2.5f);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(Bits(y.data<float>()[i]), Bits(want[i])) << i;

  std::vector<int32_t> xi(n);
  for (int64_t i = 0; i < n; ++i) xi[i] = int32_t(i * 7 - 50);
  // With no pad value given, constant pads are expected to be zero, which is the value passed to
  // the reference.
  Tensor yi = jkhost::Pad(OpHost(), Tensor::I32(c.shape, xi), c.pads, c.mode, nullptr, c.axes);
  EXPECT_EQ(yi.values<int32_t>(), ReferenceOnnxPad(xi, c.shape, begin, outShape, c.mode, 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, PadOperatorTest, ::testing::ValuesIn(kPadOpCases),
                         [](const ::testing::TestParamInfo<PadOpCase>& info) { return std::string(info.param.name); });

TEST(PadOperator, RefusesWhatItCannotPad) {
  jkhost::Host& host = OpHost();
  const Tensor x(DType::F32, {2, 3});
  const Tensor i32value = Tensor::I32({}, {1});
  const Tensor twoValues = Tensor::F32({2}, {1, 2});
  // Axis 1 has three elements, so a reflection can supply at most two pads on a side. Three are
  // refused before and after; two on both sides are accepted, giving 2 + 3 + 2 = 7.
  EXPECT_THROW(jkhost::Pad(host, x, {0, 3, 0, 0}, PadMode::Reflect), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::Pad(host, x, {0, 0, 0, 3}, PadMode::Reflect), jkhost::UnsupportedError);
  EXPECT_EQ(jkhost::Pad(host, x, {0, 2, 0, 2}, PadMode::Reflect).shape(), (jkhost::Shape{2, 7}));
  EXPECT_THROW(jkhost::Pad(host, x, {0, 1, 0}, PadMode::Constant), jkhost::ShapeError);
  // Cropping 2 + 2 from three elements would leave a size of -1. A size of exactly 0 is allowed,
  // as the last line of this test shows.
  EXPECT_THROW(jkhost::Pad(host, x, {0, -2, 0, -2}, PadMode::Constant), jkhost::ShapeError);
  EXPECT_THROW(jkhost::Pad(host, x, {0, 1, 0, 1}, PadMode::Constant, &i32value), jkhost::ShapeError);
  EXPECT_THROW(jkhost::Pad(host, x, {0, 1, 0, 1}, PadMode::Constant, &twoValues), jkhost::ShapeError);
  // 1 and -1 name the same axis of a tensor with two dimensions, so the duplicate shows only after
  // negative axes are resolved.
  EXPECT_THROW(jkhost::Pad(host, x, {1, 1}, PadMode::Constant, nullptr, {1, -1}), jkhost::ShapeError);
  EXPECT_THROW(jkhost::Pad(host, x, {1, 1}, PadMode::Constant, nullptr, {2}), jkhost::ShapeError);
  // Edge needs an element to repeat, and an axis of size 0 has none. The constant pad of an empty
  // axis further down works because it reads no input.
  EXPECT_THROW(jkhost::Pad(host, Tensor(DType::F32, {0, 3}), {1, 0, 1, 0}, PadMode::Edge), jkhost::ShapeError);
  EXPECT_THROW(jkhost::Pad(host, Tensor(DType::I64, {2}), {1, 1}), jkhost::UnsupportedError);
  EXPECT_THROW(jkhost::Pad(host, x, {int64_t{1} << 31, 0, 0, 0}), jkhost::ShapeError);
  // Both sizes, 50001 and 50001, fit in 32 bits, but their product of 2500100001 is above the
  // largest int32, which is what work indices are.
  EXPECT_THROW(jkhost::Pad(host, Tensor(DType::F32, {1, 1}), {50000, 50000, 0, 0}), jkhost::ShapeError);
  // Nine padded dimensions cannot be merged into eight.
  const Tensor nine(DType::F32, jkhost::Shape(9, 2));
  std::vector<int64_t> allPadded(18, 1);
  EXPECT_THROW(jkhost::Pad(host, nine, allPadded), jkhost::UnsupportedError);
  // An empty input axis padded with constants, and an empty output.
  Tensor filled = jkhost::Pad(host, Tensor(DType::F32, {0, 2}), {2, 0, 0, 1});
  EXPECT_EQ(filled.shape(), (jkhost::Shape{2, 3}));
  for (float v : filled.values<float>()) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(jkhost::Pad(host, x, {0, -3, 0, 0}).shape(), (jkhost::Shape{2, 0}));
}

TEST(TopKOperator, ShapesAxesAndIndices) {
  JK_REQUIRE_JOB(JobId::TopKF32Job);
  JK_REQUIRE_JOB(JobId::TopKI32Job);
  const jkhost::Shape shape = {3, 4, 5};
  const std::vector<float> xf = jktest::RandomFloats(60, 4);
  for (int64_t axis : {0, 1, -1}) {
    const size_t a = size_t(axis < 0 ? axis + 3 : axis);
    for (bool largest : {true, false}) {
      // One less than the axis length, so k is 2, 3 and 4 in turn and a single element of each
      // column is left out.
      const int64_t k = shape[a] - 1;
      jkhost::TopKResult r = jkhost::TopK(OpHost(), Tensor::F32(shape, xf), k, axis, largest);
      jkhost::Shape outShape = shape;
      outShape[a] = k;
      ASSERT_EQ(r.values.shape(), outShape);
      ASSERT_EQ(r.indices.dtype(), DType::I64);
      // The axes before the chosen one fold into outer and those after it into inner. For shape
      // {3, 4, 5} the pairs are 1 and 20, 3 and 5, 12 and 1, so strided and contiguous columns
      // both occur.
      int32_t outer = 1, inner = 1;
      for (size_t d = 0; d < a; ++d) outer *= int32_t(shape[d]);
      for (size_t d = a + 1; d < 3; ++d) inner *= int32_t(shape[d]);
      std::vector<float> wantValues;
      std::vector<int32_t> wantIndices;
      ReferenceTopK(xf, {outer, int32_t(shape[a]), inner, int32_t(k)}, largest, wantValues, wantIndices);
      EXPECT_EQ(r.values.values<float>(), wantValues);
      EXPECT_EQ(r.indices.values<int64_t>(), std::vector<int64_t>(wantIndices.begin(), wantIndices.end()));
    }
  }
  // The value 4 occurs at positions 0 and 2 and there is room for one of them after -9 and 0; the
  // tie goes to the lower position.
  jkhost::TopKResult ri = jkhost::TopK(OpHost(), Tensor::I32({5}, {4, -9, 4, 12, 0}), 3, 0, false);
  EXPECT_EQ(ri.values.values<int32_t>(), (std::vector<int32_t>{-9, 0, 4}));
  EXPECT_EQ(ri.indices.values<int64_t>(), (std::vector<int64_t>{1, 4, 0}));
  // k = 0: empty outputs, no job run.
  EXPECT_EQ(jkhost::TopK(OpHost(), Tensor(DType::F32, {2, 3}), 0, 1).values.shape(), (jkhost::Shape{2, 0}));
  EXPECT_THROW(jkhost::TopK(OpHost(), Tensor(DType::F32, {2, 3}), 4, 1), jkhost::ShapeError);
  EXPECT_THROW(jkhost::TopK(OpHost(), Tensor(DType::F32, {2, 3}), -1, 1), jkhost::ShapeError);
  EXPECT_THROW(jkhost::TopK(OpHost(), Tensor(DType::F32, {2, 3}), 1, 2), jkhost::ShapeError);
  EXPECT_THROW(jkhost::TopK(OpHost(), Tensor(DType::I64, {2, 3}), 1, 1), jkhost::UnsupportedError);
}

// AveragePool with count_include_pad = 1: each window sums the input inside
// it and divides by the number of positions it covers in the padded input
// (so a window wholly in the padding averages zeros).
struct IncludePadCase {
  const char* name;
  jkhost::Shape shape;
  std::vector<int64_t> kernel, strides, pads;
  std::string autoPad;
  bool ceil;
};
void PrintTo(const IncludePadCase& c, std::ostream* out) { *out << c.name; }

// Pads wider than the 2 x 2 window give windows that touch no input at all. In the ceil case an
// axis of 7 with pads 1 and 0 and stride 2 has a last window that starts at 5 and runs past the
// end, so it covers just 5 and 6.
const IncludePadCase kIncludePadCases[] = {
    {"2d_pads", {1, 3, 7, 7}, {3, 3}, {1, 1}, {2, 2, 2, 2}, "NOTSET", false},
    {"2d_pads_past_window", {2, 2, 5, 6}, {2, 2}, {1, 1}, {2, 3, 2, 3}, "NOTSET", false},
    {"2d_ceil_overhang", {1, 2, 7, 7}, {3, 3}, {2, 2}, {1, 1, 0, 0}, "NOTSET", true},
    {"2d_same_upper", {1, 1, 8, 7}, {3, 3}, {2, 2}, {}, "SAME_UPPER", false},
    {"1d", {2, 3, 11}, {4}, {1}, {2, 1}, "NOTSET", false},
    {"3d", {1, 2, 4, 5, 6}, {2, 3, 3}, {1, 2, 2}, {1, 1, 1, 0, 1, 2}, "NOTSET", false},
};

class IncludePadTest : public ::testing::TestWithParam<IncludePadCase> {};

TEST_P(IncludePadTest, CountsThePads) {
  JK_REQUIRE_JOB(JobId::PadJob);
  JK_REQUIRE_JOB(JobId::AveragePool2DJob);
  JK_REQUIRE_JOB(JobId::AveragePool3DJob);
  const IncludePadCase& c = GetParam();
  jkhost::PoolAttributes a;
  a.kernelShape = c.kernel, a.strides = c.strides, a.pads = c.pads, a.autoPad = c.autoPad, a.ceilMode = c.ceil;
  a.countIncludePad = 1;
  const size_t n = c.shape.size() - 2;
  const std::vector<float> x = jktest::RandomFloats(jkhost::ElementCount(c.shape), 12);
  Tensor y = jkhost::AveragePool(OpHost(), Tensor::F32(c.shape, x), a);
  // Supplies the resolved window, not the raw attributes: with SAME_UPPER the case lists no pads,
  // and the loops below need the actual ones.
  const jkhost::WindowGeometry g =
      jkhost::ComputeWindow("AveragePool", jkhost::Shape(c.shape.begin() + 2, c.shape.end()), a);
  jkhost::Shape outShape = {c.shape[0], c.shape[1]};
  outShape.insert(outShape.end(), g.output.begin(), g.output.end());
  ASSERT_EQ(y.shape(), outShape);
  const int64_t planes = c.shape[0] * c.shape[1];
  int64_t inPlane = 1, outPlane = 1;
  for (size_t i = 0; i < n; ++i) inPlane *= c.shape[2 + i], outPlane *= g.output[i];
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t o = 0; o < outPlane; ++o) {
      int64_t rest = o;
      std::vector<int64_t> at(n);
      for (size_t i = n; i-- > 0;) at[i] = rest % g.output[i], rest /= g.output[i];
      // Walk the window clipped to the padded extent.
      double sum = 0, sumAbs = 0;
      int64_t covered = 1;
      std::vector<int64_t> lo(n), hi(n);
      for (size_t i = 0; i < n; ++i) {
        // lo may be negative, as coordinates count from the first input element. hi stops at the
        // end pad, so the part of a window that overhangs it in ceil mode is left out of the
        // divisor: the last corner window of the ceil case divides by 2 * 2 = 4, not 9.
        lo[i] = at[i] * g.strides[i] - g.padBegin[i];
        hi[i] = std::min(lo[i] + g.kernel[i], c.shape[2 + i] + g.padEnd[i]);
        covered *= hi[i] - lo[i];
      }
      std::vector<int64_t> pos = lo;
      for (;;) {
        bool inside = true;
        int64_t flat = 0;
        for (size_t i = 0; i < n; ++i) {
          inside &= pos[i] >= 0 && pos[i] < c.shape[2 + i];
          // Row-major position in the plane. It has no meaning when a coordinate lies in the pads,
          // and is used only after inside has been checked.
          flat = flat * c.shape[2 + i] + pos[i];
        }
        if (inside) sum += x[p * inPlane + flat], sumAbs += std::fabs(x[p * inPlane + flat]);
        // Steps pos like an odometer: the last axis advances, and one that reaches hi returns to
        // lo and carries to the axis before it. When the first axis carries too, i wraps round to
        // size_t(-1) and the walk ends. This relies on every axis of the window covering at least
        // one position.
        size_t i = n;
        while (i-- > 0 && ++pos[i] == hi[i]) pos[i] = lo[i];
        if (i == size_t(-1)) break;
      }
      const double want = sum / covered;
      // Allows one float rounding, 2^-24 relative, for each covered position and one for the
      // division, scaled by the mean magnitude so that cancelling signs do not tighten it. A
      // window wholly in the pads has a bound of 0, so its output must be exactly zero.
      const double bound = (covered + 1) * 0x1p-24 * sumAbs / covered;
      ASSERT_NEAR(y.data<float>()[p * outPlane + o], want, bound) << "plane " << p << ", output " << o;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IncludePadTest, ::testing::ValuesIn(kIncludePadCases),
                         [](const ::testing::TestParamInfo<IncludePadCase>& info) { return std::string(info.param.name); });

}  // namespace
