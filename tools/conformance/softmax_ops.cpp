// ONNX Softmax and LogSoftmax onto the host's softmax operators.
//
// Before opset 13 the input is coerced to 2-D at axis (default 1) and every
// row of the matrix is normalised; from 13 on the one axis is normalised
// (default -1).
#include "jkhost/errors.h"
#include "jkhost/ops/softmax.h"
#include "op_table.h"

namespace jktool::conformance {
namespace {

using jkhost::DType;
using jkhost::SoftmaxAxes;
using jkhost::Tensor;

template <bool kLog>
std::vector<Tensor> SoftmaxNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  const bool single = node.opset() >= 13;
  const int64_t axis = node.Int("axis", single ? -1 : 1);
  const SoftmaxAxes axes = single ? SoftmaxAxes::Single : SoftmaxAxes::Flatten;
  const Tensor& x = node.Input(0);
  return {kLog ? jkhost::LogSoftmax(node.host(), x, axis, axes) : jkhost::Softmax(node.host(), x, axis, axes)};
}

const OpEntry kSoftmaxOps[] = {
    {"Softmax", SoftmaxNode<false>, {{"axis"}}},
    {"LogSoftmax", SoftmaxNode<true>, {{"axis"}}},
};
JK_CONFORMANCE_OPS(kSoftmaxOps);

}  // namespace
}  // namespace jktool::conformance
