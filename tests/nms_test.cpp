// Non-maximum suppression: the overlap job against a scalar single-precision
// reference (the contract fixes every operation, so the bytes must match),
// the selection job against a plain O(n^2) reference with a stable sort, and
// the NonMaxSuppression operator built on both.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "jkhost/ops/selection.h"
#include "jobkernels/records/nms.h"
#include "jobkernels/records/selection.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jkhost::DType;
using jkhost::Tensor;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint8_t kUntouched = 0xA5;

// A byte buffer with guard bytes on both sides.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t count, uint8_t fill = kUntouched) : storage_(count + 2 * kGuard, 0x5A), count_(count) {
    std::fill(storage_.begin() + kGuard, storage_.begin() + kGuard + count, fill);
  }
  uint8_t* data() { return storage_.data() + kGuard; }
  std::vector<uint8_t> values() const {
    return std::vector<uint8_t>(storage_.begin() + kGuard, storage_.begin() + kGuard + count_);
  }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (storage_[i] != 0x5A || storage_[kGuard + count_ + i] != 0x5A) return false;
    return true;
  }

 private:
  static constexpr size_t kGuard = 64;
  std::vector<uint8_t> storage_;
  size_t count_;
};

std::vector<jkhost::RunOptions> Splits(int32_t total) {
  std::vector<jkhost::RunOptions> s;
  for (int w : jktest::WorkerCounts()) {
    s.push_back(jktest::Split(w, total));
    s.push_back(jktest::Split(w, 11));
    s.push_back(jktest::Split(w, 29, true, 3u + w));
  }
  // Every third hand-out an empty batch: patched, and it writes nothing.
  jkhost::RunOptions empty = jktest::Split(3, 7);
  empty.emptyBatchEvery = 3;
  s.push_back(empty);
  return s;
}

// ---- overlap job ------------------------------------------------------------------

// The overlap byte of boxes a and b (a is the row's box), every operation
// rounded in single precision, in the contract's order.
uint8_t ReferenceOverlap(const float* a, const float* b, int encoding, float threshold) {
  auto mx = [](float x, float y) { return x > y ? x : y; };
  auto mn = [](float x, float y) { return x < y ? x : y; };
  struct E {
    float lo0, hi0, lo1, hi1, area;
  };
  auto extents = [&](const float* c) {
    E e;
    if (encoding == 0) {
      e.lo0 = mn(c[0], c[2]), e.hi0 = mx(c[0], c[2]), e.lo1 = mn(c[1], c[3]), e.hi1 = mx(c[1], c[3]);
      const float d1 = e.hi1 - e.lo1, d0 = e.hi0 - e.lo0;
      e.area = d1 * d0;
    } else {
      const float h0 = c[2] * 0.5f, h1 = c[3] * 0.5f;
      e.lo0 = c[0] - h0, e.hi0 = c[0] + h0, e.lo1 = c[1] - h1, e.hi1 = c[1] + h1;
      e.area = c[3] * c[2];
    }
    return e;
  };
  const E ea = extents(a), eb = extents(b);
  const float s0 = mx(eb.lo0, ea.lo0), e0 = mn(eb.hi0, ea.hi0);
  if (s0 > e0) return 0;
  const float s1 = mx(eb.lo1, ea.lo1), e1 = mn(eb.hi1, ea.hi1);
  if (s1 > e1) return 0;
  const float w1 = e1 - s1, w0 = e0 - s0;
  const float intersection = w1 * w0;
  const float areas = eb.area + ea.area;
  const float unionArea = areas - intersection;
  const float iou = intersection / unionArea;
  return iou > threshold ? 1 : 0;
}

std::vector<uint8_t> ReferenceMask(const std::vector<float>& boxes, int32_t batches, int32_t n, int encoding,
                                   float threshold) {
  std::vector<uint8_t> mask(size_t(batches) * n * n);
  for (int32_t b = 0; b < batches; ++b)
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j)
        mask[(size_t(b) * n + i) * n + j] =
            ReferenceOverlap(&boxes[(size_t(b) * n + i) * 4], &boxes[(size_t(b) * n + j) * 4], encoding, threshold);
  return mask;
}

