// Normalization: the family's jobs and the layer-normalization operator
// against oneDNN in the same run, on one thread and on every hardware
// thread, oneDNN held to AVX2. Rate: elements per second (G elements/s).
//   batchnorm_64x56x56       BatchNormalizationJob (NCHW) / oneDNN inference
//                            with global statistics, scale and shift, in
//                            nChw8c and in NCHW
//   layernorm_RxC            the LayerNormalization operator's computation
//                            (LayerNormalizationRows: one chain run, each
//                            block of rows on one worker through the mean,
//                            the mean of squares and the layer pass) on
//                            preallocated buffers / oneDNN computing its
//                            statistics
//   layernorm_pass_RxC       LayerNormalizationJob with given statistics /
//                            oneDNN with global statistics
//   layernorm_mean_RxC       the operator's statistics alone: ReduceMeanF32Job
//   layernorm_moments_RxC    over every row, then (moments) also
//                            ReduceMeanSquareF32Job, one run each / oneDNN's
//                            whole operator computing its statistics (how
//                            much of its time our statistics alone take)
//   lrn5_64x56x56            LRNJob (NCHW) / oneDNN across channels, in
//                            nChw8c and in NCHW
// Buffers are reused from iteration to iteration (warm caches where they fit).
//
// The operator rows against oneDNN, each side in a process of its own,
// alternating (BUILDS: one or more benchmark executables, the first the
// reference), on one core and on four:
//   OMP_NUM_THREADS=1 scripts/bench-sides 'normalization/layernorm_(512|16384)x768_t1/' 5 11 BUILDS
//   JK_BENCH_THREADS=4 OMP_NUM_THREADS=4 scripts/bench-sides
//     'normalization/layernorm_(512|16384)x768_t4/' 5 11-14 BUILDS
// (the thread count, the cores and the rounds as the machine allows: on a
// shared machine, cores that another process also runs on make every side's
// all-core times, oneDNN's above all, jump by milliseconds).
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "onednn_start.h"

#include "bench_util.h"
#include "jkhost/ops/normalization.h"
#include "jobkernels/records/normalization.h"
#include "jobkernels/records/reduce.h"
#include "kernels/normalization/normalization.h"

