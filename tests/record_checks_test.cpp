// The checking module (built with JK_CHECKED): a record that breaks one of its
// job's rules raises "System.ArgumentException" with "<job>: <rule>" before
// its batch runs, through the host's abort service, and writes nothing. The
// rest of the suite runs against the same module, so every well-formed record
// it builds passes the checks. The release module has no checks, and these
// cases are not built there.
#if defined(JK_CHECKED)
#include <functional>
#include <string>

#include "test_util.h"

namespace {

using jk::JobId;

// What a case hands its record: an output the job must leave alone, and
// stand-ins for the inputs (a broken record is refused before anything is
// read).
struct Buffers {
  float* output;
  float* input;
};

struct Case {
  std::string message;  // "<job>: <rule>"
  std::function<void(jkhost::Host&, const jkhost::RunOptions&, const Buffers&)> run;
};

constexpr int32_t kOutputs = 256;

// A 3 x 3 convolution of two 6 x 6 input channels into four output
// channels, within every rule; no buffers yet.
JkConvRecord SmallConv() {
  JkConvRecord conv{};
  conv.groups = 1;
  conv.inChannelsPerGroup = 2;
  conv.outChannelsPerGroup = 4;
  conv.spatialRank = 2;
  conv.inputShape[0] = conv.inputShape[1] = 6;
  conv.kernelShape[0] = conv.kernelShape[1] = 3;
  conv.outputShape[0] = conv.outputShape[1] = 4;
  conv.inputSpatialSize = 36;
  conv.kernelSpatialSize = 9;
  conv.outputSpatialSize = 16;
  for (int d = 0; d < 3; ++d) conv.strides[d] = conv.dilations[d] = 1;
  conv.tilesPerGroup = static_cast<int32_t>(JkConvTilesPerGroup(conv.outChannelsPerGroup, conv.outputSpatialSize));
  conv.outputMin = -3.4028235e38f;
  return conv;
}

// A record of each job that keeps every rule but the one its case breaks;
// each rule holds for every batch of the case, so no batch reaches a kernel.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  // A parallel-for case: the record with its buffers set by `point`.
  auto parallelWith = [&cases](std::string message, JobId job, auto record, int32_t count, auto point) {
    cases.push_back({message, [=](jkhost::Host& host, const jkhost::RunOptions& options, const Buffers& b) mutable {
                       point(record, b);
                       host.Run(job, record, count, options);
                     }});
  };
  // Most records read `input` and write `output`.
  auto inOut = [](auto& r, const Buffers& b) {
    r.input = b.input;
    r.output = b.output;
  };
  auto parallel = [=](std::string message, JobId job, auto record, int32_t count) {
    parallelWith(std::move(message), job, record, count, inOut);
  };
  auto singleShot = [&cases](std::string message, JobId job, auto record, auto point) {
    cases.push_back({message, [=](jkhost::Host& host, const jkhost::RunOptions&, const Buffers& b) mutable {
                       point(record, b);
                       host.RunOnce(job, &record);
                     }});
  };
  // A copy of `record` with one field changed.
  auto with = [](auto record, auto change) {
    change(record);
    return record;
  };

  // ---- convolution: the tile rule and the direct mode's limits ----
  const JkConvRecord conv = SmallConv();
  auto convBuffers = [](JkConvRecord& r, const Buffers& b) {
    r.input = r.weights = b.input;
    r.output = b.output;
  };
  parallelWith("ConvJob: tilesPerGroup follows the tile rule", JobId::ConvJob,
               with(conv, [](JkConvRecord& r) { r.tilesPerGroup += 1; }), 2, convBuffers);
  parallelWith("ConvJob: groups is at least 1", JobId::ConvJob, with(conv, [](JkConvRecord& r) { r.groups = 0; }), 2,
               convBuffers);
  parallelWith("ConvJob: each spatial size is the product of the used entries of its shape", JobId::ConvJob,
               with(conv, [](JkConvRecord& r) { r.inputShape[1] = 7; }), 2, convBuffers);
  parallelWith("ConvJob: each spatial size is the product of the used entries of its shape", JobId::ConvJob,
               with(conv, [](JkConvRecord& r) { r.spatialRank = 3; }), 2, convBuffers);
  JkConvRecord direct = conv;
  direct.inChannelsPerGroup = direct.outChannelsPerGroup = 1;
  direct.groups = 3;
  direct.directDepthwise = 1;
  direct.tilesPerGroup = 1;
  const char* directLimits =
      "ConvJob: a direct record is two-dimensional with one channel per group, dilations 1 and a width stride of 1 "
      "or 2";
  parallelWith(directLimits, JobId::ConvJob, with(direct, [](JkConvRecord& r) { r.strides[1] = 3; }), 3, convBuffers);
  parallelWith(directLimits, JobId::ConvJob, with(direct, [](JkConvRecord& r) { r.dilations[0] = 2; }), 3,
               convBuffers);
  parallelWith(directLimits, JobId::ConvJob, with(direct, [](JkConvRecord& r) {
                 r.spatialRank = 3;
                 r.inputShape[2] = r.kernelShape[2] = r.outputShape[2] = 1;
               }),
               3, convBuffers);
  parallelWith("ConvJob: a direct record has tilesPerGroup 1", JobId::ConvJob,
               with(direct, [](JkConvRecord& r) { r.tilesPerGroup = 2; }), 6, convBuffers);