void RunIoU(const float* boxes, uint8_t* mask, int32_t n, float threshold, int32_t encoding, int32_t count,
            const jkhost::RunOptions& options) {
  JkNonMaxSuppressionIoURecord r{boxes, mask, n, threshold, encoding, 0};
  jktest::HostWith(options.workers).Run(JobId::NonMaxSuppressionIoUJob, r, count, options);
}

std::vector<uint8_t> MaskOf(const std::vector<float>& boxes, int32_t n, float threshold, int32_t encoding) {
  const int32_t count = int32_t(boxes.size() / 4 / n) * n * n;
  GuardedBytes mask(count);
  RunIoU(boxes.data(), mask.data(), n, threshold, encoding, count, jktest::Split(1, count));
  EXPECT_TRUE(mask.GuardsIntact());
  return mask.values();
}

TEST(NonMaxSuppressionIoUJob, EdgeCases) {
  JK_REQUIRE_JOB(JobId::NonMaxSuppressionIoUJob);
  using B = std::vector<uint8_t>;
  const std::vector<float> unit = {0, 0, 1, 1};
  // A box against itself: IoU 1, marked for every threshold below 1.
  for (float t : {0.0f, 0.5f, 0.999f}) EXPECT_EQ(MaskOf(unit, 1, t, 0), B{1}) << t;
  EXPECT_EQ(MaskOf(unit, 1, 1.0f, 0), B{0});
  // A zero-area box: 0 / 0 is NaN, never marked.
  EXPECT_EQ(MaskOf({2, 2, 2, 2}, 1, -1.0f, 0), B{0});
  EXPECT_EQ(MaskOf({2, 2, 0, 0}, 1, -1.0f, 1), B{0});
  // Corners in either order give the same mask.
  const std::vector<float> boxes = {0, 0, 4, 4, 1, 1, 5, 3, 3, -1, 6, 2};
  const std::vector<float> flipped = {4, 4, 0, 0, 5, 3, 1, 1, 6, 2, 3, -1};
  EXPECT_EQ(MaskOf(boxes, 3, 0.1f, 0), MaskOf(flipped, 3, 0.1f, 0));
  EXPECT_EQ(MaskOf(boxes, 3, 0.1f, 0), ReferenceMask(boxes, 1, 3, 0, 0.1f));
  // Centre encoding: (0, 0, 2, 2) and (1, 0, 2, 2) overlap by 2 of 6.
  const std::vector<float> centres = {0, 0, 2, 2, 1, 0, 2, 2};
  EXPECT_EQ(MaskOf(centres, 2, 0.3f, 1), (B{1, 1, 1, 1}));
  EXPECT_EQ(MaskOf(centres, 2, 0.34f, 1), (B{1, 0, 0, 1}));
  // Touching boxes intersect in 0: marked only for a negative threshold.
  const std::vector<float> touching = {0, 0, 1, 1, 0, 1, 1, 2};
  EXPECT_EQ(MaskOf(touching, 2, 0.0f, 0), (B{1, 0, 0, 1}));
  EXPECT_EQ(MaskOf(touching, 2, -0.5f, 0), (B{1, 1, 1, 1}));
  // Apart on the second axis only.
  EXPECT_EQ(MaskOf({0, 0, 1, 1, 0, 3, 1, 4}, 2, -0.5f, 0), (B{1, 0, 0, 1}));
}

