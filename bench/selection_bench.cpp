// Padding and selection: PadJob, the TopK members and the two stages of
// non-maximum suppression, on one thread and on every hardware thread, each
// against an anchor measured in the same run.
//
//   pad   reflect and constant, 64 x 112 x 112 by 3 on each side of both
//         spatial axes. Rate: bytes of input plus output per second, also as
//         a fraction of the machine's read bandwidth. Anchor "memcpy": the
//         same bytes moved by one memcpy of the input and one memset of the
//         rest of the output, the least any pad can move. Buffers are reused
//         (warm caches: 6.8 MB).
//   topk  k = 5 and k = 100 over columns of 1000 and 10 000 elements (10^6
//         elements per run), every member of the family. Rate: input
//         elements per second. Anchor "std_partial_sort": std::partial_sort
//         of each column's positions with the same order.
//   nms   2000 boxes, 80 classes, IoU threshold 0.5, at most 100 boxes per
//         class, score threshold 0.05: the overlap job, then the selection
//         job. Rate: (class, box) candidates per second. Anchor
//         "greedy_scalar": per class, std::sort of the candidates above the
//         threshold, then the greedy walk computing each IoU against the
//         kept boxes as it goes. The two stages are also timed alone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "jkhost/host.h"
#include "jobkernels/records/nms.h"
#include "jobkernels/records/selection.h"