namespace {

using jkbench::HostWith;
using jk::normalization::Member;
using dnnl::memory;

// Runs one benchmark row: `elements` is the work of a single call of `run`, and the value
// MeasureRate returns is scaled by 1e6 into the counter "us", shown beside the rate.
template <typename Fn>
void Measure(benchmark::State& state, double elements, Fn run) {
  state.counters["us"] = jkbench::MeasureRate(state, elements, "Gelem/s", run) * 1e6;
}

// The record's type alone selects the job, through Member<Record>::kJob, so a caller cannot pair a
// record with the wrong job. What `count` counts depends on the job: the callers pass elements for
// batch normalization and LRN, rows for the layer pass. It is narrowed to 32 bits; the largest
// here is 200704.
template <class Record>
void RunJob(jkhost::Host& host, Record& r, int64_t count, int threads) {
  jkhost::RunOptions options;
  options.workers = threads;
  host.Run(Member<Record>::kJob, r, static_cast<int32_t>(count), options);
}

// Prints each distinct `what` once. The benchmark framework may call a row's function several
// times while it settles the iteration count, and the rows of another thread count use the same
// key, so without the list the same line would repeat. The implementation shown is therefore the
// one picked by the first row that ran with that key.
void ShowImpl(const std::string& what, const char* impl) {
  static std::vector<std::string> shown;
  for (const auto& s : shown)
    if (s == what) return;
  shown.push_back(what);
  std::fprintf(stderr, "oneDNN %s: %s\n", what.c_str(), impl);
}

// ---- batch normalization and LRN on [1, 64, 56, 56] --------------------------------

constexpr int kChannels = 64, kHeight = 56, kWidth = 56;
// 64 * 56 * 56 = 200704 floats, 784 KiB for each of input and output.
constexpr size_t kImage = size_t(kChannels) * kHeight * kWidth;

// Inputs and output of one channel-wise run. The records and some oneDNN memory objects keep raw
// pointers into these vectors, so an instance has to outlive the measurement that uses it. The
// variances are drawn between 0.5 and 2, well away from zero, because the normalization divides by
// their square root.
struct ChannelTensors {
  std::vector<float> x = jkbench::RandomFloats(kImage), y = std::vector<float>(kImage);
  std::vector<float> scale = jkbench::RandomFloats(kChannels, 0.5f, 1.5f, 1), bias = jkbench::RandomFloats(kChannels, -1, 1, 2);
  std::vector<float> mean = jkbench::RandomFloats(kChannels, -0.5f, 0.5f, 3), variance = jkbench::RandomFloats(kChannels, 0.5f, 2.0f, 4);
};

void BatchNormJobkernels(benchmark::State& state, int threads) {
  ChannelTensors t;
  // Filled by position, so the order must follow the record's declaration: epsilon 1e-5, 64
  // channels, then 56 * 56 = 3136 elements per channel. The epsilon matches the one given to
  // oneDNN below.
  JkBatchNormalizationRecord r{1e-5f, kChannels, kHeight * kWidth, 0, t.x.data(), t.scale.data(), t.bias.data(),
                               t.mean.data(), t.variance.data(), t.y.data()};
  Measure(state, kImage, [&] { RunJob(HostWith(threads), r, kImage, threads); });
}

void BatchNormOneDnn(benchmark::State& state, int threads, memory::format_tag tag) {
  using namespace dnnl;
  // Set before the primitive is created, because oneDNN plans how it divides the work from the
  // thread count it sees at creation.
  jkbench::SetOneDnnThreads(threads);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  memory::desc md({1, kChannels, kHeight, kWidth}, memory::data_type::f32, tag);
  // With use_global_stats oneDNN reads mean and variance as inputs instead of computing them,
  // which is the work BatchNormalizationJob does. Scale and shift are separate arguments, so each
  // needs its own flag and its own memory at execution.
  batch_normalization_forward::desc d(prop_kind::forward_inference, md, 1e-5f,
                                      normalization_flags::use_global_stats | normalization_flags::use_scale |
                                          normalization_flags::use_shift);
  batch_normalization_forward::primitive_desc pd(d, eng);
  ShowImpl(std::string("batchnorm ") + (tag == memory::format_tag::nchw ? "nchw" : "nChw8c"), pd.impl_info_str());
  ChannelTensors t;
  memory src(pd.src_desc(), eng), dst(pd.dst_desc(), eng);
  // A plain copy without a reorder: under nChw8c the same numbers land at other logical positions.
  // That is enough for timing, as nothing compares this output. The sizes agree in both layouts
  // because 64 channels fill exactly 8 blocks of 8, with no padding.
  std::copy(t.x.begin(), t.x.end(), static_cast<float*>(src.get_data_handle()));
  memory::desc cd({kChannels}, memory::data_type::f32, memory::format_tag::a);
  // These memories wrap the vectors of `t` without copying, one value per channel.
  memory mean(cd, eng, t.mean.data()), var(cd, eng, t.variance.data()), scale(cd, eng, t.scale.data()),
      shift(cd, eng, t.bias.data());
  batch_normalization_forward prim(pd);
  Measure(state, kImage, [&] {
    prim.execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}, {DNNL_ARG_MEAN, mean}, {DNNL_ARG_VARIANCE, var},
                        {DNNL_ARG_SCALE, scale}, {DNNL_ARG_SHIFT, shift}});
    // The wait belongs to the timed call, so that an iteration ends only when the output is
    // complete.
    strm.wait();
  });
}

constexpr int kLRNSize = 5;
constexpr float kLRNAlpha = 1e-4f, kLRNBeta = 0.75f, kLRNBias = 1.0f;

// The record takes alpha already divided by the window size, 1e-4 / 5 = 2e-5, while oneDNN takes
// the undivided alpha and divides by the size itself; passing the same number to both would make
// the results differ. The window is given as its reach on either side of a channel: (5 - 1) / 2 =
// 2 and 5 / 2 = 2. An even size of 4 would give 1 and 2.
JkLRNRecord LRNRecord(const float* x, float* y) {
  return JkLRNRecord{kChannels, kHeight * kWidth, kChannels * kHeight * kWidth, (kLRNSize - 1) / 2, kLRNSize / 2,
                     kLRNBias, kLRNBeta, kLRNAlpha / kLRNSize, x, y};
}