// Random boxes (some degenerate, some sharing edges), both encodings, three
// batch items of 37 boxes: rows of 8-box groups and single boxes, ranges
// starting anywhere in a row.
TEST(NonMaxSuppressionIoUJob, MatchesScalarReference) {
  JK_REQUIRE_JOB(JobId::NonMaxSuppressionIoUJob);
  const int32_t batches = 3, n = 37, count = batches * n * n;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coordinate(-2.0f, 4.0f), size(0.0f, 5.0f);
  auto makeBoxes = [&](int32_t encoding) {
    std::vector<float> boxes(size_t(batches) * n * 4);
    for (size_t b = 0; b < boxes.size() / 4; ++b) {
      float* c = &boxes[b * 4];
      if (rng() % 6 == 0) {
        // Integer values: shared edges and exact ties.
        for (int q = 0; q < 4; ++q) c[q] = float(rng() % 5);
      } else if (encoding == 0) {
        c[0] = coordinate(rng), c[1] = coordinate(rng), c[2] = c[0] + size(rng), c[3] = c[1] + size(rng);
        if (rng() % 3 == 0) std::swap(c[0], c[2]);
      } else {
        c[0] = coordinate(rng), c[1] = coordinate(rng), c[2] = size(rng), c[3] = size(rng);
      }
    }
    return boxes;
  };
  for (int32_t encoding : {0, 1}) {
    const std::vector<float> boxes = makeBoxes(encoding);
    for (float threshold : {-0.25f, 0.0f, 0.2f, 0.45f}) {
      SCOPED_TRACE("encoding " + std::to_string(encoding) + ", threshold " + std::to_string(threshold));
      const std::vector<uint8_t> want = ReferenceMask(boxes, batches, n, encoding, threshold);
      int64_t offDiagonal = 0;
      for (int32_t a = 0; a < count; ++a) offDiagonal += want[a] && (a / n) % n != a % n;
      ASSERT_GT(offDiagonal, 20);
      for (const auto& options : Splits(count)) {
        GuardedBytes mask(count);
        RunIoU(boxes.data(), mask.data(), n, threshold, encoding, count, options);
        ASSERT_TRUE(mask.GuardsIntact());
        ASSERT_EQ(mask.values(), want) << "workers " << options.workers << ", batch " << options.batchSize;
      }
    }
  }
}

// Any encoding other than 0 or 1 raises at the start of the range, before a
// byte is written.
TEST(NonMaxSuppressionIoUJob, UnknownEncodingRaisesAndWritesNothing) {
  JK_REQUIRE_JOB(JobId::NonMaxSuppressionIoUJob);
  const std::vector<float> boxes = {0, 0, 1, 1, 0, 0, 2, 2, 1, 1, 3, 3};
  for (int32_t encoding : {2, -1, 1 << 20}) {
    for (int workers : jktest::WorkerCounts()) {
      GuardedBytes mask(9);
      try {
        RunIoU(boxes.data(), mask.data(), 3, 0.5f, encoding, 9, jktest::Split(workers, 2));
        ADD_FAILURE() << "no error raised";
      } catch (const jkhost::KernelError& e) {
        EXPECT_EQ(e.typeName(), "System.ArgumentOutOfRangeException");
        EXPECT_EQ(e.message(), "");
      }
      EXPECT_TRUE(mask.GuardsIntact());
      EXPECT_EQ(mask.values(), std::vector<uint8_t>(9, kUntouched)) << encoding;
    }
  }
}

// ---- selection job ----------------------------------------------------------------

struct SelectCase {
  int32_t batches, classCount, boxCount, maxOutput;
  float threshold;
};

// Score order by a stable sort (NaN after every number), then the greedy
// walk over kept boxes. Each row of `selected` holds the kept indices, then
// -1 unless full; `written` is how many slots the row writes.
void ReferenceSelect(const SelectCase& c, const std::vector<float>& scores, const std::vector<uint8_t>& mask,
                     std::vector<int32_t>& order, std::vector<int32_t>& selected, std::vector<int32_t>& written) {
  const int32_t n = c.boxCount, rows = c.batches * c.classCount;
  order.assign(size_t(rows) * n, 0);
  selected.assign(size_t(rows) * n, 0);
  written.assign(rows, 0);
  for (int32_t g = 0; g < rows; ++g) {
    const float* s = &scores[size_t(g) * n];
    const uint8_t* m = &mask[size_t(g / c.classCount) * n * n];
    std::vector<int32_t> p(n);
    std::iota(p.begin(), p.end(), 0);
    std::stable_sort(p.begin(), p.end(), [&](int32_t a, int32_t b) {
      if (std::isnan(s[a]) || std::isnan(s[b])) return !std::isnan(s[a]) && std::isnan(s[b]);
      return s[a] > s[b];
    });
    std::copy(p.begin(), p.end(), order.begin() + size_t(g) * n);
    std::vector<int32_t> kept;
    for (int32_t t : p) {
      if (std::isnan(s[t]) || s[t] < c.threshold) break;
      if (int32_t(kept.size()) == c.maxOutput) break;
      bool suppressed = false;
      for (int32_t k : kept) suppressed |= m[size_t(t) * n + k] != 0;
      if (!suppressed) kept.push_back(t);
    }
    std::copy(kept.begin(), kept.end(), selected.begin() + size_t(g) * n);
    written[g] = int32_t(kept.size());
    if (int32_t(kept.size()) < c.maxOutput) selected[size_t(g) * n + kept.size()] = -1, ++written[g];
  }
}