namespace {

using jkbench::HostWith;
using jkbench::Seconds;

// The rate is unitsPerRun * iterations / seconds / scale, from a clock read just outside the loop.
// A TopK run of 10^6 elements that takes 1 ms gives 10^9 elements per second, which a scale of 1e9
// reports as 1 Gelem/s. The first call of run is not timed, so run must be repeatable on the same
// buffers.
template <typename Fn>
void Measure(benchmark::State& state, double unitsPerRun, const std::string& unit, double scale, Fn run) {
  run();  // warm the caches and the threads
  const double t0 = Seconds();
  for (auto _ : state) run();
  const double seconds = Seconds() - t0;
  jkbench::SetRate(state, unitsPerRun * state.iterations() / seconds / scale, unit);
}

jkhost::RunOptions Workers(int threads) {
  jkhost::RunOptions o;
  o.workers = threads;
  return o;
}

// ---- pad -----------------------------------------------------------------------

struct PadCase {
  // The pad applies to both sides of height and width, never to the planes: 112 becomes 118, so
  // 802816 input floats become 891136 output floats, and Bytes() is about 6.8 MB.
  const char* name;
  uint32_t mode;
  int planes, height, width, pad;
  int OutHeight() const { return height + 2 * pad; }
  int OutWidth() const { return width + 2 * pad; }
  size_t InputCount() const { return size_t(planes) * height * width; }
  size_t OutputCount() const { return size_t(planes) * OutHeight() * OutWidth(); }
  double Bytes() const { return 4.0 * (InputCount() + OutputCount()); }
};

const PadCase kPadCases[] = {
    {"reflect_64x112x112_p3", JK_PAD_REFLECT, 64, 112, 112, 3},
    {"constant_64x112x112_p3", JK_PAD_CONSTANT, 64, 112, 112, 3},
};

// Describes the tensor with the innermost axis first: width, height, planes. The input strides
// follow in elements, 1, 112 and 12544 for these cases, and the planes get a pad of 0. The record
// borrows both pointers, so the buffers must outlive each run that uses it.
JkPadRecord PadRecord(const PadCase& c, const float* input, float* output) {
  // Fields not set below stay zero.
  JkPadRecord r{};
  r.input = input;
  r.output = output;
  r.mode = c.mode;
  r.rank = 3;
  const int32_t in[3] = {c.width, c.height, c.planes}, out[3] = {c.OutWidth(), c.OutHeight(), c.planes};
  const int32_t pads[3] = {c.pad, c.pad, 0}, strides[3] = {1, c.width, c.width * c.height};
  // One statement joined by commas, so all four arrays are filled for each axis; a semicolon in
  // its place would end the loop body early.
  for (int d = 0; d < 3; ++d)
    r.inputShape[d] = in[d], r.outputShape[d] = out[d], r.padsBegin[d] = pads[d], r.inputStrides[d] = strides[d];
  return r;
}

void BenchPad(benchmark::State& state, const PadCase& c, int threads) {
  // Filling both vectors touches their pages before the clock starts. The input is one constant
  // because only the speed of the moves is measured here.
  std::vector<float> input(c.InputCount(), 1.5f), output(c.OutputCount());
  JkPadRecord r = PadRecord(c, input.data(), output.data());
  jkhost::Host& host = HostWith(threads);
  const auto options = Workers(threads);
  Measure(state, c.Bytes(), "GB/s", 1e9,
          [&] { host.Run(jk::JobId::PadJob, r, static_cast<int32_t>(output.size()), options); });
  jkbench::SetBandwidthFraction(state, state.counters["rate"], threads);
}

// Uses the same Bytes() as BenchPad, so the two rates compare directly. The memset covers what the
// pad adds, 891136 - 802816 = 88320 floats, but as one block at the end instead of around each
// row.
void BenchPadMemcpy(benchmark::State& state, const PadCase& c) {
  std::vector<float> input(c.InputCount(), 1.5f), output(c.OutputCount());
  Measure(state, c.Bytes(), "GB/s", 1e9, [&] {
    std::memcpy(output.data(), input.data(), input.size() * 4);
    std::memset(output.data() + input.size(), 0, (output.size() - input.size()) * 4);
    // Nothing reads the output, so without this the compiler could drop the stores.
    benchmark::DoNotOptimize(output.data());
  });
  // The copy runs on the calling thread alone, so it is set against the bandwidth of one thread.
  jkbench::SetBandwidthFraction(state, state.counters["rate"], 1);
}

// ---- topk ----------------------------------------------------------------------

struct TopKCase {
  // Columns times length is 10^6 in every case, so rows differ in k and column length but not in
  // the amount of input. k must not exceed length, which std::partial_sort relies on.
  const char* name;
  int columns, length, k;
};

const TopKCase kTopKCases[] = {
    {"k5_n1000", 1000, 1000, 5},
    {"k100_n1000", 1000, 1000, 100},
    {"k5_n10000", 100, 10000, 5},
    {"k100_n10000", 100, 10000, 100},
};

// f32 decides both how the input bits are drawn and through which type the anchor reads them.
struct TopKMember {
  const char* name;
  jk::JobId job;
  bool f32;
};
// Turns each entry of the family's list into a table row: the tensor type becomes the row's name
// as text, and the element type is only compared with float. A member of a type other than float
// is handled as int32_t below.
#define JK_TOPK_BENCH_MEMBER(job, type, tensorType) TopKMember{#tensorType, jk::JobId::job, std::is_same_v<type, float>},
const TopKMember kTopKMembers[] = {JK_TOPK_MEMBERS(JK_TOPK_BENCH_MEMBER)};
#undef JK_TOPK_BENCH_MEMBER

// Random values of the member's type; the bits are shared, so both members
// see the same order of magnitude of ties (almost none).
std::vector<uint32_t> TopKInput(const TopKCase& c, bool f32) {
  // The fixed seed gives the job and its anchor identical input. Values travel as 32-bit patterns:
  // floats uniform in [-1, 1) stored by their bits, otherwise raw generator output, which read as
  // int32_t covers negative values too.
  std::mt19937 rng(3);
  std::vector<uint32_t> v(size_t(c.columns) * c.length);
  for (uint32_t& x : v) {
    if (f32) {
      const float f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
      x = jksupport::Bits(f);
    } else {
      x = rng();
    }
  }
  return v;
}

void BenchTopK(benchmark::State& state, const TopKCase& c, const TopKMember& m, int threads) {
  const std::vector<uint32_t> input = TopKInput(c, m.f32);
  std::vector<uint32_t> values(size_t(c.columns) * c.k);
  std::vector<int32_t> indices(values.size());
  // The elements of a column are adjacent, and its k results start at column * k, the layout
  // PartialSortColumns writes. CheckTopK builds the same record and relies on this to compare
  // whole arrays.
  JkTopKRecord r{input.data(), values.data(), indices.data(), c.length, 1, c.k, 1};
  jkhost::Host& host = HostWith(threads);
  const auto options = Workers(threads);
  // The run counts columns, while the rate counts input elements.
  Measure(state, double(input.size()), "Gelem/s", 1e9, [&] { host.Run(m.job, r, c.columns, options); });
}

// Sorts positions instead of values, so one pass yields both outputs. The order is descending by
// value with the lower position first on a tie: for x = {3, 7, 7} and k = 2 the positions are 1
// and 2. The caller provides positions with c.length entries as scratch space.
template <typename T>
void PartialSortColumns(const T* input, const TopKCase& c, std::vector<int32_t>& positions, T* values,
                        int32_t* indices) {
  for (int col = 0; col < c.columns; ++col) {
    const T* x = input + size_t(col) * c.length;
    // The sort of the previous column left the positions permuted, so they are reset for each
    // column.
    std::iota(positions.begin(), positions.end(), 0);
    // Only the first k positions end up sorted and the rest are in no specified order, so the loop
    // below reads just those k.
    std::partial_sort(positions.begin(), positions.begin() + c.k, positions.end(),
                      [x](int32_t a, int32_t b) { return x[a] > x[b] || (x[a] == x[b] && a < b); });
    for (int j = 0; j < c.k; ++j) {
      values[size_t(col) * c.k + j] = x[positions[j]];
      indices[size_t(col) * c.k + j] = positions[j];
    }
  }
}

void BenchTopKPartialSort(benchmark::State& state, const TopKCase& c, const TopKMember& m) {
  const std::vector<uint32_t> input = TopKInput(c, m.f32);
  std::vector<uint32_t> values(size_t(c.columns) * c.k);
  std::vector<int32_t> indices(values.size()), positions(c.length);
  Measure(state, double(input.size()), "Gelem/s", 1e9, [&] {
    // The buffers are typed as 32-bit words, so the comparison must go through the member's real
    // type: as unsigned words, negative values would sort above positive ones.
    if (m.f32) {
      PartialSortColumns(reinterpret_cast<const float*>(input.data()), c, positions,
                         reinterpret_cast<float*>(values.data()), indices.data());
    } else {
      PartialSortColumns(reinterpret_cast<const int32_t*>(input.data()), c, positions,
                         reinterpret_cast<int32_t*>(values.data()), indices.data());
    }
    benchmark::DoNotOptimize(values.data());
  });
}

// The jobs and std::partial_sort agree (no ties in this data).
bool CheckTopK() {
  for (const TopKMember& m : kTopKMembers) {
    // The last case, k = 100 of 10000, picked by its index; reordering kTopKCases changes what is
    // checked.
    const TopKCase c = kTopKCases[3];
    const std::vector<uint32_t> input = TopKInput(c, m.f32);
    std::vector<uint32_t> values(size_t(c.columns) * c.k), theirValues(values.size());
    std::vector<int32_t> indices(values.size()), theirIndices(values.size()), positions(c.length);
    JkTopKRecord r{input.data(), values.data(), indices.data(), c.length, 1, c.k, 1};
    HostWith(1).Run(m.job, r, c.columns);
    if (m.f32) {
      PartialSortColumns(reinterpret_cast<const float*>(input.data()), c, positions,
                         reinterpret_cast<float*>(theirValues.data()), theirIndices.data());
    } else {
      PartialSortColumns(reinterpret_cast<const int32_t*>(input.data()), c, positions,
                         reinterpret_cast<int32_t*>(theirValues.data()), theirIndices.data());
    }
    // Values are compared as bit patterns, so floats must match exactly, and positions must match
    // as well.
    if (values != theirValues || indices != theirIndices) {
      std::fprintf(stderr, "selection_bench: TopK %s differs from std::partial_sort\n", m.name);
      return false;
    }
  }
  return true;
}

// ---- nms -----------------------------------------------------------------------

struct NmsData {
  // Shared by the jobs, the scalar anchor and the check, so all of them run with the same sizes
  // and thresholds.
  static constexpr int kBoxes = 2000, kClasses = 80, kLimit = 100;
  static constexpr float kIoU = 0.5f, kScore = 0.05f;
  std::vector<float> boxes, scores;
  // A fixed seed makes every instance hold the same boxes and scores. Scores are uniform in [0,
  // 1), so about 95% of them, some 1900 of 2000 per class, pass the 0.05 threshold and reach the
  // sort.
  NmsData() : boxes(kBoxes * 4), scores(size_t(kClasses) * kBoxes) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> at(0.0f, 600.0f), size(8.0f, 120.0f), score(0.0f, 1.0f);
    for (int b = 0; b < kBoxes; ++b) {
      float* c = &boxes[b * 4];
      // The far corner is built from the near one, so the order of these assignments matters; the
      // comma operator guarantees it, and the order of the random draws with it. Sizes of at least
      // 8 keep every box from being empty.
      c[0] = at(rng), c[1] = at(rng), c[2] = c[0] + size(rng), c[3] = c[1] + size(rng);
    }
    for (float& s : scores) s = score(rng);
  }
  double Candidates() const { return double(scores.size()); }
};

