// ONNX Resize, Upsample and RoiAlign onto the host's resampling operators.
//
// Resize: opset 10 has inputs (X, scales) and the attribute mode only, with
// the asymmetric transform and nearest by floor; opset 11 adds the inputs roi
// and sizes and the attributes coordinate_transformation_mode, cubic_coeff_a,
// exclude_outside, extrapolation_value and nearest_mode; opset 13 makes roi
// and scales optional; opset 18 adds antialias, axes and
// keep_aspect_ratio_policy, read here only at their defaults. An empty scales
// or sizes tensor counts as absent.
// Upsample: opset 7 takes scales as an attribute (not read here), opset 9 as
// an input; deprecated from opset 10.
// RoiAlign: opset 10 (no half-pixel shift), opset 16 adds
// coordinate_transformation_mode with default half_pixel.
#include "jkhost/errors.h"
#include "jkhost/ops/resize.h"
#include "op_table.h"

namespace jktool::conformance {
namespace {

using jkhost::DType;
using jkhost::Tensor;

// A non-empty optional input of the given type, or null.
const Tensor* Present(const NodeContext& node, size_t index, DType dtype, const char* name) {
  const Tensor* t = node.OptionalInput(index);
  if (!t || t->size() == 0) return nullptr;
  if (t->dtype() != dtype)
    throw MalformedError(node.Prefix() + name + " must be " + jkhost::DTypeName(dtype) + ", not " +
                         jkhost::DTypeName(t->dtype()));
  return t;
}

std::vector<Tensor> ResizeNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32});
  jkhost::ResizeAttributes a;
  a.mode = node.String("mode", "nearest");
  const size_t scalesInput = node.opset() < 11 ? 1 : 2;
  if (node.opset() < 11) {
    a.coordinateTransformationMode = "asymmetric";
    a.nearestMode = "floor";
  } else {
    a.coordinateTransformationMode = node.String("coordinate_transformation_mode", "half_pixel");
    a.nearestMode = node.String("nearest_mode", "round_prefer_floor");
  }
  if (node.opset() >= 18) {
    if (node.Int("antialias", 0) != 0) throw jkhost::UnsupportedError(node.Prefix() + "antialias is not computed");
    if (!node.Ints("axes").empty()) throw jkhost::UnsupportedError(node.Prefix() + "the axes attribute is not read");
    if (node.String("keep_aspect_ratio_policy", "stretch") != "stretch")
      throw jkhost::UnsupportedError(node.Prefix() + "keep_aspect_ratio_policy other than stretch");
  }
  if (const Tensor* scales = Present(node, scalesInput, DType::F32, "scales")) a.scales = scales->values<float>();
  if (node.opset() >= 11)
    if (const Tensor* sizes = Present(node, 3, DType::I64, "sizes")) a.sizes = sizes->values<int64_t>();
  return {jkhost::Resize(node.host(), node.Input(0), a)};
}

std::vector<Tensor> UpsampleNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32});
  if (node.opset() < 9) throw jkhost::UnsupportedError(node.Prefix() + "the scales attribute is not read");
  const Tensor* scales = Present(node, 1, DType::F32, "scales");
  if (!scales) throw MalformedError(node.Prefix() + "scales is required");
  return {jkhost::Upsample(node.host(), node.Input(0), scales->values<float>(), node.String("mode", "nearest"))};
}

std::vector<Tensor> RoiAlignNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32});
  node.RequireType(2, {DType::I64});
  jkhost::RoiAlignAttributes a;
  a.mode = node.String("mode", "avg");
  a.outputHeight = node.Int("output_height", 1);
  a.outputWidth = node.Int("output_width", 1);
  a.samplingRatio = node.Int("sampling_ratio", 0);
  a.spatialScale = node.Float("spatial_scale", 1.0f);
  a.coordinateTransformationMode =
      node.opset() < 16 ? "output_half_pixel" : node.String("coordinate_transformation_mode", "half_pixel");
  return {jkhost::RoiAlign(node.host(), node.Input(0), node.Input(1), node.Input(2), a)};
}

const OpEntry kResizeOps[] = {
    {"Resize",
     ResizeNode,
     {{"mode", 10},
      {"coordinate_transformation_mode", 11},
      {"cubic_coeff_a", 11},
      {"exclude_outside", 11},
      {"extrapolation_value", 11},
      {"nearest_mode", 11},
      {"antialias", 18},
      {"axes", 18},
      {"keep_aspect_ratio_policy", 18}},
     10},
    {"Upsample", UpsampleNode, {{"mode", 7, 10}, {"scales", 7, 9}}, 7},
    {"RoiAlign",
     RoiAlignNode,
     {{"mode", 10},
      {"output_height", 10},
      {"output_width", 10},
      {"sampling_ratio", 10},
      {"spatial_scale", 10},
      {"coordinate_transformation_mode", 16}},
     10},
};
JK_CONFORMANCE_OPS(kResizeOps);

}  // namespace
}  // namespace jktool::conformance
