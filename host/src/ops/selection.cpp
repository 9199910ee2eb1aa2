// Padding and selection operators: validate shapes and attributes, fill the
// job records and run PadJob, the TopK members and the two stages of
// non-maximum suppression.
#include "jkhost/ops/selection.h"

#include <cstring>
#include <limits>
#include <string>

#include "jkhost/errors.h"
#include "jobkernels/records/nms.h"
#include "jobkernels/records/selection.h"

namespace jkhost {

namespace {

// Every count, offset and size the jobs form stays below this.
constexpr int64_t kLimit = int64_t{1} << 31;

// Counts reach this in 64 bits, before they are narrowed to the int32_t fields and item counts of
// the jobs. The largest count that passes is 2^31 - 1.
void CheckCount(const std::string& what, const char* name, int64_t count) {
  if (count >= kLimit)
    throw ShapeError(what + ": " + name + " would have " + std::to_string(count) +
                     " elements; at most 2^31 - 1 are supported");
}

// A negative axis counts from the end: for rank 4, -1 gives 3 and -4 gives 0, while 4 and -5
// throw. Rank 0 has no valid axis, so any value throws there.
size_t NormalizeAxis(const std::string& what, int64_t axis, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r)
    throw ShapeError(what + ": axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
  return static_cast<size_t>(axis < 0 ? axis + r : axis);
}

const char* ModeName(PadMode mode) {
  switch (mode) {
    case PadMode::Constant: return "constant";
    case PadMode::Reflect: return "reflect";
    case PadMode::Edge: return "edge";
    case PadMode::Wrap: return "wrap";
  }
  return "?";
}

// Translates case by case, so the numeric values of PadMode and of the JK_PAD constants need not
// agree. A new mode needs a case here and in ModeName.
uint32_t JobMode(PadMode mode) {
  switch (mode) {
    case PadMode::Constant: return JK_PAD_CONSTANT;
    case PadMode::Reflect: return JK_PAD_REFLECT;
    case PadMode::Edge: return JK_PAD_EDGE;
    case PadMode::Wrap: return JK_PAD_WRAP;
  }
  return JK_PAD_CONSTANT;
}

// One dimension of the job's view, innermost first.
struct PadAxis {
  // Lengths are in elements. begin is negative when the pad crops. The end pad is not stored
  // because it follows from the rest: input 5, output 8 and begin 1 leave an end pad of 2.
  int64_t input, output, begin;
};

}  // namespace

Tensor Pad(Host& host, const Tensor& x, const std::vector<int64_t>& pads, PadMode mode, const Tensor* constantValue,
           const std::vector<int64_t>& axes) {
  const std::string what = "Pad";
  // Both accepted types are four bytes wide, which the fill value relies on: it travels to the job
  // as one 32-bit word.
  if (x.dtype() != DType::F32 && x.dtype() != DType::I32)
    throw UnsupportedError(what + ": input data type " + DTypeName(x.dtype()) + " (float32 and int32 are computed)");
  const size_t rank = x.rank();

  // Pads per dimension.
  std::vector<size_t> order;
  // Without axes the pads cover every dimension in order, so 2 * rank values are expected. An axis
  // left out of a given list keeps pads of zero.
  if (axes.empty()) {
    for (size_t d = 0; d < rank; ++d) order.push_back(d);
  } else {
    std::vector<bool> seen(rank, false);
    for (int64_t a : axes) {
      const size_t d = NormalizeAxis(what, a, rank);
      // The test runs on the normalized axis, so 2 and -1 count as duplicates for rank 3. Without
      // it the later entry would silently overwrite the pads of the earlier one.
      if (seen[d]) throw ShapeError(what + ": axis " + std::to_string(a) + " is listed twice in axes");
      seen[d] = true;
      order.push_back(d);
    }
  }
  if (pads.size() != 2 * order.size())
    throw ShapeError(what + ": pads has " + std::to_string(pads.size()) + " values; " +
                     std::to_string(2 * order.size()) + " are needed (begin and end of each axis)");
  std::vector<int64_t> begin(rank, 0), end(rank, 0);
  for (size_t i = 0; i < order.size(); ++i) {
    // All begin pads come first, then all end pads, both in the order of axes. With axes {2, 0}
    // and pads {1, 2, 3, 4}, axis 2 gets begin 1 and end 3, and axis 0 gets begin 2 and end 4.
    const int64_t b = pads[i], e = pads[order.size() + i];
    // Checked before any sum is formed: in + begin + end then stays far inside 64 bits, and begin
    // fits the record's 32-bit field.
    if (b <= -kLimit || b >= kLimit || e <= -kLimit || e >= kLimit)
      throw ShapeError(what + ": pads must lie strictly between -2^31 and 2^31");
    begin[order[i]] = b;
    end[order[i]] = e;
  }

  // An all-zero word is 0 as int32 and 0.0 as float32, so the default fill needs no case per type.
  uint32_t word = 0;
  if (constantValue) {
    if (constantValue->dtype() != x.dtype())
      throw ShapeError(what + ": constant_value of type " + DTypeName(constantValue->dtype()) +
                       " for an input of type " + DTypeName(x.dtype()));
    if (constantValue->size() != 1)
      throw ShapeError(what + ": constant_value must hold one element, not " + ShapeString(constantValue->shape()));
    // Copies the bits unconverted, which is correct for both types because the constant has the
    // input's type.
    std::memcpy(&word, constantValue->raw(), 4);
  }

  Shape outShape(rank);
  for (size_t d = 0; d < rank; ++d) {
    const int64_t in = x.dim(d);
    if (in >= kLimit) throw ShapeError(what + ": dimension " + std::to_string(d) + " reaches 2^31");
    // Negative pads crop: length 5 with pads -2 and -1 leaves 2. Cropping to exactly zero is
    // accepted and gives an empty output.
    outShape[d] = in + begin[d] + end[d];
    if (outShape[d] < 0)
      throw ShapeError(what + ": pads remove more than the " + std::to_string(in) + " elements of axis " +
                       std::to_string(d));
  }
  CheckCount(what, "the input", x.size());
  CheckCount(what, "the output", ElementCount(outShape));
  Tensor y(x.dtype(), outShape);
  // Returning ahead of the mode checks lets every mode accept an empty output, even from an empty
  // input axis, since there is nothing to fill.
  if (y.size() == 0) return y;

  for (size_t d = 0; d < rank; ++d) {
    const int64_t in = x.dim(d);
    // Reflect, edge and wrap take their fill from existing elements. The output is not empty here,
    // so an empty input axis would have to be filled from nothing.
    if (mode != PadMode::Constant && in == 0)
      throw ShapeError(what + ": mode " + ModeName(mode) + " cannot fill axis " + std::to_string(d) +
                       " from an empty input axis");
    // The largest reflect pad is the axis length minus one: an axis of 4 allows pads up to 3 on
    // each side. Negative pads pass, and an axis of length 1 is exempt from this test.
    if (mode == PadMode::Reflect && in >= 2 && (begin[d] >= in || end[d] >= in))
      throw UnsupportedError(what + ": reflect pads of " + std::to_string(begin[d]) + " and " +
                             std::to_string(end[d]) + " on axis " + std::to_string(d) + " of size " +
                             std::to_string(in) + " (each pad must be smaller than the axis)");
  }

  // The job's view, innermost first: dimensions of size 1 without pads are
  // dropped, and adjacent dimensions without pads are merged (they are
  // contiguous in the input and copied whole).
  std::vector<PadAxis> view;
  // Runs from the last dimension to the first, so view[0] is the innermost. The decrement sits in
  // the condition because i is unsigned and could not go below zero to end the loop.
  for (size_t i = rank; i-- > 0;) {
    const bool unpadded = begin[i] == 0 && end[i] == 0;
    if (unpadded && x.dim(i) == 1) continue;
    // The previous entry is unpadded only if begin is 0 and its lengths agree; pads of 1 and -1
    // also leave the length unchanged. Shape [2, 3, 4, 5] with pads 1 and 1 on axis 1 becomes {20,
    // 20, 0}, {3, 5, 1}, {2, 2, 0}: 5 and 4 merge, while 2 stays apart behind the padded axis.
    if (unpadded && !view.empty() && view.back().begin == 0 && view.back().input == view.back().output) {
      view.back().input *= x.dim(i);
      view.back().output *= x.dim(i);
      continue;
    }
    view.push_back({x.dim(i), outShape[i], begin[i]});
  }
  // A scalar, or a tensor whose dimensions are all 1 and unpadded, drops every dimension. One axis
  // of length 1 still makes the job copy the single element.
  if (view.empty()) view.push_back({1, 1, 0});
  // The limit applies to the merged view, so a tensor of higher rank is accepted if enough of its
  // dimensions merge or drop out.
  if (view.size() > 8)
    throw UnsupportedError(what + ": " + std::to_string(view.size()) +
                           " dimensions remain after merging those without pads (at most 8 are computed)");

  JkPadRecord r{};
  r.input = x.raw();
  r.output = y.raw();
  r.mode = JobMode(mode);
  r.constantValue = word;
  r.rank = static_cast<int32_t>(view.size());
  // Strides count input elements, not bytes. View lengths 20, 3 and 2 give strides 1, 20 and 60.
  int64_t stride = 1;
  for (size_t d = 0; d < view.size(); ++d) {
    r.inputShape[d] = static_cast<int32_t>(view[d].input);
    r.outputShape[d] = static_cast<int32_t>(view[d].output);
    r.padsBegin[d] = static_cast<int32_t>(view[d].begin);
    r.inputStrides[d] = static_cast<int32_t>(stride);
    stride *= view[d].input;
  }
  // The job is scheduled with one item per output element.
  host.Run(JobId::PadJob, r, static_cast<int32_t>(y.size()));
  return y;
}

TopKResult TopK(Host& host, const Tensor& x, int64_t k, int64_t axis, bool largest, bool sorted) {
  const std::string what = "TopK";
  JobId job{};
  bool computed = false;
// Expands once for each entry of JK_TOPK_MEMBERS and picks the job whose tensor type matches the
// input. If none matches, computed stays false and the call is rejected before job is used.
#define JK_TOPK_CHOOSE(member, type, tensorType)                   \
  if (x.dtype() == DType::tensorType) {                            \
    job = JobId::member;                                           \
    computed = true;                                               \
  }
  JK_TOPK_MEMBERS(JK_TOPK_CHOOSE)
#undef JK_TOPK_CHOOSE
  if (!computed)
    throw UnsupportedError(what + ": input data type " + DTypeName(x.dtype()) + " (float32 and int32 are computed)");
  if (x.rank() == 0) throw ShapeError(what + ": the input must have at least one dimension");
  const size_t a = NormalizeAxis(what, axis, x.rank());
  const int64_t n = x.dim(a);
  // k is not clamped to the axis length: a larger k throws. k = 0 is valid and gives empty
  // results.
  if (k < 0 || k > n)
    throw ShapeError(what + ": k = " + std::to_string(k) + " outside 0 ... " + std::to_string(n) + " (the axis length)");
  CheckCount(what, "the input", x.size());

  Shape outShape = x.shape();
  outShape[a] = k;
  TopKResult result{Tensor(x.dtype(), outShape), Tensor(DType::I64, outShape)};
  if (result.values.size() == 0) return result;
  (void)sorted;  // the job always writes the results best first

  // Each item is one line along the axis. Shape [2, 5, 3] with axis 1 gives outer 2 and inner 3,
  // hence 6 items of length 5.
  int64_t outer = 1, inner = 1;
  for (size_t d = 0; d < a; ++d) outer *= x.dim(d);
  for (size_t d = a + 1; d < x.rank(); ++d) inner *= x.dim(d);
  // The job writes 32-bit positions while the result holds 64-bit indices, so they go through this
  // temporary and are widened after the run.
  Tensor positions(DType::I32, outShape);
  JkTopKRecord r{};
  r.input = x.raw();
  r.values = result.values.raw();
  r.indices = positions.data<int32_t>();
  r.axisLength = static_cast<int32_t>(n);
  r.innerLength = static_cast<int32_t>(inner);
  r.k = static_cast<int32_t>(k);
  r.direction = largest ? 1 : -1;
  host.Run(job, r, static_cast<int32_t>(outer * inner));
  const int32_t* p = positions.data<int32_t>();
  int64_t* q = result.indices.data<int64_t>();
  for (int64_t i = 0; i < positions.size(); ++i) q[i] = p[i];
  return result;
}

// The first stage compares the boxes of a batch item with each other, and the second selects boxes
// for each pair of batch item and class. Overlap does not depend on scores, so all classes of a
// batch item share one mask.
Tensor NonMaxSuppression(Host& host, const Tensor& boxes, const Tensor& scores, int64_t maxOutputBoxesPerClass,
                         float iouThreshold, std::optional<float> scoreThreshold, int64_t centerPointBox) {
  const std::string what = "NonMaxSuppression";
  if (boxes.dtype() != DType::F32 || scores.dtype() != DType::F32)
    throw UnsupportedError(what + ": boxes and scores of types " + DTypeName(boxes.dtype()) + " and " +
                           DTypeName(scores.dtype()) + " (float32 is computed)");
  if (boxes.rank() != 3 || boxes.dim(2) != 4)
    throw ShapeError(what + ": boxes of shape " + ShapeString(boxes.shape()) + " must be [batches, boxes, 4]");
  if (scores.rank() != 3 || scores.dim(0) != boxes.dim(0) || scores.dim(2) != boxes.dim(1))
    throw ShapeError(what + ": scores of shape " + ShapeString(scores.shape()) + " must be [" +
                     std::to_string(boxes.dim(0)) + ", classes, " + std::to_string(boxes.dim(1)) + "]");
  if (centerPointBox != 0 && centerPointBox != 1)
    throw ShapeError(what + ": center_point_box must be 0 or 1, not " + std::to_string(centerPointBox));
  const int64_t batches = boxes.dim(0), n = boxes.dim(1), classes = scores.dim(1);
  // Capping at n means a row of n entries can hold any selection and the limit fits 32 bits. A
  // limit of zero or less, including the case without boxes, returns an empty [0, 3] tensor.
  const int64_t limit = maxOutputBoxesPerClass < n ? maxOutputBoxesPerClass : n;
  if (limit <= 0 || batches == 0 || classes == 0) return Tensor(DType::I64, {0, 3});
  CheckCount(what, "boxes", boxes.size());
  CheckCount(what, "scores", scores.size());
  // The overlap mask holds boxes^2 bytes per batch item (formed without
  // overflow: n < 2^31 here).
  if (n >= kLimit || n * n >= kLimit || batches * n * n >= kLimit)
    throw ShapeError(what + ": the overlap mask of " + std::to_string(batches) + " x " + std::to_string(n) + "^2 bytes " +
                     "reaches 2^31");

  Tensor mask(DType::U8, {batches, n, n});
  JkNonMaxSuppressionIoURecord iou{};
  iou.boxes = boxes.data<float>();
  iou.overlapMask = mask.data<uint8_t>();
  iou.boxCount = static_cast<int32_t>(n);
  iou.iouThreshold = iouThreshold;
  iou.centerPointBox = static_cast<int32_t>(centerPointBox);
  // One item per mask byte. This run has to come before the select job, which reads the finished
  // mask.
  host.Run(JobId::NonMaxSuppressionIoUJob, iou, static_cast<int32_t>(mask.size()));

  // Row g stands for batch g / classes and class g % classes, the order in which scores are laid
  // out. With 3 classes, row 5 is batch 1, class 2.
  const int64_t rows = batches * classes;
  // Working space handed to the job; only selected is read back below.
  Tensor order(DType::I32, {rows, n});
  Tensor selected(DType::I32, {rows, n});
  JkNonMaxSuppressionSelectRecord select{};
  select.overlapMask = mask.data<uint8_t>();
  select.scores = scores.data<float>();
  select.order = order.data<int32_t>();
  select.selected = selected.data<int32_t>();
  select.classCount = static_cast<int32_t>(classes);
  select.boxCount = static_cast<int32_t>(n);
  select.maxOutputPerClass = static_cast<int32_t>(limit);
  // Without a threshold, negative infinity is used, so no finite score lies below it.
  select.scoreThreshold = scoreThreshold ? *scoreThreshold : -std::numeric_limits<float>::infinity();
  host.Run(JobId::NonMaxSuppressionSelectJob, select, static_cast<int32_t>(rows));

  // Each row holds its kept boxes, then -1 unless it is full.
  std::vector<int64_t> triples;
  const int32_t* s = selected.data<int32_t>();
  for (int64_t g = 0; g < rows; ++g) {
    // The limit is tested first because a full row has no -1 to stop at. When limit equals n, the
    // next entry would already belong to the following row, or lie past the end after the last
    // one.
    for (int64_t q = 0; q < limit && s[g * n + q] >= 0; ++q) {
      triples.push_back(g / classes);
      triples.push_back(g % classes);
      triples.push_back(s[g * n + q]);
    }
  }
  return Tensor::I64({static_cast<int64_t>(triples.size() / 3), 3}, triples);
}

}  // namespace jkhost
