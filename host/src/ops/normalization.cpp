// Normalization operators: validate shapes and attributes, compute the
// statistics with the reduction jobs, then run the normalization pass (the
// row normalizations as chains of jobs, each block of rows on one worker
// from its statistics to its output). The
// job of each pass and its work count follow from its record type through
// the family's list.
#include "jkhost/ops/normalization.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "jkhost/errors.h"
#include "../host_internal.h"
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

// The rows of one block of a chain run: [first, last).
struct Block {
  int64_t first, last;
};

// Rows [0, rows) in blocks for a chain run, each block one piece that one
// worker takes whole: blocks of about kChainBlockBytes of input, which the
// worker's second and third passes over them find in its L2 (with the
// block's output beside it), and at least two blocks per worker where the
// rows allow it, so that a worker that starts late or runs slow leaves
// no more than half its share for the others (four per worker measured no
// faster on four workers: twice the job calls, for a balance the home
// slices already keep). Blocks of L1 size (a few rows) measure
// slower on one worker: each job call costs the host some tens of
// nanoseconds, and every block restarts the hardware prefetch of its first
// pass. Under random batches (the tests' splits) the blocks are cut at
// random sizes as well, from the run's seed. Every row's results depend on
// that row alone, so the cuts change no bit.
constexpr int64_t kChainBlockBytes = int64_t{192} << 10;

std::vector<Block> BlocksOf(Host& host, int64_t rows, int64_t rowLength) {
  const int64_t workers = ChainWorkers(host);
  const int64_t rowBytes = rowLength * static_cast<int64_t>(sizeof(float));
  const int64_t spread = (rows + 2 * workers - 1) / (2 * workers);
  const int64_t blockRows = std::max<int64_t>(1, std::min(kChainBlockBytes / rowBytes, spread));
  std::vector<Block> blocks;
  blocks.reserve(static_cast<size_t>((rows + blockRows - 1) / blockRows));
  const RunOptions& options = host.defaults();
  uint64_t random = (uint64_t{options.seed} << 32) ^ 0x9E3779B97F4A7C15ull;
  for (int64_t first = 0; first < rows;) {
    int64_t size = blockRows;
    if (options.randomBatches) {
      random ^= random >> 12, random ^= random << 25, random ^= random >> 27;
      size = 1 + static_cast<int64_t>(((random * 2685821657736338717ull) >> 33) % (2 * static_cast<uint64_t>(blockRows)));
    }
    const int64_t last = std::min(rows, first + size);
    blocks.push_back(Block{first, last});
    first = last;
  }
  return blocks;
}

int32_t Index(int64_t i) { return static_cast<int32_t>(i); }

// The statistics of rows [first, last) of x (rowLength elements each) on the
// calling worker: their mean by ReduceMeanF32Job into `mean`, their mean of
// squares by ReduceMeanSquareF32Job (reading the block from the cache) into
// `variance`, then the variance from the two where VarianceFromMeanSquare
// allows it. A row it refuses takes the variance of its centred form: x -
// mean by ScaleBiasJob (scale 1, bias -mean, one rounding each) into the
// row's place in `scratch`, then ReduceMeanSquareF32Job over it. Each job's
// record is the worker's own (the mean reductions write theirs). Returns
// false when the chain must stop. A null scratch (the caller's output is
// null) skips the centred form: the layer pass that follows raises on that
// output.
bool BlockMoments(ChainCalls& calls, const float* x, float* scratch, int64_t rowLength, const Block& block,
                  float* mean, float* variance) {
  const int32_t n = Index(rowLength);
  JkReduceRecord m{x, mean, n, 1, 0.0f};
  if (!calls.Call(JobId::ReduceMeanF32Job, &m, Index(block.first), Index(block.last))) return false;
  JkReduceRecord q{x, variance, n, 1, 0.0f};
  if (!calls.Call(JobId::ReduceMeanSquareF32Job, &q, Index(block.first), Index(block.last))) return false;
  for (int64_t r = block.first; r < block.last; ++r) {
    if (VarianceFromMeanSquare(mean[r], variance[r], &variance[r]) || !scratch) continue;
    const float one = 1.0f, negatedMean = -mean[r];
    JkScaleBiasRecord centre{1, n, x + r * rowLength, &one, &negatedMean, scratch + r * rowLength};
    if (!calls.Call(JobId::ScaleBiasJob, &centre, 0, n)) return false;
    JkReduceRecord centred{scratch + r * rowLength, variance + r, n, 1, 0.0f};
    if (!calls.Call(JobId::ReduceMeanSquareF32Job, &centred, 0, 1)) return false;
  }
  return true;
}

// Inputs of this size or more run the layer pass of each block on a record
// over the whole tensor: the pass sees how far into its output each row
// lies, and writes the rows past the first 8 MiB with streaming stores,
// which costs less than reading each output line before writing it.
// Smaller inputs run it on a record of the block alone, whose rows all lie
// near the start of their output and stay in the cache for the reader.
constexpr int64_t kWholePassBytes = int64_t{32} << 20;