// Selects which jobs the timed body of BenchNms runs.
enum class NmsStage { Both, Overlap, Select };

void BenchNms(benchmark::State& state, int threads, NmsStage stage) {
  const NmsData d;
  const int32_t n = NmsData::kBoxes;
  // One byte per ordered pair of boxes, 2000 * 2000 = 4000000. The overlap job writes this mask
  // and the selection job reads it, and this buffer is the only link between the two records.
  std::vector<uint8_t> mask(size_t(n) * n);
  // Both arrays have a slot for every (class, box) pair, 160000 in all, so each class has room for
  // all its boxes.
  std::vector<int32_t> order(d.scores.size()), selected(d.scores.size());
  JkNonMaxSuppressionIoURecord iou{d.boxes.data(), mask.data(), n, NmsData::kIoU, JK_BOX_CORNERS, 0};
  JkNonMaxSuppressionSelectRecord select{mask.data(), d.scores.data(), order.data(), selected.data(),
                                         NmsData::kClasses, n, NmsData::kLimit, NmsData::kScore};
  jkhost::Host& host = HostWith(threads);
  const auto options = Workers(threads);
  // Fills the mask once before timing. With NmsStage::Select the timed body never runs the overlap
  // job and would otherwise select from an all-zero mask.
  host.Run(jk::JobId::NonMaxSuppressionIoUJob, iou, n * n, options);
  Measure(state, d.Candidates(), "Mcand/s", 1e6, [&] {
    // Both passes each of the two tests, so the overlap job runs first and the selection then
    // reads a fresh mask. The overlap run counts pairs of boxes, the selection run counts classes.
    if (stage != NmsStage::Select) host.Run(jk::JobId::NonMaxSuppressionIoUJob, iou, n * n, options);
    if (stage != NmsStage::Overlap) host.Run(jk::JobId::NonMaxSuppressionSelectJob, select, NmsData::kClasses, options);
  });
}

