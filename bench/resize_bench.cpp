// Resampling: one case per parallel job of JK_RESIZE_JOBS, against oneDNN's
// resampling (held to AVX2, forward inference, plain NCHW and its blocked
// nChw8c) where it has the operation, on one thread and on every hardware
// thread. Rate: bytes of input plus output per second, also as a fraction of
// the measured read bandwidth. The per-axis tables of the gathers are built
// once, before timing, as an engine builds them once per shape. Buffers are
// reused from iteration to iteration (warm caches: 3 to 16 MB of data, the
// 2.5 MB map of RoiAlign).
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "onednn_start.h"

#include "bench_util.h"
#include "jkhost/host.h"
#include "jobkernels/records/resize.h"

namespace {

using jk::JobId;
using jkbench::HostWith;

// A 2x upsampling of [channels][size][size] with the half-pixel transform.
struct Upsampling {
  // Besides picking the oneDNN algorithm, this flag sets the table width (three entries per output
  // coordinate against one), the coordinate offset and the tolerance of the oneDNN check.
  bool linear;
  int channels, size;
  int Out() const { return 2 * size; }
  size_t InputCount() const { return size_t(channels) * size * size; }
  size_t OutputCount() const { return size_t(channels) * Out() * Out(); }
  // Four bytes per float, input plus output. For kBilinear that is 200704 + 802816 floats, about 4
  // MB a run; for kNearest 802816 + 3211264 floats, about 16 MB.
  double Bytes() const { return 4.0 * (InputCount() + OutputCount()); }
};

const Upsampling kBilinear{true, 64, 56};
const Upsampling kNearest{false, 64, 112};

// RoiAlign: 100 rois of 4 to 40 cells on a 256-channel 50 x 50 map, 7 x 7
// bins of 2 x 2 samples, average. Bytes: the map cells that each roi's
// samples can read (its box widened by one cell, clipped to the map), for
// every channel, and the outputs.
struct RoiCase {
  // The output holds rois x channels x bins x bins values, here 100 x 256 x 49 = 1254400 floats,
  // about 5 MB.
  int channels = 256, height = 50, width = 50, rois = 100, bins = 7, ratio = 2;
  size_t OutputCount() const { return size_t(rois) * channels * bins * bins; }
};

template <typename Fn>
void Measure(benchmark::State& state, double bytes, Fn run) {
  jkbench::MeasureRate(state, bytes, "GB/s", run);
}

// The per-axis tables of a 2x half-pixel upsampling of both axes.
std::vector<int32_t> Tables(const Upsampling& c) {
  // Value-initialised, so each field not set below is zero.
  JkResampleTableRecord t{};
  t.rank = 2;
  for (int k = 0; k < 2; ++k) {
    t.inputShape[k] = c.size;
    t.outputShape[k] = c.Out();
    // Half-pixel mapping of output y to input is (y + 0.5) * 0.5 - 0.5 = 0.5 * y - 0.25, which
    // gives the scale and the linear offset: y = 3 falls at 1.25, between cells 1 and 2. Nearest
    // drops the offset, so y = 3 falls at 1.5 and takes cell 1.
    t.coordinateScales[k] = 0.5f;
    t.coordinateOffsets[k] = c.linear ? -0.25f : 0.0f;  // nearest: floor(y / 2)
  }
  t.roundingMode = 2;
  // Both axes share one array, with three entries per output coordinate for linear and one for
  // nearest: 3 * 2 * 112 = 672 entries for kBilinear, 1 * 2 * 224 = 448 for kNearest. A size too
  // small here would let the table job write past the end.
  std::vector<int32_t> table(size_t(c.linear ? 3 : 1) * 2 * c.Out());
  t.table = table.data();
  HostWith(1).RunOnce(c.linear ? JobId::ResampleLinearTableJob : JobId::ResampleNearestTableJob, &t);
  return table;
}

// Input and output are filled for every job; middle is filled only for the two-pass ResizeAxisJob
// and table only for the gather jobs. The others leave them empty, so a Buffers must be run with
// the job it was made for.
struct Buffers {
  std::vector<float> input, output, middle;
  std::vector<int32_t> table;
};

// Runs one job case on `threads` threads.
void RunUpsampling(JobId job, const Upsampling& c, Buffers& b, int threads) {
  jkhost::Host& host = HostWith(threads);
  jkhost::RunOptions o;
  o.workers = threads;
  const int32_t outCount = static_cast<int32_t>(c.OutputCount());
  switch (job) {
    case JobId::ResizeLinearGatherJob:
    case JobId::ResizeNearestGatherJob: {
      // Reads the table that MakeBuffers built for this job. The run counts output elements.
      JkResizeGatherRecord r{b.input.data(), b.table.data(), b.output.data(), 2, c.size * c.size, c.Out(), c.Out(), 0};
      host.Run(job, r, outCount, o);
      break;
    }
    case JobId::UpsampleNearest2DJob: {
      // The count of this run is input elements, not output elements as in the other cases: 802816
      // instead of 3211264 for kNearest, each input value covering a 2 x 2 block of the output.
      JkUpsampleNearest2DRecord r{b.input.data(), b.output.data(), 0, c.size, 2, 2};
      host.Run(job, r, static_cast<int32_t>(c.InputCount()), o);
      break;
    }
    case JobId::ResizeAxisJob: {
      // Rows first (whole rows per run), then columns.
      const int32_t mode = c.linear ? 2 : 1;
      const float offset = c.linear ? -0.25f : 0.0f;
      // The first pass doubles the height only, into middle, which holds channels x Out() x size
      // values (64 * 112 * 56 = 401408 for kBilinear). The step of c.size moves from one row to
      // the next, where the second pass steps by 1 along a row. The second pass reads middle, so
      // the two runs cannot be swapped.
      JkResizeAxisRecord rows{b.input.data(), b.middle.data(), c.size, 0, c.size, c.Out(), 0.5f, offset, mode};
      host.Run(job, rows, static_cast<int32_t>(size_t(c.channels) * c.Out() * c.size), o);
      JkResizeAxisRecord columns{b.middle.data(), b.output.data(), 1, 0, c.size, c.Out(), 0.5f, offset, mode};
      host.Run(job, columns, outCount, o);
      break;
    }
    // A job without a case above leaves the output as it was, so a job added to JobCases with an
    // upsampling needs a branch here too.
    default:
      break;
  }
}

Buffers MakeBuffers(JobId job, const Upsampling& c) {
  Buffers b;
  b.input = jkbench::RandomFloats(c.InputCount());
  b.output.assign(c.OutputCount(), 0.0f);
  // Sized for the result of the first pass: height already doubled, width still that of the input.
  if (job == JobId::ResizeAxisJob) b.middle.assign(size_t(c.channels) * c.Out() * c.size, 0.0f);
  if (job == JobId::ResizeLinearGatherJob || job == JobId::ResizeNearestGatherJob) b.table = Tables(c);
  return b;
}

void BenchUpsamplingJob(benchmark::State& state, JobId job, const Upsampling& c, int threads) {
  // Allocation, random input and table building all happen here, outside the timed loop.
  Buffers b = MakeBuffers(job, c);
  Measure(state, c.Bytes(), [&] { RunUpsampling(job, c, b, threads); });
  // Reads the rate that Measure has just stored in the counters, so it has to come after it.
  jkbench::SetBandwidthFraction(state, state.counters["rate"], threads);
}

dnnl::resampling_forward::primitive_desc OneDnnDesc(const Upsampling& c, dnnl::memory::format_tag tag,
                                                    const dnnl::engine& eng) {
  using namespace dnnl;
  // A batch of one image. No scale factors are passed: oneDNN derives the factor of 2 from the two
  // shapes.
  memory::desc src({1, c.channels, c.size, c.size}, memory::data_type::f32, tag);
  memory::desc dst({1, c.channels, c.Out(), c.Out()}, memory::data_type::f32, tag);
  resampling_forward::desc d(prop_kind::forward_inference,
                             c.linear ? algorithm::resampling_linear : algorithm::resampling_nearest, src, dst);
  return resampling_forward::primitive_desc(d, eng);
}

void BenchOneDnn(benchmark::State& state, const Upsampling& c, int threads, dnnl::memory::format_tag tag) {
  using namespace dnnl;
  // Set before the primitive is created, so that creation and execution see the same thread count.
  jkbench::SetOneDnnThreads(threads);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  resampling_forward::primitive_desc pd = OneDnnDesc(c, tag, eng);
  // Google Benchmark may call this function several times while it looks for an iteration count,
  // and again for each thread count. The flags keep the implementation line to one per algorithm
  // and layout.
  static bool shown[2][2] = {};
  bool& seen = shown[c.linear][tag == memory::format_tag::nchw];
  if (!seen) {
    std::fprintf(stderr, "oneDNN %s %s: %s\n", c.linear ? "linear" : "nearest",
                 tag == memory::format_tag::nchw ? "nchw" : "nChw8c", pd.impl_info_str());
    seen = true;
  }
  memory srcMem(pd.src_desc(), eng), dstMem(pd.dst_desc(), eng);
  // Sized from the descriptor, which also covers any padding of a blocked layout. The values go in
  // as they come, without reordering to nChw8c, since this buffer is used for timing and its
  // results are not compared.
  std::vector<float> values = jkbench::RandomFloats(pd.src_desc().get_size() / sizeof(float));
  std::copy(values.begin(), values.end(), static_cast<float*>(srcMem.get_data_handle()));
  resampling_forward prim(pd);
  Measure(state, c.Bytes(), [&] {
    prim.execute(strm, {{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_DST, dstMem}});
    // execute may return before the work is done on an asynchronous stream; waiting inside the
    // timed body charges the whole run to it.
    strm.wait();
  });
}

// The jobs and oneDNN agree on the NCHW results.
bool CheckAgainstOneDnn(JobId job, const Upsampling& c) {
  using namespace dnnl;
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  resampling_forward::primitive_desc pd = OneDnnDesc(c, memory::format_tag::nchw, eng);
  Buffers b = MakeBuffers(job, c);
  // oneDNN's buffers (its streaming stores need their alignment), filled
  // with the jobs' input.
  memory srcMem(pd.src_desc(), eng), dstMem(pd.dst_desc(), eng);
  // Both sides must read the same values, so the input of the job is copied rather than drawn
  // again.
  std::copy(b.input.begin(), b.input.end(), static_cast<float*>(srcMem.get_data_handle()));
  resampling_forward(pd).execute(strm, {{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_DST, dstMem}});
  strm.wait();
  const float* theirsData = static_cast<const float*>(dstMem.get_data_handle());
  const std::vector<float> theirs(theirsData, theirsData + c.OutputCount());
  RunUpsampling(job, c, b, 1);
  double worst = 0;
  for (size_t i = 0; i < theirs.size(); ++i) worst = std::max(worst, double(std::fabs(b.output[i] - theirs[i])));
  // Nearest only copies input values and must match exactly. Linear does arithmetic whose rounding
  // may differ, so an absolute difference up to 1e-6 passes.
  if (worst > (c.linear ? 1e-6 : 0.0)) {
    std::fprintf(stderr, "resize_bench: %s differs from oneDNN by %g\n", jk::Info(job).name, worst);
    return false;
  }
  return true;
}

// The record holds raw pointers into the vectors beside it. Moving the struct keeps them valid
// because the heap blocks move along; a copy would still point into the original, and resizing a
// vector may leave its pointer dangling.
struct RoiBuffers {
  std::vector<float> input, rois, output;
  std::vector<int32_t> batchIndices;
  JkRoiAlignRecord record{};
  double bytes = 0;
};

RoiBuffers MakeRoi(const RoiCase& c) {
  RoiBuffers b;
  b.input = jkbench::RandomFloats(size_t(c.channels) * c.height * c.width);
  b.output.assign(c.OutputCount(), 0.0f);
  std::mt19937 rng(3);
  // Boxes start below 40 and their far corner is clipped to 49, the last cell index, so none is
  // narrower than about 4 cells. A start of 35 with size 30 gives 65, clipped to 49, a width of
  // 14.
  std::uniform_real_distribution<float> start(0.0f, 40.0f), size(4.0f, 40.0f);
  for (int i = 0; i < c.rois; ++i) {
    const float x = start(rng), y = start(rng);
    const float x2 = std::min(x + size(rng), 49.0f), y2 = std::min(y + size(rng), 49.0f);
    b.rois.insert(b.rois.end(), {x, y, x2, y2});
    b.batchIndices.push_back(0);
    // The span runs from floor(x) - 1 to floor(x2) + 1 inclusive, clipped to the map. With x =
    // 10.3 and x2 = 20.7 it is min(22, 50) - max(9, 0) = 13 columns, cells 9 to 21.
    const double columns =
        std::min(std::floor(double(x2)) + 2, double(c.width)) - std::max(std::floor(double(x)) - 1, 0.0);
    const double rows =
        std::min(std::floor(double(y2)) + 2, double(c.height)) - std::max(std::floor(double(y)) - 1, 0.0);
    b.bytes += 4.0 * c.channels * columns * rows;
  }
  b.bytes += 4.0 * double(c.OutputCount());
  JkRoiAlignRecord& r = b.record;
  // The rois are already in map cells, so they need no scaling.
  r.spatialScale = 1.0f;
  r.channels = c.channels;
  r.inputHeight = c.height;
  r.inputWidth = c.width;
  // Strides count elements, not bytes: 2500 from one channel to the next and 640000 for a whole
  // map.
  r.channelStride = c.height * c.width;
  r.batchStride = c.channels * c.height * c.width;
  r.outputHeight = r.outputWidth = c.bins;
  r.inverseOutputHeight = r.inverseOutputWidth = 1.0f / float(c.bins);
  r.samplingRatio = c.ratio;
  r.poolingMode = 0;
  r.halfPixel = 1;
  r.input = b.input.data();
  r.rois = b.rois.data();
  r.batchIndices = b.batchIndices.data();
  r.output = b.output.data();
  return b;
}

void BenchRoiAlign(benchmark::State& state, const RoiCase& c, int threads) {
  RoiBuffers b = MakeRoi(c);
  jkhost::Host& host = HostWith(threads);
  jkhost::RunOptions o;
  o.workers = threads;
  Measure(state, b.bytes, [&] { host.Run(JobId::RoiAlignJob, b.record, static_cast<int32_t>(c.OutputCount()), o); });
  jkbench::SetBandwidthFraction(state, state.counters["rate"], threads);
}

// The bench cases of the family's parallel jobs: the upsampling each job runs,
// null for RoiAlign (which oneDNN does not have).
struct JobCase {
  // A null upsampling marks the RoiAlign case: main then skips the oneDNN check and the oneDNN
  // rows and calls BenchRoiAlign.
  JobId job;
  const char* name;
  const Upsampling* upsampling;
};

std::vector<JobCase> JobCases() {
  std::vector<JobCase> cases;
  auto add = [&](JobId job, const char* body) {
    // The macro below passes the body as text, and entries spelled otherwise get no bench case.
    if (std::string(body) != "Parallel") return;
    switch (job) {
      case JobId::RoiAlignJob:
        cases.push_back({job, "roialign_avg_7x7_256c_100rois", nullptr});
        break;
      case JobId::ResizeAxisJob:
        cases.push_back({job, "bilinear_up2_64x56x56_axis_passes", &kBilinear});
        break;
      case JobId::UpsampleNearest2DJob:
        cases.push_back({job, "nearest_up2_64x112x112", &kNearest});
        break;
      case JobId::ResizeNearestGatherJob:
        cases.push_back({job, "nearest_up2_64x112x112_gather", &kNearest});
        break;
      case JobId::ResizeLinearGatherJob:
        cases.push_back({job, "bilinear_up2_64x56x56", &kBilinear});
        break;
      // A parallel job not named in this switch is dropped silently, so a new one gets no row
      // until it is added here.
      default:
        break;
    }
  };
#define JK_BENCH_JOB(job, record, body) add(JobId::job, #body);
  JK_RESIZE_JOBS(JK_BENCH_JOB)
#undef JK_BENCH_JOB
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  if (!jkbench::StartOneDnnBench(&argc, argv)) return 1;
  const std::vector<JobCase> cases = JobCases();
  // The &= below does not short-circuit, so every job is checked and each mismatch is printed
  // before the program gives up.
  bool agree = true;
  for (const JobCase& c : cases)
    if (c.upsampling) agree &= CheckAgainstOneDnn(c.job, *c.upsampling);
  if (!agree) return 1;

  // Static, so the lambda below can use it without capturing it.
  static const RoiCase kRoi;
  const int all = jkbench::HardwareThreads();
  for (const JobCase& c : cases) {
    for (int threads : {1, all}) {
      const std::string prefix = std::string("resize/") + c.name + "_t" + std::to_string(threads) + "/";
      // The lambdas run later, in RunSpecifiedBenchmarks, and keep this pointer into cases. The
      // vector must therefore outlive that call and not grow after registration starts.
      const JobCase* pc = &c;
      if (!c.upsampling) {
        benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(), [threads](benchmark::State& s) {
          BenchRoiAlign(s, kRoi, threads);
        })->UseRealTime();
        continue;
      }
      benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(), [pc, threads](benchmark::State& s) {
        BenchUpsamplingJob(s, pc->job, *pc->upsampling, threads);
      })->UseRealTime();
      // Jobs that share an upsampling each get their own oneDNN rows, so that every jobkernels row
      // has its anchors under the same prefix.
      for (auto tag : {dnnl::memory::format_tag::nchw, dnnl::memory::format_tag::nChw8c}) {
        const char* impl = tag == dnnl::memory::format_tag::nchw ? "onednn_nchw" : "onednn_nchw8c";
        benchmark::RegisterBenchmark((prefix + impl).c_str(), [pc, threads, tag](benchmark::State& s) {
          BenchOneDnn(s, *pc->upsampling, threads, tag);
        })->UseRealTime();
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
