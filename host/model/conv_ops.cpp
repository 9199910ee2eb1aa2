// ONNX Conv onto the host's convolution operator. The attributes (auto_pad,
// dilations, group, kernel_shape, pads, strides) are the same in every opset;
// the bias input is optional throughout.
#include "jkhost/errors.h"
#include "jkhost/ops/conv.h"
#include "jkhost/model/op_table.h"

namespace jkhost::model {
namespace {

using jkhost::DType;
using jkhost::Tensor;

std::vector<Tensor> ConvNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32});
  if (node.HasInput(2)) node.RequireType(2, {DType::F32});
  jkhost::ConvAttributes a;
  a.kernelShape = node.Ints("kernel_shape");
  a.strides = node.Ints("strides");
  a.pads = node.Ints("pads");
  a.dilations = node.Ints("dilations");
  a.autoPad = node.String("auto_pad", "NOTSET");
  a.group = node.Int("group", 1);
  a.lowerClamp = node.fusedLowerClamp();
  const Tensor& x = node.Input(0);
  const Tensor& w = node.Input(1);
  // The output goes into the runner's buffer when the shape is known up
  // front; anything the window rules refuse is left to Conv to report.
  if (x.rank() >= 3 && w.rank() == x.rank() && w.dim(0) >= 0) {
    jkhost::WindowAttributes window = a;
    if (window.kernelShape.empty()) window.kernelShape.assign(w.shape().begin() + 2, w.shape().end());
    std::optional<jkhost::WindowGeometry> g;
    try {
      g = jkhost::ComputeWindow("Conv", {x.shape().begin() + 2, x.shape().end()}, window);
    } catch (const jkhost::ShapeError&) {
    }
    if (g) {
      jkhost::Shape shape = {x.dim(0), w.dim(0)};
      shape.insert(shape.end(), g->output.begin(), g->output.end());
      Tensor y = node.NewOutput(0, DType::F32, shape);
      jkhost::ConvInto(node.host(), x, w, node.OptionalInput(2), a, y);
      return {y};
    }
  }
  return {jkhost::Conv(node.host(), x, w, node.OptionalInput(2), a)};
}

const OpEntry kConvOps[] = {
    {"Conv", ConvNode, {{"auto_pad"}, {"dilations"}, {"group"}, {"kernel_shape"}, {"pads"}, {"strides"}}, 1, OpTraits::LowerClampable},
};
JK_MODEL_OPS(kConvOps);

}  // namespace
}  // namespace jkhost::model