struct SelectRun {
  jktest::Guarded order, selected;
  explicit SelectRun(size_t count) : order(count, jktest::FromBits(0x7777u)), selected(count, jktest::FromBits(0x7777u)) {}
  std::vector<int32_t> Values(jktest::Guarded& g) {
    std::vector<int32_t> v(g.size());
    std::memcpy(v.data(), g.data(), v.size() * 4);
    return v;
  }
};

void RunSelect(const SelectCase& c, const std::vector<float>& scores, const std::vector<uint8_t>& mask, SelectRun& out,
               const jkhost::RunOptions& options) {
  JkNonMaxSuppressionSelectRecord r{mask.data(),
                                    scores.data(),
                                    reinterpret_cast<int32_t*>(out.order.data()),
                                    reinterpret_cast<int32_t*>(out.selected.data()),
                                    c.classCount,
                                    c.boxCount,
                                    c.maxOutput,
                                    c.threshold};
  jktest::HostWith(options.workers).Run(JobId::NonMaxSuppressionSelectJob, r, c.batches * c.classCount, options);
}

::testing::AssertionResult MatchesReference(const SelectCase& c, const std::vector<float>& scores,
                                            const std::vector<uint8_t>& mask,
                                            const std::vector<jkhost::RunOptions>& splits) {
  std::vector<int32_t> order, selected, written;
  ReferenceSelect(c, scores, mask, order, selected, written);
  const int32_t n = c.boxCount;
  for (const auto& options : splits) {
    SelectRun out(size_t(c.batches) * c.classCount * n);
    RunSelect(c, scores, mask, out, options);
    if (!out.order.GuardsIntact() || !out.selected.GuardsIntact())
      return ::testing::AssertionFailure() << "write outside the buffers";
    if (out.Values(out.order) != order) return ::testing::AssertionFailure() << "order differs";
    const std::vector<int32_t> got = out.Values(out.selected);
    for (int32_t g = 0; g < c.batches * c.classCount; ++g)
      for (int32_t q = 0; q < n; ++q) {
        const int32_t want = q < written[g] ? selected[size_t(g) * n + q] : 0x7777;
        if (got[size_t(g) * n + q] != want)
          return ::testing::AssertionFailure() << "row " << g << " slot " << q << ": got " << got[size_t(g) * n + q]
                                               << ", expected " << want << " (workers " << options.workers << ")";
      }
  }
  return ::testing::AssertionSuccess();
}

// Mask of one batch with byte (t, s) set for the listed pairs.
std::vector<uint8_t> PairMask(int32_t n, std::initializer_list<std::pair<int, int>> pairs) {
  std::vector<uint8_t> m(size_t(n) * n, 0);
  for (auto [t, s] : pairs) m[size_t(t) * n + s] = 1;
  return m;
}

std::vector<int32_t> SelectRow(const SelectCase& c, const std::vector<float>& scores, const std::vector<uint8_t>& mask) {
  SelectRun out(size_t(c.batches) * c.classCount * c.boxCount);
  RunSelect(c, scores, mask, out, jktest::Split(1, 1));
  EXPECT_TRUE(out.selected.GuardsIntact());
  EXPECT_TRUE(MatchesReference(c, scores, mask, {jktest::Split(1, 1)}));
  return out.Values(out.selected);
}