void LRNJobkernels(benchmark::State& state, int threads) {
  ChannelTensors t;
  JkLRNRecord r = LRNRecord(t.x.data(), t.y.data());
  Measure(state, kImage, [&] { RunJob(HostWith(threads), r, kImage, threads); });
}

// Shared by the timed rows and the agreement check, so both describe the same LRN and differ only
// in the layout tag.
dnnl::lrn_forward::primitive_desc LRNDesc(const dnnl::engine& eng, memory::format_tag tag) {
  using namespace dnnl;
  memory::desc md({1, kChannels, kHeight, kWidth}, memory::data_type::f32, tag);
  lrn_forward::desc d(prop_kind::forward_inference, algorithm::lrn_across_channels, md, kLRNSize, kLRNAlpha, kLRNBeta,
                      kLRNBias);
  return lrn_forward::primitive_desc(d, eng);
}

void LRNOneDnn(benchmark::State& state, int threads, memory::format_tag tag) {
  using namespace dnnl;
  jkbench::SetOneDnnThreads(threads);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  auto pd = LRNDesc(eng, tag);
  ShowImpl(std::string("lrn ") + (tag == memory::format_tag::nchw ? "nchw" : "nChw8c"), pd.impl_info_str());
  ChannelTensors t;
  memory src(pd.src_desc(), eng), dst(pd.dst_desc(), eng);
  // Copied by position as in BatchNormOneDnn; the values are checked separately, in
  // CheckLRNAgainstOneDnn.
  std::copy(t.x.begin(), t.x.end(), static_cast<float*>(src.get_data_handle()));
  lrn_forward prim(pd);
  Measure(state, kImage, [&] {
    prim.execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
    strm.wait();
  });
}

// ---- layer normalization -----------------------------------------------------------

struct LayerCase {
  const char* name;
  int rows, length;
  // Widened before the multiplication, so a larger case cannot overflow int.
  double Elements() const { return double(rows) * length; }
};
// 393216 and 12582912 elements, so the input alone takes 1.5 MiB and 48 MiB. The array has static
// storage because the registered benchmarks keep pointers to its entries.
const LayerCase kLayerCases[] = {{"512x768", 512, 768}, {"16384x768", 16384, 768}};

// The operator's computation on buffers owned by the benchmark (as oneDNN
// gets them): no tensor is allocated per iteration.
void LayerNormOperator(benchmark::State& state, const LayerCase& c, int threads) {
  std::vector<float> x = jkbench::RandomFloats(size_t(c.rows) * c.length), y(x.size());
  std::vector<float> scale = jkbench::RandomFloats(c.length, 0.5f, 1.5f, 1), bias = jkbench::RandomFloats(c.length, -1, 1, 2);
  // One value per row, which the operator fills as intermediate results in each iteration.
  std::vector<float> mean(c.rows), variance(c.rows);
  jkhost::Host& host = HostWith(threads);
  // LayerNormalizationRows is given no run options, so the worker count reaches it through the
  // host's defaults.
  host.defaults().workers = threads;
  Measure(state, c.Elements(), [&] {
    jkhost::LayerNormalizationRows(host, x.data(), y.data(), c.rows, c.length, scale.data(), bias.data(), 1e-5f,
                                   mean.data(), variance.data());
  });
  // The host outlives this function, and a worker count left in its defaults would apply to
  // whatever runs on it next.
  host.defaults().workers = 0;
}

// Times the statistics on their own. The rate counts the elements of `x` once per iteration, also
// when `meanSquare` makes a second run pass over them again, so the moments rate is comparable
// with that of the whole operator.
void LayerNormStatistics(benchmark::State& state, const LayerCase& c, int threads, bool meanSquare) {
  std::vector<float> x = jkbench::RandomFloats(size_t(c.rows) * c.length);
  std::vector<float> mean(c.rows), square(c.rows);
  // Both records read the same rows and differ only in where the result of each row goes.
  JkReduceRecord m{x.data(), mean.data(), c.length, 1, 0.0f}, q{x.data(), square.data(), c.length, 1, 0.0f};
  jkhost::RunOptions options;
  options.workers = threads;
  jkhost::Host& host = HostWith(threads);
  Measure(state, c.Elements(), [&] {
    // Two complete runs, one after the other: the second starts when every row of the first is
    // done, unlike the operator, which takes a block of rows through all its passes on one worker.
    host.Run(jk::JobId::ReduceMeanF32Job, m, c.rows, options);
    if (meanSquare) host.Run(jk::JobId::ReduceMeanSquareF32Job, q, c.rows, options);
  });
}