// Min and max put the corners in order first, so either diagonal is accepted. For {0, 0, 10, 10}
// and {0, 5, 10, 15}, h = 10 and w = 5, the intersection is 50 and the result 50 / (100 + 100 -
// 50) = 0.33, below the 0.5 threshold.
float ScalarIoU(const float* a, const float* b) {
  const float ay0 = std::min(a[0], a[2]), ay1 = std::max(a[0], a[2]), ax0 = std::min(a[1], a[3]),
              ax1 = std::max(a[1], a[3]);
  const float by0 = std::min(b[0], b[2]), by1 = std::max(b[0], b[2]), bx0 = std::min(b[1], b[3]),
              bx1 = std::max(b[1], b[3]);
  const float h = std::min(ay1, by1) - std::max(ay0, by0), w = std::min(ax1, bx1) - std::max(ax0, bx0);
  // Checked before multiplying: boxes apart on both axes have two negative extents, whose product
  // would look like a real overlap.
  if (h < 0 || w < 0) return 0.0f;
  const float inter = h * w;
  return inter / ((ay1 - ay0) * (ax1 - ax0) + (by1 - by0) * (bx1 - bx0) - inter);
}

// Per class: the candidates above the score threshold sorted by score, then
// kept greedily against the kept boxes. Returns the number kept.
int64_t GreedyScalar(const NmsData& d, std::vector<int32_t>& candidates, std::vector<int32_t>& kept,
                     std::vector<int32_t>& out) {
  // The result for class cls starts at out[cls * n] and fills only as many slots as boxes were
  // kept. Later slots are not touched, so a caller that needs to see the end must prefill out.
  const int n = NmsData::kBoxes;
  int64_t total = 0;
  for (int cls = 0; cls < NmsData::kClasses; ++cls) {
    const float* s = &d.scores[size_t(cls) * n];
    // clear keeps the capacity, so after the untimed first run the scratch vectors cause no more
    // allocation in the timed ones.
    candidates.clear();
    // The threshold is inclusive: a score equal to kScore stays a candidate.
    for (int b = 0; b < n; ++b)
      if (s[b] >= NmsData::kScore) candidates.push_back(b);
    // Best score first, and the lower box index on equal scores, so the order is fully determined
    // and comparable slot by slot with the job.
    std::sort(candidates.begin(), candidates.end(),
              [s](int32_t a, int32_t b) { return s[a] > s[b] || (s[a] == s[b] && a < b); });
    kept.clear();
    // Candidates come in falling score, so each is tested only against better boxes already kept,
    // and the first IoU above the threshold settles it. An IoU of exactly 0.5 does not suppress.
    // The walk ends once 100 boxes are kept.
    for (int32_t t : candidates) {
      if (int(kept.size()) == NmsData::kLimit) break;
      bool suppressed = false;
      for (int32_t k : kept)
        if (ScalarIoU(&d.boxes[t * 4], &d.boxes[k * 4]) > NmsData::kIoU) {
          suppressed = true;
          break;
        }
      if (!suppressed) kept.push_back(t);
    }
    std::copy(kept.begin(), kept.end(), out.begin() + size_t(cls) * n);
    total += int64_t(kept.size());
  }
  return total;
}

