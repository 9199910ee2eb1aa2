// The checking build's rules of the pooling, RoiAlign, resize and resample
// table records: one check per pooling job and per row of JK_RESIZE_JOBS.
#if defined(JK_CHECKED)
#include "jobkernels/records/spatial.h"
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

// ---- pooling -------------------------------------------------------------

void PoolRules(const JkPool2DRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.inputHeight >= 1 && r.inputWidth >= 1, "the input sizes are at least 1");
  JK_RULE(job, r.outputHeight >= 1 && r.outputWidth >= 1, "the output sizes are at least 1");
  JK_RULE(job, r.kernelHeight >= 1 && r.kernelWidth >= 1, "the kernel sizes are at least 1");
  JK_RULE(job, r.strideHeight >= 1 && r.strideWidth >= 1, "the strides are at least 1");
}

void PoolRules(const JkPool3DRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.inputDepth >= 1 && r.inputHeight >= 1 && r.inputWidth >= 1, "the input sizes are at least 1");
  JK_RULE(job, r.outputDepth >= 1 && r.outputHeight >= 1 && r.outputWidth >= 1, "the output sizes are at least 1");
  JK_RULE(job, r.kernelDepth >= 1 && r.kernelHeight >= 1 && r.kernelWidth >= 1, "the kernel sizes are at least 1");
  JK_RULE(job, r.strideDepth >= 1 && r.strideHeight >= 1 && r.strideWidth >= 1, "the strides are at least 1");
}

// ---- RoiAlign ------------------------------------------------------------

// The job steps from one channel plane to the next by inputHeight *
// inputWidth, and places a batch item by batchStride.
void RoiAlignJobRules(const JkRoiAlignRecord& r, int32_t begin, int32_t end, const char* job) {
  JK_RULE(job, r.channels >= 1 && r.outputHeight >= 1 && r.outputWidth >= 1,
          "channels and the output sizes are at least 1");
  JK_RULE(job, r.inputHeight >= 1 && r.inputWidth >= 1, "the input sizes are at least 1");
  JK_RULE(job, Wide(r.channelStride) == Wide(r.inputHeight) * r.inputWidth, "channelStride is inputHeight * inputWidth");
  const int64_t perRoi = Wide(r.channels) * r.outputHeight * r.outputWidth;
  for (int64_t roi = begin / perRoi; roi <= (Wide(end) - 1) / perRoi; ++roi)
    JK_RULE(job, r.batchIndices[roi] >= 0, "every roi names a batch item");
}

// ---- one-axis resize and upsampling --------------------------------------

void ResizeAxisJobRules(const JkResizeAxisRecord& r, int32_t, int32_t, const char* job) {
  if (r.resizeMode < 0 || r.resizeMode > 2) return;  // writes nothing
  JK_RULE(job, r.innerLength >= 1, "innerLength is at least 1");
  JK_RULE(job, r.inputAxisLength >= 1 && r.outputAxisLength >= 1, "the axis lengths are at least 1");
}

void UpsampleNearest2DJobRules(const JkUpsampleNearest2DRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.inputWidth >= 1, "inputWidth is at least 1");
  JK_RULE(job, r.scaleHeight >= 1 && r.scaleWidth >= 1, "the scales are at least 1");
}

// ---- table-driven resize -------------------------------------------------

// The largest offset of one axis's part of a table, or -1 when an entry is
// negative: `entries` offsets (nearest), or `entries` lower then `entries`
// upper offsets (linear).
int64_t LargestOffset(const int32_t* part, int32_t entries, int parts) {
  int64_t largest = 0;
  for (int64_t i = 0; i < Wide(entries) * parts; ++i) {
    if (part[i] < 0) return -1;
    if (part[i] > largest) largest = part[i];
  }
  return largest;
}

// Every table entry, and every sum of one entry per axis, addresses an
// element inside the source block.
void GatherRules(const JkResizeGatherRecord& r, int parts, const char* job) {
  const bool three = r.axisCount != 2;
  JK_RULE(job, r.length0 >= 1 && r.length1 >= 1 && (!three || r.length2 >= 1), "the output lengths are at least 1");
  const int32_t* table = static_cast<const int32_t*>(r.axisTable);
  // A linear table holds three entries per position: lower, upper, weight.
  const int stride = parts == 1 ? 1 : 3;
  const int64_t l0 = LargestOffset(table, r.length0, parts);
  const int64_t l1 = LargestOffset(table + stride * Wide(r.length0), r.length1, parts);
  const int64_t l2 = three ? LargestOffset(table + stride * (Wide(r.length0) + r.length1), r.length2, parts) : 0;
  JK_RULE(job, l0 >= 0 && l1 >= 0 && l2 >= 0, "no table entry is negative");
  JK_RULE(job, l0 + l1 + l2 < r.inputBlockLength, "the table entries address elements inside the source block");
}

void ResizeNearestGatherJobRules(const JkResizeGatherRecord& r, int32_t, int32_t, const char* job) {
  GatherRules(r, 1, job);
}

void ResizeLinearGatherJobRules(const JkResizeGatherRecord& r, int32_t, int32_t, const char* job) {
  GatherRules(r, 2, job);
}

// The record holds three axes; entries are offsets inside one input block,
// formed in 32 bits.
void TableRules(const JkResampleTableRecord& r, const char* job) {
  JK_RULE(job, r.rank <= 3, "rank is at most 3");
  int64_t block = 1;
  for (int32_t i = 0; i < r.rank; ++i) {
    JK_RULE(job, r.inputShape[i] >= 1, "every input length is at least 1");
    block *= r.inputShape[i];
  }
  JK_RULE(job, block < kOffsetLimit, "every offset lies below 2^31");
}

void ResampleNearestTableJobRules(const JkResampleTableRecord& r, int32_t, int32_t, const char* job) {
  TableRules(r, job);
}

void ResampleLinearTableJobRules(const JkResampleTableRecord& r, int32_t, int32_t, const char* job) {
  TableRules(r, job);
}

}  // namespace
}  // namespace jk::checks

JK_DEFINE_CHECK(MaxPool2DJob, JkPool2DRecord, ::jk::checks::PoolRules)
JK_DEFINE_CHECK(AveragePool2DJob, JkPool2DRecord, ::jk::checks::PoolRules)
JK_DEFINE_CHECK(MaxPool3DJob, JkPool3DRecord, ::jk::checks::PoolRules)
JK_DEFINE_CHECK(AveragePool3DJob, JkPool3DRecord, ::jk::checks::PoolRules)

#define JK_RESIZE_CHECK(job, record, body) JK_DEFINE_CHECK(job, record, ::jk::checks::job##Rules)
JK_RESIZE_JOBS(JK_RESIZE_CHECK)
#undef JK_RESIZE_CHECK
#endif