void LayerNormPass(benchmark::State& state, const LayerCase& c, int threads) {
  std::vector<float> x = jkbench::RandomFloats(size_t(c.rows) * c.length), y(x.size());
  std::vector<float> scale = jkbench::RandomFloats(c.length, 0.5f, 1.5f, 1), bias = jkbench::RandomFloats(c.length, -1, 1, 2);
  std::vector<float> stats(2 * size_t(c.rows));
  // The two statistics of a row lie side by side, since the record has a single pointer for both.
  // Row 100 gets stats[200] = 1.0 and stats[201] = 0.3. They are made up, not derived from `x`, as
  // this row times only the pass that applies them.
  for (size_t r = 0; r < size_t(c.rows); ++r) stats[2 * r] = 0.01f * r, stats[2 * r + 1] = 0.3f;
  JkLayerNormalizationRecord rec{1e-5f, c.length, 0, x.data(), scale.data(), bias.data(), stats.data(), y.data()};
  // One work item is a whole row here, so the count is c.rows while the rate still uses rows *
  // length.
  Measure(state, c.Elements(), [&] { RunJob(HostWith(threads), rec, c.rows, threads); });
}

// One function serves as the counterpart of two measurements: with `globalStats` oneDNN reads the
// given mean and variance, as LayerNormPass does; without it, it computes them from `x`, as the
// whole operator does.
void LayerNormOneDnn(benchmark::State& state, const LayerCase& c, int threads, bool globalStats) {
  using namespace dnnl;
  jkbench::SetOneDnnThreads(threads);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  memory::desc md({c.rows, c.length}, memory::data_type::f32, memory::format_tag::ab);
  // Statistics have one entry per row, while scale and shift, described by `cd` further down, have
  // one per column.
  memory::desc sd({c.rows}, memory::data_type::f32, memory::format_tag::a);
  normalization_flags flags = normalization_flags::use_scale | normalization_flags::use_shift;
  if (globalStats) flags = flags | normalization_flags::use_global_stats;
  layer_normalization_forward::desc d(prop_kind::forward_inference, md, sd, 1e-5f, flags);
  layer_normalization_forward::primitive_desc pd(d, eng);
  ShowImpl(std::string("layernorm") + (globalStats ? " global stats" : ""), pd.impl_info_str());
  std::vector<float> x = jkbench::RandomFloats(size_t(c.rows) * c.length), y(x.size());
  std::vector<float> scale = jkbench::RandomFloats(c.length, 0.5f, 1.5f, 1), bias = jkbench::RandomFloats(c.length, -1, 1, 2);
  std::vector<float> mean(c.rows, 0.0f), var(c.rows, 0.3f);
  // In the plain ab layout oneDNN can work directly on the vectors, so nothing is copied; they
  // have to live until the last execution.
  memory src(md, eng, x.data()), dst(md, eng, y.data()), m(sd, eng, mean.data()), v(sd, eng, var.data());
  memory::desc cd({c.length}, memory::data_type::f32, memory::format_tag::a);
  memory sc(cd, eng, scale.data()), sh(cd, eng, bias.data());
  layer_normalization_forward prim(pd);
  Measure(state, c.Elements(), [&] {
    prim.execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}, {DNNL_ARG_MEAN, m}, {DNNL_ARG_VARIANCE, v},
                        {DNNL_ARG_SCALE, sc}, {DNNL_ARG_SHIFT, sh}});
    strm.wait();
  });
}