TEST(NonMaxSuppressionSelectJob, EdgeCases) {
  JK_REQUIRE_JOB(JobId::NonMaxSuppressionSelectJob);
  using V = std::vector<int32_t>;
  const int32_t u = 0x7777;  // not written
  EXPECT_EQ(SelectRow({1, 1, 3, 3, 0.75f}, {0.9f, 0.8f, 0.7f}, PairMask(3, {})), (V{0, 1, -1}));
  // Equal scores: box 0 first; overlapping, box 1 is dropped.
  EXPECT_EQ(SelectRow({1, 1, 2, 2, 0.0f}, {0.5f, 0.5f}, PairMask(2, {{1, 0}, {0, 1}})), (V{0, -1}));
  // Box 0 suppressed by box 2; box 1 is compared only with kept boxes.
  EXPECT_EQ(SelectRow({1, 1, 3, 3, 0.0f}, {0.8f, 0.7f, 0.9f}, PairMask(3, {{0, 2}, {1, 0}})), (V{2, 1, -1}));
  // The limit reached: no -1.
  EXPECT_EQ(SelectRow({1, 1, 4, 2, 0.0f}, {0.1f, 0.4f, 0.3f, 0.2f}, PairMask(4, {})), (V{1, 2, u, u}));
  // No box to keep: nothing but nothing is written.
  EXPECT_EQ(SelectRow({1, 1, 3, 0, 0.0f}, {0.1f, 0.4f, 0.3f}, PairMask(3, {})), (V{u, u, u}));
  // A score equal to the threshold passes.
  EXPECT_EQ(SelectRow({1, 1, 3, 3, 0.5f}, {0.5f, 0.25f, 0.75f}, PairMask(3, {})), (V{2, 0, -1}));
  // Two classes of one batch share the mask and select independently.
  EXPECT_EQ(SelectRow({1, 2, 3, 3, 0.0f}, {0.9f, 0.8f, 0.1f, 0.1f, 0.8f, 0.9f}, PairMask(3, {{1, 0}, {0, 1}, {1, 2}, {2, 1}})),
            (V{0, 2, -1, 2, 0, -1}));
  // NaN scores are never kept and sort after every number: the walk stops
  // at the first, even below a threshold that every number passes.
  EXPECT_EQ(SelectRow({1, 1, 5, 5, -1e30f}, {kNaN, 0.2f, kNaN, -0.5f, 0.7f}, PairMask(5, {})), (V{4, 1, 3, -1, u}));
}

// Random rows against the reference: few distinct scores (ties by index),
// NaN scores, scores equal to the threshold, masks with arbitrary nonzero
// bytes; sorted, reversed and constant rows for the sort; boxCount from 1 to
// 300, so that the sort partitions, heap-sorts and finishes small ranges.
TEST(NonMaxSuppressionSelectJob, MatchesQuadraticReference) {
  JK_REQUIRE_JOB(JobId::NonMaxSuppressionSelectJob);
  std::mt19937 rng(31);
  const SelectCase cases[] = {{2, 3, 1, 1, 0.0f},    {2, 3, 2, 2, 0.5f},   {1, 4, 3, 1, 0.25f},  {2, 2, 5, 5, 0.0f},
                              {2, 3, 16, 7, 0.25f},  {2, 3, 17, 17, 0.5f}, {1, 5, 40, 10, 0.0f}, {2, 2, 300, 300, 0.25f},
                              {1, 3, 300, 12, 0.75f}, {3, 1, 129, 0, 0.0f}};
  for (const SelectCase& c : cases) {
    const int32_t n = c.boxCount, rows = c.batches * c.classCount;
    for (int pattern = 0; pattern < 5; ++pattern) {
      SCOPED_TRACE("boxes " + std::to_string(n) + ", limit " + std::to_string(c.maxOutput) + ", pattern " +
                   std::to_string(pattern));
      std::vector<float> scores(size_t(rows) * n);
      const int distinct = 1 + int(rng() % 9);
      for (size_t i = 0; i < scores.size(); ++i) {
        const size_t q = i % n;
        switch (pattern) {
          case 0: scores[i] = rng() % 12 == 0 ? kNaN : float(rng() % distinct) * 0.125f; break;
          case 1: scores[i] = float(q) / n; break;            // ascending
          case 2: scores[i] = 1.0f - float(q) / n; break;     // descending
          case 3: scores[i] = c.threshold; break;             // all equal, at the threshold
          case 4: scores[i] = float(std::min(q, n - q)) / n; break;  // organ pipe
        }
      }
      std::vector<uint8_t> mask(size_t(c.batches) * n * n);
      for (uint8_t& b : mask) b = rng() % 5 == 0 ? uint8_t(1 + rng() % 255) : 0;
      EXPECT_TRUE(MatchesReference(c, scores, mask, Splits(rows)));
    }
  }
}

// ---- operator ---------------------------------------------------------------------

jkhost::Host& OpHost() { return jktest::HostWith(2); }