  // ---- MatMul: the blocking ----
  JkMatMulRecord mm{};
  mm.m = 20;
  mm.n = 12;
  mm.k = 5;
  mm.strideA = 5;
  mm.strideB = mm.strideC = 12;
  mm.blockM = 8;
  mm.blockN = 16;
  mm.blockK = 4;
  mm.blocksPerBatch = static_cast<int32_t>(JkMatMulBlocksPerBatch(mm.m, mm.n, mm.blockM, mm.blockN));
  auto mmBuffers = [](JkMatMulRecord& r, const Buffers& b) {
    r.a = r.b = b.input;
    r.c = b.output;
  };
  parallelWith("MatMulJob: blockN is a positive multiple of 8", JobId::MatMulJob,
               with(mm, [](JkMatMulRecord& r) { r.blockN = 12; }), 3, mmBuffers);
  parallelWith("MatMulJob: blocksPerBatch is ceil(n / blockN) when n > m, else ceil(m / blockM)", JobId::MatMulJob,
               with(mm, [](JkMatMulRecord& r) { r.blocksPerBatch -= 1; }), 2, mmBuffers);
  parallelWith("MatMulJob: blockM and blockK are at least 1", JobId::MatMulJob,
               with(mm, [](JkMatMulRecord& r) { r.blockK = 0; }), 3, mmBuffers);

  // ---- the [outer, length, inner] views: offsets of 32 bits ----
  // Column 0 already reaches past 2^31: (length - 1) * innerLength.
  for (JobId job : {JobId::ReduceSumF32Job, JobId::ReduceMeanF32Job, JobId::ReduceMaxI32Job})
    parallel(std::string(jk::Info(job).name) + ": every element offset of the batch lies below 2^31", job,
             JkReduceRecord{nullptr, nullptr, 0x7FFFFFFF, 2, 0.0f}, 4);
  parallel("SoftmaxJob: every element offset of the batch lies below 2^31", JobId::SoftmaxJob,
           JkSoftmaxRecord{nullptr, nullptr, 0x40000000, 3}, 3);
  auto inPlace = [](auto& r, const Buffers& b) { r.input = r.output = b.output; };
  parallelWith("HardmaxF32Job: input and output are separate buffers", JobId::HardmaxF32Job,
               JkHardmaxRecord{nullptr, nullptr, 4, 1}, 8, inPlace);
  parallelWith("CumSumF32Job: an exclusive sum has separate input and output buffers", JobId::CumSumF32Job,
               JkCumSumRecord{nullptr, nullptr, 4, 2, 0, 1}, 8, inPlace);

  // ---- normalization ----
  JkBatchNormalizationRecord bn{};
  bn.channels = 0;
  bn.innerLength = 4;
  parallelWith("BatchNormalizationJob: channels is at least 1", JobId::BatchNormalizationJob, bn, 16,
               [](JkBatchNormalizationRecord& r, const Buffers& b) {
                 r.input = r.scale = r.bias = r.mean = r.variance = b.input;
                 r.output = b.output;
               });
  JkLRNRecord lrn{};
  lrn.channels = 4;
  lrn.innerLength = 3;
  lrn.batchStride = 13;
  lrn.windowBefore = lrn.windowAfter = 1;
  parallel("LRNJob: batchStride is channels * innerLength", JobId::LRNJob, lrn, 24);