void BenchNmsGreedy(benchmark::State& state) {
  const NmsData d;
  std::vector<int32_t> candidates, kept, out(d.scores.size());
  // Consuming the returned total keeps the compiler from discarding the walk.
  Measure(state, d.Candidates(), "Mcand/s", 1e6, [&] { benchmark::DoNotOptimize(GreedyScalar(d, candidates, kept, out)); });
}

// The jobs and the scalar greedy walk keep the same boxes.
bool CheckNms() {
  const NmsData d;
  const int32_t n = NmsData::kBoxes;
  std::vector<uint8_t> mask(size_t(n) * n);
  // The prefill of -1 in selected and theirs marks unused slots, since box indices are never
  // negative. It lets the loop below see where a class ends.
  std::vector<int32_t> order(d.scores.size()), selected(d.scores.size(), -1), candidates, kept,
      theirs(d.scores.size(), -1);
  JkNonMaxSuppressionIoURecord iou{d.boxes.data(), mask.data(), n, NmsData::kIoU, JK_BOX_CORNERS, 0};
  JkNonMaxSuppressionSelectRecord select{mask.data(), d.scores.data(), order.data(), selected.data(),
                                         NmsData::kClasses, n, NmsData::kLimit, NmsData::kScore};
  HostWith(1).Run(jk::JobId::NonMaxSuppressionIoUJob, iou, n * n);
  HostWith(1).Run(jk::JobId::NonMaxSuppressionSelectJob, select, NmsData::kClasses);
  GreedyScalar(d, candidates, kept, theirs);
  for (int cls = 0; cls < NmsData::kClasses; ++cls)
    for (int q = 0; q < NmsData::kLimit; ++q) {
      const int32_t ours = selected[size_t(cls) * n + q], other = theirs[size_t(cls) * n + q];
      if (ours != other) {
        std::fprintf(stderr, "selection_bench: NMS class %d slot %d: %d against %d\n", cls, q, ours, other);
        return false;
      }
      // Reached only when both sides agree, so a -1 here means both lists ended at this slot and
      // the rest of the class needs no comparison.
      if (ours < 0) break;
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Checked before anything is registered, so no rate is reported for results that differ from the
  // anchors. A TopK failure skips the NMS check.
  if (!CheckTopK() || !CheckNms()) return 1;

  const int all = jkbench::HardwareThreads();
  auto suffix = [](int threads) { return "_t" + std::to_string(threads) + "/"; };
  for (const PadCase& c : kPadCases) {
    // The lambdas run after these loops have ended, so they capture pointers into namespace-scope
    // tables and the thread count by value.
    const PadCase* pc = &c;
    for (int threads : {1, all}) {
      const std::string prefix = std::string("selection/pad_") + c.name + suffix(threads);
      // Rows use wall time, because the CPU time of the main thread would leave out the work done
      // on other threads.
      benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(),
                                   [pc, threads](benchmark::State& s) { BenchPad(s, *pc, threads); })
          ->UseRealTime();
      // The anchor has no threaded form, so it appears only among the one-thread rows; the same
      // holds for std_partial_sort and greedy_scalar below.
      if (threads == 1)
        benchmark::RegisterBenchmark((prefix + "memcpy").c_str(), [pc](benchmark::State& s) { BenchPadMemcpy(s, *pc); })
            ->UseRealTime();
    }
  }
  for (const TopKCase& c : kTopKCases) {
    for (const TopKMember& m : kTopKMembers) {
      const TopKCase* pc = &c;
      const TopKMember* pm = &m;
      // Every case is crossed with every member of the family and both thread counts.
      for (int threads : {1, all}) {
        const std::string prefix = std::string("selection/topk_") + m.name + "_" + c.name + suffix(threads);
        benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(),
                                     [pc, pm, threads](benchmark::State& s) { BenchTopK(s, *pc, *pm, threads); })
            ->UseRealTime();
        if (threads == 1)
          benchmark::RegisterBenchmark((prefix + "std_partial_sort").c_str(),
                                       [pc, pm](benchmark::State& s) { BenchTopKPartialSort(s, *pc, *pm); })
              ->UseRealTime();
      }
    }
  }
  for (int threads : {1, all}) {
    const std::string prefix = std::string("selection/nms_2000x80") + suffix(threads);
    benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(),
                                 [threads](benchmark::State& s) { BenchNms(s, threads, NmsStage::Both); })
        ->UseRealTime();
    if (threads == 1)
      benchmark::RegisterBenchmark((prefix + "greedy_scalar").c_str(), [](benchmark::State& s) { BenchNmsGreedy(s); })
          ->UseRealTime();
    // The two stages alone (no anchor): where the time goes.
    benchmark::RegisterBenchmark(("selection/nms_2000x80_overlap_only" + suffix(threads) + "jobkernels").c_str(),
                                 [threads](benchmark::State& s) { BenchNms(s, threads, NmsStage::Overlap); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(("selection/nms_2000x80_select_only" + suffix(threads) + "jobkernels").c_str(),
                                 [threads](benchmark::State& s) { BenchNms(s, threads, NmsStage::Select); })
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