// LayerNormalizationRows, and InstanceNormalization with `affine` (a
// ScaleBiasJob record over y in place, applied to each block after its
// layer pass): one chain run, every block of rows on one worker from its
// statistics to its output.
void LayerRows(Host& host, const float* x, float* y, int64_t rows, int64_t rowLength, const float* scale,
               const float* bias, float epsilon, float* mean, float* variance, const JkScaleBiasRecord* affine) {
  if (rows <= 0 || rowLength <= 0) return;
  if (rows * rowLength >= kLimit) throw ShapeError("LayerNormalization: 2^31 elements or more");
  std::vector<float> zeros;
  if (!bias) {
    zeros.assign(static_cast<size_t>(rowLength), 0.0f);
    bias = zeros.data();
  }
  // Each block: its mean (read from memory), its mean of squares and, in
  // the rare rows that need them, centred rows (written into y, which the
  // pass then overwrites), its variance, its rows' statistics pairs, then
  // the layer pass over it, the block still in the worker's cache, and the
  // affine step over the pass's output.
  const std::vector<Block> blocks = BlocksOf(host, rows, rowLength);
  std::vector<float> statistics(2 * static_cast<size_t>(rows));
  const bool whole = !affine && rows * rowLength * static_cast<int64_t>(sizeof(float)) >= kWholePassBytes;
  const int32_t n = Index(rowLength);
  RunChains(host, {JobId::ReduceMeanF32Job, JobId::ReduceMeanSquareF32Job, JobId::ScaleBiasJob,
                   Member<JkLayerNormalizationRecord>::kJob},
            static_cast<int64_t>(blocks.size()), [&](ChainCalls& calls, int64_t piece) {
              const Block& block = blocks[static_cast<size_t>(piece)];
              if (!BlockMoments(calls, x, y, rowLength, block, mean, variance)) return;
              for (int64_t r = block.first; r < block.last; ++r) {
                statistics[2 * static_cast<size_t>(r)] = mean[r];
                statistics[2 * static_cast<size_t>(r) + 1] = variance[r];
              }
              if (whole) {
                JkLayerNormalizationRecord pass{epsilon, n, 0, x, scale, bias, statistics.data(), y};
                if (!calls.Call(Member<JkLayerNormalizationRecord>::kJob, &pass, Index(block.first), Index(block.last)))
                  return;
              } else {
                const int64_t at = block.first * rowLength;
                JkLayerNormalizationRecord pass{epsilon, n, 0, x + at, scale, bias,
                                                statistics.data() + 2 * block.first, y ? y + at : nullptr};
                if (!calls.Call(Member<JkLayerNormalizationRecord>::kJob, &pass, 0, Index(block.last - block.first)))
                  return;
              }
              if (affine) {
                JkScaleBiasRecord own = *affine;
                calls.Call(JobId::ScaleBiasJob, &own, Index(block.first * rowLength), Index(block.last * rowLength));
              }
            });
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

void LayerNormalizationRows(Host& host, const float* x, float* y, int64_t rows, int64_t rowLength, const float* scale,
                            const float* bias, float epsilon, float* mean, float* variance) {
  LayerRows(host, x, y, rows, rowLength, scale, bias, epsilon, mean, variance, nullptr);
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
  // channel's scale and bias in place, block by block in one chain run.
  std::vector<float> mean(static_cast<size_t>(rows)), variance(static_cast<size_t>(rows));
  const std::vector<float> ones(static_cast<size_t>(inner), 1.0f);
  const JkScaleBiasRecord affine{static_cast<int32_t>(channels), static_cast<int32_t>(inner), out,
                                 scale.data<float>(), bias.data<float>(), out};
  LayerRows(host, x.data<float>(), out, rows, inner, ones.data(), nullptr, epsilon, mean.data(), variance.data(),
            &affine);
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
  // Each block of rows on one worker in one chain run: its mean of squares,
  // then the RMS pass over it from the cache.
  std::vector<float> meanSquare(static_cast<size_t>(rows));
  const std::vector<Block> blocks = BlocksOf(host, rows, rowLength);
  const JkRMSNormalizationRecord pass{epsilon, static_cast<int32_t>(rowLength), 0, x.data<float>(), scaleRow.data(),
                                      meanSquare.data(), y.data<float>()};
  RunChains(host, {JobId::ReduceMeanSquareF32Job, Member<JkRMSNormalizationRecord>::kJob},
            static_cast<int64_t>(blocks.size()), [&](ChainCalls& calls, int64_t piece) {
              const Block& block = blocks[static_cast<size_t>(piece)];
              JkReduceRecord q{x.data<float>(), meanSquare.data(), static_cast<int32_t>(rowLength), 1, 0.0f};
              if (!calls.Call(JobId::ReduceMeanSquareF32Job, &q, Index(block.first), Index(block.last))) return;
              JkRMSNormalizationRecord own = pass;
              calls.Call(Member<JkRMSNormalizationRecord>::kJob, &own, Index(block.first), Index(block.last));
            });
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