TEST(NonMaxSuppressionOperator, MatchesReferenceOnRandomBoxes) {
  JK_REQUIRE_JOB(JobId::NonMaxSuppressionIoUJob);
  JK_REQUIRE_JOB(JobId::NonMaxSuppressionSelectJob);
  const int64_t batches = 2, classes = 3, n = 60;
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> coordinate(0.0f, 20.0f), size(1.0f, 6.0f), score(0.0f, 1.0f);
  std::vector<float> boxes(batches * n * 4), scores(batches * classes * n);
  for (size_t b = 0; b < boxes.size() / 4; ++b) {
    float* c = &boxes[b * 4];
    c[0] = coordinate(rng), c[1] = coordinate(rng), c[2] = c[0] + size(rng), c[3] = c[1] + size(rng);
  }
  for (float& s : scores) s = rng() % 20 == 0 ? kNaN : std::round(score(rng) * 16) / 16;
  for (int64_t limit : {int64_t{3}, int64_t{100}}) {
    for (std::optional<float> threshold : {std::optional<float>(), std::optional<float>(0.5f)}) {
      Tensor y = jkhost::NonMaxSuppression(OpHost(), Tensor::F32({batches, n, 4}, boxes),
                                           Tensor::F32({batches, classes, n}, scores), limit, 0.4f, threshold, 0);
      // The reference: stable sort by score, greedy over the kept boxes.
      const std::vector<uint8_t> mask = ReferenceMask(boxes, int32_t(batches), int32_t(n), 0, 0.4f);
      const SelectCase c{int32_t(batches), int32_t(classes), int32_t(n), int32_t(std::min<int64_t>(limit, n)),
                         threshold ? *threshold : -std::numeric_limits<float>::infinity()};
      std::vector<int32_t> order, selected, written;
      ReferenceSelect(c, scores, mask, order, selected, written);
      std::vector<int64_t> want;
      for (int64_t g = 0; g < batches * classes; ++g)
        for (int64_t q = 0; q < written[g] && selected[g * n + q] >= 0; ++q)
          want.insert(want.end(), {g / classes, g % classes, selected[g * n + q]});
      ASSERT_EQ(y.dtype(), DType::I64);
      ASSERT_EQ(y.shape(), (jkhost::Shape{int64_t(want.size() / 3), 3}));
      EXPECT_EQ(y.values<int64_t>(), want);
      EXPECT_GT(want.size(), 6u);
    }
  }
}

TEST(NonMaxSuppressionOperator, RefusesWhatItCannotSelect) {
  jkhost::Host& host = OpHost();
  const Tensor boxes(DType::F32, {1, 3, 4}), scores(DType::F32, {1, 2, 3});
  auto call = [&](const Tensor& b, const Tensor& s, int64_t center) {
    return jkhost::NonMaxSuppression(host, b, s, 5, 0.5f, std::nullopt, center);
  };
  EXPECT_THROW(call(Tensor(DType::F32, {1, 3, 5}), scores, 0), jkhost::ShapeError);
  EXPECT_THROW(call(Tensor(DType::F32, {3, 4}), scores, 0), jkhost::ShapeError);
  EXPECT_THROW(call(boxes, Tensor(DType::F32, {1, 2, 4}), 0), jkhost::ShapeError);
  EXPECT_THROW(call(boxes, Tensor(DType::F32, {2, 2, 3}), 0), jkhost::ShapeError);
  EXPECT_THROW(call(boxes, scores, 2), jkhost::ShapeError);
  EXPECT_THROW(call(Tensor(DType::I32, {1, 3, 4}), scores, 0), jkhost::UnsupportedError);
  // A mask of 50000^2 bytes reaches 2^31.
  EXPECT_THROW(call(Tensor(DType::F32, {1, 50000, 4}), Tensor(DType::F32, {1, 1, 50000}), 0), jkhost::ShapeError);
  // Nothing to select: an empty [0, 3] result.
  for (int64_t limit : {int64_t{0}, int64_t{-4}}) {
    Tensor y = jkhost::NonMaxSuppression(host, boxes, scores, limit, 0.5f, std::nullopt, 0);
    EXPECT_EQ(y.shape(), (jkhost::Shape{0, 3}));
  }
  EXPECT_EQ(call(Tensor(DType::F32, {1, 0, 4}), Tensor(DType::F32, {1, 2, 0}), 1).shape(), (jkhost::Shape{0, 3}));
}

}  // namespace
