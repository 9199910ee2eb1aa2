// ONNX Conv onto the host's convolution operator. The attributes (auto_pad,
// dilations, group, kernel_shape, pads, strides) are the same in every opset;
// the bias input is optional throughout.
#include "jkhost/errors.h"
#include "jkhost/ops/conv.h"
#include "op_table.h"

namespace jktool::conformance {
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
  return {jkhost::Conv(node.host(), node.Input(0), node.Input(1), node.OptionalInput(2), a)};
}

const OpEntry kConvOps[] = {
    {"Conv", ConvNode, {{"auto_pad"}, {"dilations"}, {"group"}, {"kernel_shape"}, {"pads"}, {"strides"}}},
};
JK_CONFORMANCE_OPS(kConvOps);

}  // namespace
}  // namespace jktool::conformance
