// ONNX reductions, ArgMax, ArgMin, Hardmax and CumSum onto the host's
// reduction operators.
//
// Reductions by opset: keepdims throughout; axes is an attribute until the
// opset where it becomes the optional second input (13 for ReduceSum, 18 for
// the others), which also brings noop_with_empty_axes. Negative axes count
// from the end from opset 11 on.
// ArgMax / ArgMin: axis and keepdims throughout, select_last_index from 12.
// Hardmax: before 13 the input is coerced to 2-D at axis (default 1) and the
// hard maximum is taken over each row; from 13 on along the one axis
// (default -1). CumSum (from 11): axis is a 0-D (or one-element) int32 or
// int64 input; exclusive and reverse are attributes.
#include "jkhost/errors.h"
#include "jkhost/ops/reduce.h"
#include "jkhost/model/op_table.h"

namespace jkhost::model {
namespace {

using jkhost::DType;
using jkhost::ReduceOp;
using jkhost::Tensor;

void CheckAxesSign(const NodeContext& node, const std::vector<int64_t>& axes) {
  if (node.opset() >= 11) return;
  for (int64_t axis : axes)
    if (axis < 0) throw MalformedError(node.Prefix() + "negative axis " + std::to_string(axis) + " before opset 11");
}

template <ReduceOp kOp, int kAxesInputSince>
std::vector<Tensor> ReduceNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32});
  jkhost::ReduceAttributes a;
  a.keepdims = node.Int("keepdims", 1) != 0;
  if (node.opset() >= kAxesInputSince) {
    a.noopWithEmptyAxes = node.Int("noop_with_empty_axes", 0) != 0;
    if (const Tensor* axes = node.OptionalInput(1)) {
      if (axes->dtype() != DType::I64)
        throw MalformedError(node.Prefix() + "axes must be int64, not " + jkhost::DTypeName(axes->dtype()));
      if (axes->rank() != 1)
        throw MalformedError(node.Prefix() + "axes must be 1-D, not of shape " + jkhost::ShapeString(axes->shape()));
      a.axes = axes->values<int64_t>();
    }
  } else {
    if (node.HasInput(1)) throw MalformedError(node.Prefix() + "axes is an attribute in this opset, not an input");
    a.axes = node.Ints("axes");
  }
  CheckAxesSign(node, a.axes);
  return {jkhost::Reduce(node.host(), kOp, node.Input(0), a)};
}

template <bool kMax>
std::vector<Tensor> ArgNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32});
  int64_t axis = node.Int("axis", 0);
  CheckAxesSign(node, {axis});
  bool keepdims = node.Int("keepdims", 1) != 0;
  bool last = node.Int("select_last_index", 0) != 0;
  const Tensor& x = node.Input(0);
  return {kMax ? jkhost::ArgMax(node.host(), x, axis, keepdims, last)
               : jkhost::ArgMin(node.host(), x, axis, keepdims, last)};
}

std::vector<Tensor> HardmaxNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  const Tensor& x = node.Input(0);
  if (node.opset() >= 13) return {jkhost::Hardmax(node.host(), x, node.Int("axis", -1))};
  // Coerced to 2-D: [prod(dims[:axis]), prod(dims[axis:])], one row per
  // leading index.
  const int64_t rank = static_cast<int64_t>(x.rank());
  int64_t axis = node.Int("axis", 1);
  CheckAxesSign(node, {axis});
  if (axis < 0) axis += rank;
  if (axis < 0 || axis > rank)
    throw MalformedError(node.Prefix() + "axis " + std::to_string(node.Int("axis", 1)) + " out of range for rank " +
                             std::to_string(rank));
  int64_t rows = 1;
  for (int64_t i = 0; i < axis; ++i) rows *= x.dim(i);
  int64_t columns = rows == 0 ? 0 : x.size() / rows;
  Tensor y = jkhost::Hardmax(node.host(), x.Reshaped({rows, columns}), 1);
  return {y.Reshaped(x.shape())};
}

std::vector<Tensor> CumSumNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32, DType::I32});
  const Tensor& axisTensor = node.Input(1);
  if (axisTensor.size() != 1 || axisTensor.rank() > 1)
    throw MalformedError(node.Prefix() + "axis must be a 0-D tensor, not of shape " +
                             jkhost::ShapeString(axisTensor.shape()));
  int64_t axis;
  if (axisTensor.dtype() == DType::I64)
    axis = axisTensor.data<int64_t>()[0];
  else if (axisTensor.dtype() == DType::I32)
    axis = axisTensor.data<int32_t>()[0];
  else
    throw MalformedError(node.Prefix() + "axis must be int32 or int64, not " + jkhost::DTypeName(axisTensor.dtype()));
  bool exclusive = node.Int("exclusive", 0) != 0;
  bool reverse = node.Int("reverse", 0) != 0;
  return {jkhost::CumSum(node.host(), node.Input(0), axis, exclusive, reverse)};
}

// The attributes of a reduction whose axes become an input at `axesInputSince`.
std::vector<AttributeRule> ReduceAttributeRules(int axesInputSince) {
  return {{"keepdims"}, {"axes", 1, axesInputSince}, {"noop_with_empty_axes", axesInputSince}};
}

const OpEntry kReduceOps[] = {
    {"ReduceSum", ReduceNode<ReduceOp::Sum, 13>, ReduceAttributeRules(13)},
    {"ReduceMean", ReduceNode<ReduceOp::Mean, 18>, ReduceAttributeRules(18)},
    {"ReduceMax", ReduceNode<ReduceOp::Max, 18>, ReduceAttributeRules(18)},
    {"ReduceMin", ReduceNode<ReduceOp::Min, 18>, ReduceAttributeRules(18)},
    {"ReduceProd", ReduceNode<ReduceOp::Prod, 18>, ReduceAttributeRules(18)},
    {"ReduceL1", ReduceNode<ReduceOp::L1, 18>, ReduceAttributeRules(18)},
    {"ReduceL2", ReduceNode<ReduceOp::L2, 18>, ReduceAttributeRules(18)},
    {"ReduceSumSquare", ReduceNode<ReduceOp::SumSquare, 18>, ReduceAttributeRules(18)},
    {"ReduceLogSum", ReduceNode<ReduceOp::LogSum, 18>, ReduceAttributeRules(18)},
    {"ReduceLogSumExp", ReduceNode<ReduceOp::LogSumExp, 18>, ReduceAttributeRules(18)},
    {"ArgMax", ArgNode<true>, {{"axis"}, {"keepdims"}, {"select_last_index", 12}}},
    {"ArgMin", ArgNode<false>, {{"axis"}, {"keepdims"}, {"select_last_index", 12}}},
    {"Hardmax", HardmaxNode, {{"axis"}}},
    {"CumSum", CumSumNode, {{"exclusive"}, {"reverse"}}, 11},
};
JK_MODEL_OPS(kReduceOps);

}  // namespace
}  // namespace jkhost::model