  // ---- pooling, RoiAlign, resize ----
  JkPool2DRecord pool{};
  pool.inputHeight = pool.inputWidth = 8;
  pool.outputHeight = pool.outputWidth = 4;
  pool.kernelHeight = pool.kernelWidth = 2;
  pool.strideHeight = 2;
  pool.strideWidth = 0;
  parallel("MaxPool2DJob: the strides are at least 1", JobId::MaxPool2DJob, pool, 32);
  JkPool3DRecord pool3{};
  pool3.inputDepth = pool3.inputHeight = pool3.inputWidth = 4;
  pool3.outputDepth = pool3.outputHeight = pool3.outputWidth = 2;
  pool3.kernelDepth = 0;
  pool3.kernelHeight = pool3.kernelWidth = 2;
  pool3.strideDepth = pool3.strideHeight = pool3.strideWidth = 2;
  parallel("AveragePool3DJob: the kernel sizes are at least 1", JobId::AveragePool3DJob, pool3, 16);
  JkRoiAlignRecord roi{};
  roi.channels = 2;
  roi.inputHeight = roi.inputWidth = 5;
  roi.channelStride = 24;
  roi.batchStride = 50;
  roi.outputHeight = roi.outputWidth = 2;
  parallelWith("RoiAlignJob: channelStride is inputHeight * inputWidth", JobId::RoiAlignJob, roi, 8,
               [](JkRoiAlignRecord& r, const Buffers& b) {
                 r.input = r.rois = b.input;
                 r.output = b.output;
               });
  JkResizeAxisRecord axis{};
  axis.innerLength = 3;
  axis.inputAxisLength = 0;
  axis.outputAxisLength = 4;
  axis.resizeMode = 2;
  parallel("ResizeAxisJob: the axis lengths are at least 1", JobId::ResizeAxisJob, axis, 12);
  JkUpsampleNearest2DRecord up{};
  up.inputWidth = 4;
  up.scaleHeight = 2;
  up.scaleWidth = 0;
  parallel("UpsampleNearest2DJob: the scales are at least 1", JobId::UpsampleNearest2DJob, up, 8);
  // Two axes of 2 and 3 positions over a block of 6 elements: the last
  // entry of the second axis reaches one element past the block.
  static const int32_t nearestTable[] = {0, 3, 0, 1, 3};
  JkResizeGatherRecord gather{};
  gather.axisTable = nearestTable;
  gather.axisCount = 2;
  gather.inputBlockLength = 6;
  gather.length0 = 2;
  gather.length1 = 3;
  parallel("ResizeNearestGatherJob: the table entries address elements inside the source block",
           JobId::ResizeNearestGatherJob, gather, 12);
  JkResampleTableRecord table{};
  table.rank = 4;
  table.inputShape[0] = table.inputShape[1] = table.inputShape[2] = 2;
  table.outputShape[0] = table.outputShape[1] = table.outputShape[2] = 2;
  singleShot("ResampleLinearTableJob: rank is at most 3", JobId::ResampleLinearTableJob, table,
             [](JkResampleTableRecord& r, const Buffers& b) { r.table = b.output; });

  // ---- padding and selection ----
  JkPadRecord pad{};
  pad.mode = JK_PAD_WRAP;
  pad.rank = 2;
  pad.inputShape[0] = 0;
  pad.inputShape[1] = 2;
  pad.outputShape[0] = pad.outputShape[1] = 3;
  pad.padsBegin[0] = 3;
  parallel("PadJob: every input dimension is at least 1 outside the constant mode", JobId::PadJob, pad, 9);
  JkTopKRecord topk{};
  topk.axisLength = 4;
  topk.innerLength = 2;
  topk.k = 5;
  topk.direction = 1;
  parallelWith("TopKF32Job: k lies within 1 .. axisLength", JobId::TopKF32Job, topk, 6,
               [](JkTopKRecord& r, const Buffers& b) {
                 r.input = b.input;
                 r.values = b.output;
                 r.indices = reinterpret_cast<int32_t*>(b.output + kOutputs / 2);
               });
  JkNonMaxSuppressionSelectRecord select{};
  select.classCount = 2;
  select.boxCount = 3;
  select.maxOutputPerClass = 4;
  parallelWith("NonMaxSuppressionSelectJob: maxOutputPerClass lies within 0 .. boxCount",
               JobId::NonMaxSuppressionSelectJob, select, 4, [](JkNonMaxSuppressionSelectRecord& r, const Buffers& b) {
                 r.overlapMask = reinterpret_cast<const uint8_t*>(b.input);
                 r.scores = b.input;
                 r.order = reinterpret_cast<int32_t*>(b.output);
                 r.selected = reinterpret_cast<int32_t*>(b.output + kOutputs / 2);
               });
  JkNonMaxSuppressionIoURecord iou{};
  iou.boxCount = 0;
  iou.centerPointBox = JK_BOX_CORNERS;
  parallelWith("NonMaxSuppressionIoUJob: boxCount is at least 1", JobId::NonMaxSuppressionIoUJob, iou, 4,
               [](JkNonMaxSuppressionIoURecord& r, const Buffers& b) {
                 r.boxes = b.input;
                 r.overlapMask = reinterpret_cast<uint8_t*>(b.output);
               });

