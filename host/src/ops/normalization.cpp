// Normalization operators: validate shapes and attributes, compute the
// statistics with the reduction jobs, then run the normalization pass. The
// job of each pass and its work count follow from its record type through
// the family's list.
#include "jkhost/ops/normalization.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "jkhost/errors.h"
#include "jobkernels/records/normalization.h"
#include "jobkernels/records/reduce.h"
#include "kernels/normalization/normalization.h"

namespace jkhost {

namespace {

using jk::normalization::Member;

constexpr int64_t kLimit = int64_t{1} << 31;  // element offsets are signed 32-bit

template <class Record>
void RunPass(Host& host, Record& record, int64_t count) {
  host.Run(Member<Record>::kJob, record, static_cast<int32_t>(count));
}

void CheckFloat(const std::string& what, const char* name, const Tensor& t) {
  if (t.dtype() != DType::F32)
    throw UnsupportedError(what + ": " + name + " of type " + DTypeName(t.dtype()) + " is not computed by the kernels");
}

void CheckSize(const std::string& what, const Tensor& x) {
  if (x.size() >= kLimit) throw ShapeError(what + ": tensor " + ShapeString(x.shape()) + " has 2^31 elements or more");
}

// [N, C, spatial...]: returns C and the product of the spatial dimensions.
void ChannelView(const std::string& what, const Tensor& x, int64_t* channels, int64_t* inner) {
  if (x.rank() < 2) throw ShapeError(what + ": input of shape " + ShapeString(x.shape()) + " needs [N, C, ...]");
  *channels = x.dim(1);
  *inner = 1;
  for (size_t i = 2; i < x.rank(); ++i) *inner *= x.dim(i);
}

void CheckPerChannel(const std::string& what, const char* name, const Tensor& t, int64_t channels) {
  CheckFloat(what, name, t);
  if (t.rank() != 1 || t.dim(0) != channels)
    throw ShapeError(what + ": " + name + " of shape " + ShapeString(t.shape()) + ", expected [" +
                     std::to_string(channels) + "]");
}

size_t NormalizeAxis(const std::string& what, int64_t axis, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r)
    throw ShapeError(what + ": axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
  return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

// t broadcast (right-aligned, each size equal or 1) to the dimensions of x
// from axis on, as rowLength values in row-major order.
std::vector<float> ExpandToRow(const std::string& what, const char* name, const Tensor& t, const Tensor& x,
                               size_t axis) {
  CheckFloat(what, name, t);
  const size_t rowRank = x.rank() - axis;
  if (t.rank() > rowRank)
    throw ShapeError(what + ": " + name + " of shape " + ShapeString(t.shape()) + " has more dimensions than " +
                     "the normalised shape");
  Shape rowShape(x.shape().begin() + static_cast<ptrdiff_t>(axis), x.shape().end());
  Shape tShape(rowRank - t.rank(), 1);
  tShape.insert(tShape.end(), t.shape().begin(), t.shape().end());
  for (size_t i = 0; i < rowRank; ++i)
    if (tShape[i] != rowShape[i] && tShape[i] != 1)
      throw ShapeError(what + ": " + name + " of shape " + ShapeString(t.shape()) + " does not broadcast to " +
                       ShapeString(rowShape));
  const int64_t n = ElementCount(rowShape);
  std::vector<float> row(static_cast<size_t>(n));
  const float* src = t.data<float>();
  for (int64_t j = 0; j < n; ++j) {
    int64_t rest = j, offset = 0, stride = 1;
    for (size_t i = rowRank; i-- > 0;) {
      const int64_t index = rest % rowShape[i];
      rest /= rowShape[i];
      if (tShape[i] != 1) offset += index * stride;
      stride *= tShape[i];
    }
    row[static_cast<size_t>(j)] = src[offset];
  }
  return row;
}

// The reduction job over rows of rowLength contiguous elements: one value
// per row.
void RowReduction(Host& host, JobId job, const float* x, int64_t rows, int64_t rowLength, float* out) {
  JkReduceRecord record{x, out, static_cast<int32_t>(rowLength), 1, 0.0f};
  host.Run(job, record, static_cast<int32_t>(rows));
}

std::vector<float> RowReduction(Host& host, JobId job, const float* x, int64_t rows, int64_t rowLength) {
  std::vector<float> out(static_cast<size_t>(rows));
  RowReduction(host, job, x, rows, rowLength, out.data());
  return out;
}

// The variance of a row from its mean m and mean of squares q, as
// q - m^2 in double (m^2 is exact there, the difference rounds once more),
// where that is as accurate as the centred form: with m^2 <= q / 2 the
// variance is at least q / 2, so the errors of q and of m (each a few ulp of
// q and of the mean of |x|) reach the variance amplified at most about 5
// times. Otherwise (the row is far from zero against its spread, or q is
// not finite) the row needs its centred form.
bool VarianceFromMeanSquare(float m, float q, float* variance) {
  const double mm = double(m) * m;
  if (!(q < __builtin_inf() && 2 * mm <= q)) return false;
  *variance = static_cast<float>(double(q) - mm);
  return true;
}

// The two statistics instances of rows [0, rows): the mean by
// ReduceMeanF32Job into `mean` and the mean of squares by
// ReduceMeanSquareF32Job into `variance` (turned into the variance by
// FinishMoments).
struct StatisticsRecords {
  JkReduceRecord mean, meanSquare;
  int32_t rows;
};

StatisticsRecords StatisticsOf(const float* x, int64_t rows, int64_t rowLength, float* mean, float* variance) {
  return StatisticsRecords{JkReduceRecord{x, mean, static_cast<int32_t>(rowLength), 1, 0.0f},
                           JkReduceRecord{x, variance, static_cast<int32_t>(rowLength), 1, 0.0f},
                           static_cast<int32_t>(rows)};
}

void AddStatistics(std::vector<JobInstance>& instances, StatisticsRecords& s) {
  instances.push_back(JobInstance{JobId::ReduceMeanF32Job, &s.mean, sizeof s.mean, s.rows});
  instances.push_back(JobInstance{JobId::ReduceMeanSquareF32Job, &s.meanSquare, sizeof s.meanSquare, s.rows});
}

// The variance of rows [0, rows) from their mean and mean of squares (in
// `variance`, replaced), where VarianceFromMeanSquare allows it. Rows it
// refuses take the variance of their centred form: x - mean by ScaleBiasJob
// (scale 1, bias -mean, one rounding each) into `scratch`, then
// ReduceMeanSquareF32Job over it. That second pass runs only for a block
// that holds such a row, and only those rows take its result, so a row's
// statistics never depend on its neighbours.
void FinishMoments(Host& host, const float* x, float* scratch, int64_t rows, int64_t rowLength, const float* mean,
                   float* variance) {
  std::vector<int64_t> centred;
  for (int64_t r = 0; r < rows; ++r)
    if (!VarianceFromMeanSquare(mean[r], variance[r], &variance[r])) centred.push_back(r);
  if (centred.empty()) return;
  std::vector<float> ones(static_cast<size_t>(rows), 1.0f), negatedMean(static_cast<size_t>(rows));
  for (size_t r = 0; r < negatedMean.size(); ++r) negatedMean[r] = -mean[r];
  JkScaleBiasRecord centre{static_cast<int32_t>(rows), static_cast<int32_t>(rowLength), x, ones.data(),
                           negatedMean.data(), scratch};
  RunPass(host, centre, rows * rowLength);
  const std::vector<float> centredVariance =
      RowReduction(host, JobId::ReduceMeanSquareF32Job, scratch, rows, rowLength);
  for (int64_t r : centred) variance[r] = centredVariance[static_cast<size_t>(r)];
}

// The layer pass's record over rows with the given moments; `statistics`
// holds room for 2 * rows values, filled here.
JkLayerNormalizationRecord LayerPassOf(const float* x, float* y, int64_t rows, int64_t rowLength, const float* mean,
                                       const float* variance, const float* scale, const float* bias, float epsilon,
                                       float* statistics) {
  for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
    statistics[2 * r] = mean[r];
    statistics[2 * r + 1] = variance[r];
  }
  return JkLayerNormalizationRecord{epsilon, static_cast<int32_t>(rowLength), 0, x, scale, bias, statistics, y};
}

// The instances as one pool run; on one worker, where they would run one
// after another anyway, as one run each in the same order (the same bits:
// every instance's results depend on its own record alone), which costs
// the host less.
void RunTogether(Host& host, const std::vector<JobInstance>& instances) {
  const int workers = host.defaults().workers > 0 ? host.defaults().workers : host.workers();
  if (workers > 1) {
    host.RunInstances(instances);
    return;
  }
  for (const JobInstance& in : instances) host.Run(in.job, in.record, in.recordSize, in.count);
}

}  // namespace

Tensor BatchNormalization(Host& host, const Tensor& x, const Tensor& scale, const Tensor& bias, const Tensor& mean,
                          const Tensor& variance, const BatchNormalizationAttributes& attributes) {
  const std::string what = "BatchNormalization";
  if (attributes.trainingMode)
    throw UnsupportedError(what + ": training_mode = 1 (batch statistics and running-statistics outputs) is not "
                           "computed; only the inference form is");
  CheckFloat(what, "input", x);
  CheckSize(what, x);
  int64_t channels = 0, inner = 0;
  ChannelView(what, x, &channels, &inner);
  CheckPerChannel(what, "scale", scale, channels);
  CheckPerChannel(what, "bias", bias, channels);
  CheckPerChannel(what, "mean", mean, channels);
  CheckPerChannel(what, "variance", variance, channels);
  Tensor y(DType::F32, x.shape());
  if (x.size() == 0) return y;
  JkBatchNormalizationRecord record{attributes.epsilon,  static_cast<int32_t>(channels), static_cast<int32_t>(inner),
                                    0,                    x.data<float>(),                scale.data<float>(),
                                    bias.data<float>(),   mean.data<float>(),             variance.data<float>(),
                                    y.data<float>()};
  RunPass(host, record, x.size());
  return y;
}

LayerNormalizationResult LayerNormalization(Host& host, const Tensor& x, const Tensor& scale, const Tensor* bias,
                                            int64_t axisAttribute, float epsilon) {
  const std::string what = "LayerNormalization";
  CheckFloat(what, "input", x);
  CheckSize(what, x);
  if (x.rank() == 0) throw ShapeError(what + ": input must have rank 1 or more");
  const size_t axis = NormalizeAxis(what, axisAttribute, x.rank());
  Shape statShape(x.shape().begin(), x.shape().begin() + static_cast<ptrdiff_t>(axis));
  statShape.resize(x.rank(), 1);
  int64_t rows = 1, rowLength = 1;
  for (size_t i = 0; i < x.rank(); ++i) (i < axis ? rows : rowLength) *= x.dim(i);
  const std::vector<float> scaleRow = ExpandToRow(what, "scale", scale, x, axis);
  const std::vector<float> biasRow =
      bias ? ExpandToRow(what, "bias", *bias, x, axis) : std::vector<float>(static_cast<size_t>(rowLength), 0.0f);

  LayerNormalizationResult result{Tensor(DType::F32, x.shape()), Tensor(DType::F32, statShape),
                                  Tensor(DType::F32, statShape)};
  if (x.size() == 0) return result;
  std::vector<float> variance(static_cast<size_t>(rows));
  LayerNormalizationRows(host, x.data<float>(), result.y.data<float>(), rows, rowLength, scaleRow.data(),
                         biasRow.data(), epsilon, result.mean.data<float>(), variance.data());
  for (int64_t r = 0; r < rows; ++r)
    result.invStdDev.data<float>()[r] =
        static_cast<float>(1.0 / std::sqrt(double(variance[static_cast<size_t>(r)] + epsilon)));
  return result;
}

// Inputs of this size or more take the statistics block by block, then one
// layer pass over every row: in a run of its own over the whole tensor the
// pass sees how far into its output each row lies, and writes the rows past
// the first 8 MiB with streaming stores, which costs less than reading each
// output line before writing it, even with the input read once more. Smaller
// inputs keep the pipelined blocks below, where the pass finds its block of
// the input in the cache and its output stays there for the reader.
constexpr int64_t kWholePassBytes = int64_t{32} << 20;

void LayerNormalizationRows(Host& host, const float* x, float* y, int64_t rows, int64_t rowLength, const float* scale,
                            const float* bias, float epsilon, float* mean, float* variance) {
  if (rows <= 0 || rowLength <= 0) return;
  if (rows * rowLength >= kLimit) throw ShapeError("LayerNormalization: 2^31 elements or more");
  std::vector<float> zeros;
  if (!bias) {
    zeros.assign(static_cast<size_t>(rowLength), 0.0f);
    bias = zeros.data();
  }
  // The passes run block by block, each block of rows about kBlockBytes per
  // worker, pipelined: one pool run computes the layer pass of block b,
  // whose variance the host finished after the run before, together with
  // the statistics of block b + 1 (the mean and the mean of squares, as two
  // instances), in that order. A block is thus read from memory once, by its
  // statistics, and its layer pass comes next, before any other block is
  // read (three blocks are live in a run: block b and its output, block
  // b + 1, about the 1 MiB L2); and every block costs one pool run.
  // Centred rows, where a block needs them, go into y; the block's layer
  // pass then overwrites them.
  // Finer blocks, or each block's statistics cut into slices of a few rows
  // (the mean of a slice, then its mean of squares from L1, as instances of
  // one run), measure slower on one worker: every run or instance costs the
  // host more than the cache saves. Nor do the reductions gain from more
  // independent chains (two rows at a time): they wait on the reads.
  constexpr int64_t kBlockBytes = int64_t{3} << 17;
  const int64_t rowBytes = rowLength * static_cast<int64_t>(sizeof(float));
  const int64_t blockRows = std::max<int64_t>(1, kBlockBytes * host.workers() / rowBytes);
  const int64_t blocks = (rows + blockRows - 1) / blockRows;
  const auto rowsOf = [&](int64_t b) { return std::min(blockRows, rows - b * blockRows); };
  if (rows * rowBytes >= kWholePassBytes) {
    // Each block's mean and mean of squares in one pool run (the second
    // reads the block from the cache), its variance finished before the
    // next; centred rows, where needed, go into y, which the pass then
    // overwrites.
    std::vector<JobInstance> instances;
    for (int64_t b = 0; b < blocks; ++b) {
      const int64_t first = b * blockRows;
      StatisticsRecords block = StatisticsOf(x + first * rowLength, rowsOf(b), rowLength, mean + first, variance + first);
      instances.clear();
      AddStatistics(instances, block);
      RunTogether(host, instances);
      FinishMoments(host, x + first * rowLength, y + first * rowLength, rowsOf(b), rowLength, mean + first,
                    variance + first);
    }
    std::vector<float> statistics(2 * static_cast<size_t>(rows));
    JkLayerNormalizationRecord pass = LayerPassOf(x, y, rows, rowLength, mean, variance, scale, bias, epsilon,
                                                  statistics.data());
    RunPass(host, pass, rows);
    return;
  }
  std::vector<float> statistics(2 * static_cast<size_t>(std::min(blockRows, rows)));
  std::vector<JobInstance> instances;
  for (int64_t b = 0; b <= blocks; ++b) {
    instances.clear();
    StatisticsRecords next{};
    JkLayerNormalizationRecord pass{};
    if (b > 0) {
      const int64_t first = (b - 1) * blockRows, count = rowsOf(b - 1);
      pass = LayerPassOf(x + first * rowLength, y + first * rowLength, count, rowLength, mean + first,
                         variance + first, scale, bias, epsilon, statistics.data());
      instances.push_back(JobInstance{Member<JkLayerNormalizationRecord>::kJob, &pass, sizeof pass,
                                      static_cast<int32_t>(count)});
    }
    if (b < blocks) {
      const int64_t first = b * blockRows;
      next = StatisticsOf(x + first * rowLength, rowsOf(b), rowLength, mean + first, variance + first);
      AddStatistics(instances, next);
    }
    RunTogether(host, instances);
    if (b < blocks) {
      const int64_t first = b * blockRows;
      FinishMoments(host, x + first * rowLength, y + first * rowLength, rowsOf(b), rowLength, mean + first,
                    variance + first);
    }
  }
}

Tensor InstanceNormalization(Host& host, const Tensor& x, const Tensor& scale, const Tensor& bias, float epsilon) {
  const std::string what = "InstanceNormalization";
  CheckFloat(what, "input", x);
  CheckSize(what, x);
  int64_t channels = 0, inner = 0;
  ChannelView(what, x, &channels, &inner);
  CheckPerChannel(what, "scale", scale, channels);
  CheckPerChannel(what, "bias", bias, channels);
  Tensor y(DType::F32, x.shape());
  if (x.size() == 0) return y;
  const int64_t rows = x.size() / inner;  // N * C
  float* out = y.data<float>();
  // Normalised rows (one per (n, c)) with unit scale and no bias, then each
  // channel's scale and bias in place.
  std::vector<float> mean(static_cast<size_t>(rows)), variance(static_cast<size_t>(rows));
  const std::vector<float> ones(static_cast<size_t>(inner), 1.0f);
  LayerNormalizationRows(host, x.data<float>(), out, rows, inner, ones.data(), nullptr, epsilon, mean.data(),
                         variance.data());
  JkScaleBiasRecord affine{static_cast<int32_t>(channels), static_cast<int32_t>(inner), out, scale.data<float>(),
                           bias.data<float>(), out};
  RunPass(host, affine, x.size());
  return y;
}

Tensor RMSNormalization(Host& host, const Tensor& x, const Tensor& scale, int64_t axisAttribute, float epsilon) {
  const std::string what = "RMSNormalization";
  CheckFloat(what, "input", x);
  CheckSize(what, x);
  if (x.rank() == 0) throw ShapeError(what + ": input must have rank 1 or more");
  const size_t axis = NormalizeAxis(what, axisAttribute, x.rank());
  int64_t rows = 1, rowLength = 1;
  for (size_t i = 0; i < x.rank(); ++i) (i < axis ? rows : rowLength) *= x.dim(i);
  const std::vector<float> scaleRow = ExpandToRow(what, "scale", scale, x, axis);
  Tensor y(DType::F32, x.shape());
  if (x.size() == 0) return y;
  const std::vector<float> meanSquare = RowReduction(host, JobId::ReduceMeanSquareF32Job, x.data<float>(), rows, rowLength);
  JkRMSNormalizationRecord record{epsilon, static_cast<int32_t>(rowLength), 0, x.data<float>(), scaleRow.data(),
                                  meanSquare.data(), y.data<float>()};
  RunPass(host, record, rows);
  return y;
}

Tensor LRN(Host& host, const Tensor& x, const LRNAttributes& attributes) {
  const std::string what = "LRN";
  CheckFloat(what, "input", x);
  CheckSize(what, x);
  int64_t channels = 0, inner = 0;
  ChannelView(what, x, &channels, &inner);
  if (attributes.size < 1) throw ShapeError(what + ": size " + std::to_string(attributes.size) + " must be at least 1");
  Tensor y(DType::F32, x.shape());
  if (x.size() == 0) return y;
  // Windows wider than the channels see every channel: clamp them so that
  // the job's int32 fields hold them.
  const int64_t before = (attributes.size - 1) / 2, after = attributes.size - 1 - before;
  auto clampWindow = [&](int64_t w) { return static_cast<int32_t>(w < channels ? w : channels); };
  JkLRNRecord record{static_cast<int32_t>(channels),
                     static_cast<int32_t>(inner),
                     static_cast<int32_t>(channels * inner),
                     clampWindow(before),
                     clampWindow(after),
                     attributes.bias,
                     attributes.beta,
                     attributes.alpha / static_cast<float>(attributes.size),
                     x.data<float>(),
                     y.data<float>()};
  RunPass(host, record, x.size());
  return y;
}

}  // namespace jkhost
