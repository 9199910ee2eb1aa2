// ONNX Pad, TopK and NonMaxSuppression onto the host's selection operators.
//
// Pad by opset: the pads are the attribute "paddings" at 1, the attribute
// "pads" (with the float attribute "value") from 2 to 10, and the int64
// input 1 (with the optional scalar input 2, constant_value) from 11 on;
// the optional input 3, axes, comes at 18; mode "wrap" at 19.
// TopK by opset: k is an attribute until 10, where it becomes the int64
// input 1 of one element; largest and sorted come at 11.
// NonMaxSuppression (from 10): boxes, scores and the optional one-element
// inputs max_output_boxes_per_class (int64), iou_threshold and
// score_threshold (float); the attribute center_point_box.
#include "jkhost/errors.h"
#include "jkhost/ops/selection.h"
#include "op_table.h"

namespace jktool::conformance {
namespace {

using jkhost::DType;
using jkhost::Tensor;

// The values of a 1-D (or, where `scalarAllowed`, 0-D) int64 input.
std::vector<int64_t> Int64List(const NodeContext& node, size_t index, const char* name, bool scalarAllowed) {
  const Tensor& t = node.Input(index);
  if (t.dtype() != DType::I64)
    throw MalformedError(node.Prefix() + name + " must be int64, not " + jkhost::DTypeName(t.dtype()));
  if (t.rank() > 1 || (t.rank() == 0 && !scalarAllowed))
    throw MalformedError(node.Prefix() + name + " must be 1-D, not of shape " + jkhost::ShapeString(t.shape()));
  return t.values<int64_t>();
}

// A one-element input of the given type, 0-D or 1-D.
const Tensor& OneElement(const NodeContext& node, size_t index, const char* name, DType dtype) {
  const Tensor& t = node.Input(index);
  if (t.dtype() != dtype)
    throw MalformedError(node.Prefix() + name + " must be " + jkhost::DTypeName(dtype) + ", not " +
                         jkhost::DTypeName(t.dtype()));
  if (t.size() != 1 || t.rank() > 1)
    throw MalformedError(node.Prefix() + name + " must hold one element, not " + jkhost::ShapeString(t.shape()));
  return t;
}

jkhost::PadMode ReadPadMode(const NodeContext& node) {
  const std::string mode = node.String("mode", "constant");
  if (mode == "constant") return jkhost::PadMode::Constant;
  if (mode == "reflect") return jkhost::PadMode::Reflect;
  if (mode == "edge") return jkhost::PadMode::Edge;
  if (mode == "wrap" && node.opset() >= 19) return jkhost::PadMode::Wrap;
  throw MalformedError(node.Prefix() + "unknown mode '" + mode + "'");
}

std::vector<Tensor> PadNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32});
  const Tensor& x = node.Input(0);
  const jkhost::PadMode mode = ReadPadMode(node);
  if (node.opset() < 11) {
    if (node.inputCount() > 1) throw MalformedError(node.Prefix() + "pads are an attribute in this opset");
    const std::vector<int64_t> pads = node.Ints(node.opset() < 2 ? "paddings" : "pads");
    if (x.dtype() != DType::F32)
      throw jkhost::UnsupportedError(node.Prefix() + "the value attribute is a float: only float32 data is padded");
    const Tensor value = Tensor::F32({}, {node.Float("value", 0.0f)});
    return {jkhost::Pad(node.host(), x, pads, mode, &value)};
  }
  const std::vector<int64_t> pads = Int64List(node, 1, "pads", false);
  const Tensor* value = nullptr;
  if (node.HasInput(2)) {
    value = &node.Input(2);
    if (value->dtype() != x.dtype())
      throw MalformedError(node.Prefix() + "constant_value of type " + jkhost::DTypeName(value->dtype()) +
                           " for data of type " + jkhost::DTypeName(x.dtype()));
    if (value->size() != 1) throw MalformedError(node.Prefix() + "constant_value must hold one element");
  }
  std::vector<int64_t> axes;
  if (node.HasInput(3)) {
    if (node.opset() < 18) throw MalformedError(node.Prefix() + "the axes input comes at opset 18");
    axes = Int64List(node, 3, "axes", false);
  }
  return {jkhost::Pad(node.host(), x, pads, mode, value, axes)};
}

std::vector<Tensor> TopKNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32});
  int64_t k;
  if (node.opset() < 10) {
    if (!node.Has("k")) throw MalformedError(node.Prefix() + "k is required");
    k = node.Int("k", 0);
  } else {
    const std::vector<int64_t> ks = Int64List(node, 1, "k", true);
    if (ks.size() != 1) throw MalformedError(node.Prefix() + "k must hold one element");
    k = ks[0];
  }
  const bool largest = node.Int("largest", 1) != 0;
  const bool sorted = node.Int("sorted", 1) != 0;
  jkhost::TopKResult r = jkhost::TopK(node.host(), node.Input(0), k, node.Int("axis", -1), largest, sorted);
  return {r.values, r.indices};
}

std::vector<Tensor> NonMaxSuppressionNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32});
  int64_t maxOutput = 0;
  if (node.HasInput(2)) maxOutput = OneElement(node, 2, "max_output_boxes_per_class", DType::I64).data<int64_t>()[0];
  float iouThreshold = 0.0f;
  if (node.HasInput(3)) iouThreshold = OneElement(node, 3, "iou_threshold", DType::F32).data<float>()[0];
  std::optional<float> scoreThreshold;
  if (node.HasInput(4)) scoreThreshold = OneElement(node, 4, "score_threshold", DType::F32).data<float>()[0];
  return {jkhost::NonMaxSuppression(node.host(), node.Input(0), node.Input(1), maxOutput, iouThreshold,
                                    scoreThreshold, node.Int("center_point_box", 0))};
}

const OpEntry kSelectionOps[] = {
    {"Pad", PadNode, {{"mode"}, {"paddings", 1, 2}, {"pads", 2, 11}, {"value", 1, 11}}},
    {"TopK", TopKNode, {{"axis"}, {"k", 1, 10}, {"largest", 11}, {"sorted", 11}}},
    {"NonMaxSuppression", NonMaxSuppressionNode, {{"center_point_box"}}, 10},
};
JK_CONFORMANCE_OPS(kSelectionOps);

}  // namespace
}  // namespace jktool::conformance