  // ---- generators, recurrent, buffer utilities ----
  JkMelWeightMatrixRecord mel{};
  mel.dftLength = 16;
  mel.melBinCount = 4;
  mel.melStep = 100.0f;
  mel.sampleRate = 0;
  parallelWith("MelWeightMatrixJob: sampleRate is not 0", JobId::MelWeightMatrixJob, mel, 4,
               [](JkMelWeightMatrixRecord& r, const Buffers& b) { r.output = b.output; });
  JkLSTMRecord lstm{};
  lstm.hiddenSize = -1;
  parallelWith("LSTMJob: hiddenSize is at least 0", JobId::LSTMJob, lstm, 2, [](JkLSTMRecord& r, const Buffers& b) {
    r.output = r.cellState = r.hiddenState = b.output;
  });
  singleShot("ReplicateBlockJob: blockLength * 4 fits in 32 bits", JobId::ReplicateBlockJob,
             JkReplicateBlockRecord{nullptr, nullptr, 0x20000000, 1}, [](JkReplicateBlockRecord& r, const Buffers& b) {
               r.source = b.input;
               r.destination = b.output;
             });
  return cases;
}

TEST(RecordChecks, EachBrokenRuleRaisesBeforeAnyWrite) {
  static float input[kOutputs] = {};
  for (const Case& c : Cases()) {
    for (int workers : jktest::WorkerCounts()) {
      SCOPED_TRACE(c.message + ", workers " + std::to_string(workers));
      jktest::Guarded output(kOutputs, 7.0f);
      try {
        c.run(jktest::HostWith(workers), jktest::Split(workers, 2, true, 17u + workers),
              Buffers{output.data(), input});
        ADD_FAILURE() << "the broken record ran";
      } catch (const jkhost::KernelError& e) {
        EXPECT_EQ(e.typeName(), "System.ArgumentException");
        EXPECT_EQ(e.message(), c.message);
      }
      // The host has seen the entry unlink its frame (a frame left behind
      // is thrown as ContractViolation, which fails the case).
      for (size_t i = 0; i < output.size(); ++i) ASSERT_EQ(jktest::Bits(output[i]), jktest::Bits(7.0f)) << i;
      EXPECT_TRUE(output.GuardsIntact());
    }
  }
}

// The same record with the rule kept runs: the check refuses the field, not
// the job.
TEST(RecordChecks, TheRuleKeptRuns) {
  std::vector<float> x = jktest::RandomFloats(2 * 6 * 6, 3);
  std::vector<float> w = jktest::RandomFloats(4 * 2 * 9, 4);
  JkConvRecord r = SmallConv();
  r.input = x.data();
  r.weights = w.data();
  for (int workers : jktest::WorkerCounts()) {
    jktest::Guarded y(4 * 16, 7.0f);
    r.output = y.data();
    jktest::HostWith(workers).Run(JobId::ConvJob, r, r.tilesPerGroup,
                                  jktest::Split(workers, 1, true, 5u));
    EXPECT_TRUE(y.GuardsIntact());
    // Output (0, 0) of channel 0: the 18 taps in increasing depth, one fma each.
    float v = 0.0f;
    for (int k = 0; k < 18; ++k) v = std::fma(w[k], x[(k / 9) * 36 + (k % 9) / 3 * 6 + k % 3], v);
    EXPECT_EQ(jktest::Bits(y[0]), jktest::Bits(v)) << workers;
  }
}

}  // namespace
#endif