// LRN agrees with oneDNN (NCHW) to a few ulp.
bool CheckLRNAgainstOneDnn() {
  using namespace dnnl;
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  auto pd = LRNDesc(eng, memory::format_tag::nchw);
  ChannelTensors t;
  std::vector<float> theirs(kImage);
  // Plain NCHW on both sides lets the results be compared index by index without a reorder.
  memory src(pd.src_desc(), eng, t.x.data()), dst(pd.dst_desc(), eng, theirs.data());
  lrn_forward(pd).execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
  strm.wait();
  JkLRNRecord r = LRNRecord(t.x.data(), t.y.data());
  RunJob(HostWith(1), r, kImage, 1);
  // The largest relative error over all elements. The divisor is held at 1e-30 or more, so an
  // expected value of zero causes no division by zero. For example, 0.500001 against 0.5 gives
  // 1e-6 / 0.5 = 2e-6, which is within the limit of 1e-5.
  double worst = 0;
  for (size_t i = 0; i < kImage; ++i)
    worst = std::max(worst, std::fabs(double(t.y[i]) - theirs[i]) / std::max(1e-30, std::fabs(double(theirs[i]))));
  if (worst > 1e-5) {
    std::fprintf(stderr, "normalization_bench: LRN differs from oneDNN by %g relative\n", worst);
    return false;
  }
  return true;
}

// Registers with wall-clock time, because the work of the other threads does not appear in the CPU
// time of the thread that runs the benchmark.
template <typename Fn>
void Register(const std::string& name, Fn fn) {
  benchmark::RegisterBenchmark(name.c_str(), fn)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  if (!jkbench::StartOneDnnBench(&argc, argv)) return 1;
  // Has to follow StartOneDnnBench, which limits the instruction set before the first primitive
  // exists. On a mismatch the program ends before any row is registered, so no rates are printed
  // for computations that disagree.
  if (!CheckLRNAgainstOneDnn()) return 1;
  const int all = jkbench::HardwareThreads();
  using Tag = memory::format_tag;
  for (int threads : {1, all}) {
    // Gives names such as normalization/batchnorm_64x56x56_t1/jobkernels; the implementations of
    // one measurement share everything up to the last slash, so a filter can select them together.
    const std::string t = "_t" + std::to_string(threads) + "/";
    Register("normalization/batchnorm_64x56x56" + t + "jobkernels",
             [threads](benchmark::State& s) { BatchNormJobkernels(s, threads); });
    Register("normalization/batchnorm_64x56x56" + t + "onednn_nchw8c",
             [threads](benchmark::State& s) { BatchNormOneDnn(s, threads, Tag::nChw8c); });
    Register("normalization/batchnorm_64x56x56" + t + "onednn_nchw",
             [threads](benchmark::State& s) { BatchNormOneDnn(s, threads, Tag::nchw); });
    for (const LayerCase& c : kLayerCases) {
      // The benchmarks run after these loops have ended, so the lambdas capture a pointer into the
      // static table, and the loop's values by copy.
      const LayerCase* pc = &c;
      Register(std::string("normalization/layernorm_") + c.name + t + "jobkernels",
               [pc, threads](benchmark::State& s) { LayerNormOperator(s, *pc, threads); });
      Register(std::string("normalization/layernorm_") + c.name + t + "onednn",
               [pc, threads](benchmark::State& s) { LayerNormOneDnn(s, *pc, threads, false); });
      for (bool square : {false, true}) {
        const std::string row = std::string("normalization/layernorm_") + (square ? "moments_" : "mean_") + c.name + t;
        Register(row + "jobkernels",
                 [pc, threads, square](benchmark::State& s) { LayerNormStatistics(s, *pc, threads, square); });
        // The same oneDNN run as in the layernorm row above, registered again under the mean and
        // the moments names so that each group has its reference beside it.
        Register(row + "onednn", [pc, threads](benchmark::State& s) { LayerNormOneDnn(s, *pc, threads, false); });
      }
      Register(std::string("normalization/layernorm_pass_") + c.name + t + "jobkernels",
               [pc, threads](benchmark::State& s) { LayerNormPass(s, *pc, threads); });
      Register(std::string("normalization/layernorm_pass_") + c.name + t + "onednn",
               [pc, threads](benchmark::State& s) { LayerNormOneDnn(s, *pc, threads, true); });
    }
    Register("normalization/lrn5_64x56x56" + t + "jobkernels",
             [threads](benchmark::State& s) { LRNJobkernels(s, threads); });
    Register("normalization/lrn5_64x56x56" + t + "onednn_nchw8c",
             [threads](benchmark::State& s) { LRNOneDnn(s, threads, Tag::nChw8c); });
    Register("normalization/lrn5_64x56x56" + t + "onednn_nchw",
             [threads](benchmark::State& s) { LRNOneDnn(s, threads, Tag::nchw); });
  }
  // Only here do the registered functions run, with the flags that StartOneDnnBench parsed.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
