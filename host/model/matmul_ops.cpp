// ONNX MatMul and Gemm onto the host's matrix operators.
//
// Gemm by opset: alpha, beta, transA and transB throughout; before 7 the
// broadcast attribute says whether C may be broadcast (0: C must have the
// output's shape [M, N]); from 7 on C is always broadcast unidirectionally;
// C is required before 11 and optional from 11.
#include "jkhost/errors.h"
#include "jkhost/ops/matmul.h"
#include "jkhost/model/op_table.h"

namespace jkhost::model {
namespace {

using jkhost::DType;
using jkhost::Tensor;

std::vector<Tensor> MatMulNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32});
  return {jkhost::MatMul(node.host(), node.Input(0), node.Input(1))};
}

std::vector<Tensor> GemmNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32});
  jkhost::GemmAttributes a;
  a.alpha = node.Float("alpha", 1.0f);
  a.beta = node.Float("beta", 1.0f);
  a.transA = node.Int("transA", 0) != 0;
  a.transB = node.Int("transB", 0) != 0;
  const Tensor* c = node.OptionalInput(2);
  if (!c && node.opset() < 11) throw MalformedError(node.Prefix() + "input C is required before opset 11");
  if (c) node.RequireType(2, {DType::F32});
  const Tensor& x = node.Input(0);
  const Tensor& y = node.Input(1);
  if (c && node.opset() < 7 && node.Int("broadcast", 0) == 0 && x.rank() == 2 && y.rank() == 2) {
    jkhost::Shape out = {a.transA ? x.dim(1) : x.dim(0), a.transB ? y.dim(0) : y.dim(1)};
    if (c->shape() != out)
      throw MalformedError(node.Prefix() + "C of shape " + jkhost::ShapeString(c->shape()) +
                               " without broadcast must have the output shape " + jkhost::ShapeString(out));
  }
  return {jkhost::Gemm(node.host(), x, y, c, a)};
}

const OpEntry kMatMulOps[] = {
    {"MatMul", MatMulNode, {}},
    {"Gemm", GemmNode, {{"alpha"}, {"beta"}, {"transA"}, {"transB"}, {"broadcast", 1, 7}}},
};
JK_MODEL_OPS(kMatMulOps);

}  // namespace
}  // namespace jkhost::model
