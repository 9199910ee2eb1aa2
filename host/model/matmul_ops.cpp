// ONNX MatMul and Gemm onto the host's matrix operators.
//
// Gemm by opset: alpha, beta, transA and transB throughout; before 7 the
// broadcast attribute says whether C may be broadcast (0: C must have the
// output's shape [M, N]); from 7 on C is always broadcast unidirectionally;
// C is required before 11 and optional from 11.
//
// A right operand B (and Gemm's C) that is the same on every run of a plan
// is laid out once for the job when the plan is made (the prepared
// operators), for the rows of A the plan runs; the planning run lays it out
// too, so that its output goes where the plan's runs put it.
#include "jkhost/errors.h"
#include "jkhost/ops/matmul.h"
#include "jkhost/model/op_table.h"

namespace jkhost::model {
namespace {

using jkhost::DType;
using jkhost::Shape;
using jkhost::Tensor;

// A node's product with B prepared, and the output shape of the plan's A.
template <typename Prepared>
struct ProductPlan {
  Prepared product;
  Shape outShape;
};
using MatMulPlan = ProductPlan<jkhost::PreparedMatMul>;
using GemmPlan = ProductPlan<jkhost::PreparedGemm>;

template <typename P>
std::vector<Tensor> RunPlan(const NodeContext& node, const P& plan) {
  Tensor y = node.NewOutput(0, DType::F32, plan.outShape);
  plan.product.RunInto(node.host(), node.Input(0), y);
  return {y};
}

// MatMul's B prepared when it is constant float32 of one or two dimensions
// and A of shape `a` has the inner dimension; null otherwise.
std::shared_ptr<MatMulPlan> MakeMatMulPlan(const NodeContext& node, const Shape& a) {
  if (!node.InputIsConstant(1)) return nullptr;
  const Tensor& b = node.Input(1);
  if (b.dtype() != DType::F32 || b.rank() < 1 || b.rank() > 2 || a.empty() || a.back() != b.dim(0)) return nullptr;
  Shape out(a.begin(), a.end() - 1);
  if (b.rank() == 2) out.push_back(b.dim(1));
  const int64_t rows = ElementCount(Shape(a.begin(), a.end() - 1));
  auto plan = std::make_shared<MatMulPlan>();
  plan->product = jkhost::PrepareMatMul(node.host(), b, rows);
  plan->outShape = std::move(out);
  return plan;
}

std::shared_ptr<void> PrepareMatMulNode(const NodeContext& node, const std::vector<const Shape*>& shapes) {
  return shapes.size() == 2 && shapes[0] ? MakeMatMulPlan(node, *shapes[0]) : nullptr;
}

std::vector<Tensor> MatMulNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  if (const MatMulPlan* plan = node.Prepared<MatMulPlan>()) return RunPlan(node, *plan);
  node.RequireType(1, {DType::F32});
  if (std::shared_ptr<MatMulPlan> plan = MakeMatMulPlan(node, node.Input(0).shape())) return RunPlan(node, *plan);
  return {jkhost::MatMul(node.host(), node.Input(0), node.Input(1))};
}

jkhost::GemmAttributes ReadGemmAttributes(const NodeContext& node) {
  jkhost::GemmAttributes a;
  a.alpha = node.Float("alpha", 1.0f);
  a.beta = node.Float("beta", 1.0f);
  a.transA = node.Int("transA", 0) != 0;
  a.transB = node.Int("transB", 0) != 0;
  return a;
}

// Gemm's B and C prepared when both are constant float32 (C may be absent)
// and B is 2-D with the inner dimension of A of shape `a`; null otherwise.
// The opset checks on C are the handler's, made on the planning run.
std::shared_ptr<GemmPlan> MakeGemmPlan(const NodeContext& node, const Shape& a, bool hasC) {
  if (!node.InputIsConstant(1) || (hasC && !node.InputIsConstant(2))) return nullptr;
  const Tensor& b = node.Input(1);
  const Tensor* c = hasC ? &node.Input(2) : nullptr;
  if (b.dtype() != DType::F32 || (c && c->dtype() != DType::F32) || b.rank() != 2 || a.size() != 2) return nullptr;
  const jkhost::GemmAttributes attributes = ReadGemmAttributes(node);
  const int64_t m = attributes.transA ? a[1] : a[0], k = attributes.transA ? a[0] : a[1];
  const int64_t n = attributes.transB ? b.dim(0) : b.dim(1);
  if (k != (attributes.transB ? b.dim(1) : b.dim(0))) return nullptr;
  auto plan = std::make_shared<GemmPlan>();
  plan->product = jkhost::PrepareGemm(node.host(), b, c, attributes, m);
  plan->outShape = {m, n};
  return plan;
}

std::shared_ptr<void> PrepareGemmNode(const NodeContext& node, const std::vector<const Shape*>& shapes) {
  if (shapes.size() < 2 || !shapes[0]) return nullptr;
  const bool hasC = shapes.size() > 2 && shapes[2];
  if (!hasC && node.opset() < 11) return nullptr;
  return MakeGemmPlan(node, *shapes[0], hasC);
}

std::vector<Tensor> GemmNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  if (const GemmPlan* plan = node.Prepared<GemmPlan>()) return RunPlan(node, *plan);
  node.RequireType(1, {DType::F32});
  const jkhost::GemmAttributes a = ReadGemmAttributes(node);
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
  if (std::shared_ptr<GemmPlan> plan = MakeGemmPlan(node, x.shape(), c != nullptr)) return RunPlan(node, *plan);
  return {jkhost::Gemm(node.host(), x, y, c, a)};
}

const OpEntry kMatMulOps[] = {
    {"MatMul", MatMulNode, {}, 1, OpTraits::None, PrepareMatMulNode},
    {"Gemm", GemmNode, {{"alpha"}, {"beta"}, {"transA"}, {"transB"}, {"broadcast", 1, 7}}, 1, OpTraits::None,
     PrepareGemmNode},
};
JK_MODEL_OPS(kMatMulOps);

}  // namespace
}  // namespace jkhost::model
