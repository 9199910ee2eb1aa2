// ONNX Conv onto the host's convolution operator. The attributes (auto_pad,
// dilations, group, kernel_shape, pads, strides) are the same in every opset;
// the bias input is optional throughout. Weights and bias that are the same
// on every run of a plan (initializers, folded values) are prepared once when
// the plan is made, with the fused clamp of the plan's step.
#include "jkhost/errors.h"
#include "jkhost/ops/conv.h"
#include "jkhost/model/op_table.h"

namespace jkhost::model {
namespace {

using jkhost::DType;
using jkhost::Shape;
using jkhost::Tensor;

jkhost::ConvAttributes ReadConvAttributes(const NodeContext& node) {
  jkhost::ConvAttributes a;
  a.kernelShape = node.Ints("kernel_shape");
  a.strides = node.Ints("strides");
  a.pads = node.Ints("pads");
  a.dilations = node.Ints("dilations");
  a.autoPad = node.String("auto_pad", "NOTSET");
  a.group = node.Int("group", 1);
  a.lowerClamp = node.fusedLowerClamp();
  return a;
}

// The output shape when the window rules accept the shapes; anything they
// refuse is left to the operator to report.
std::optional<Shape> OutputShape(const Shape& x, const Shape& w, const jkhost::ConvAttributes& a) {
  if (x.size() < 3 || w.size() != x.size() || w[0] < 0) return std::nullopt;
  jkhost::WindowAttributes window = a;
  if (window.kernelShape.empty()) window.kernelShape.assign(w.begin() + 2, w.end());
  std::optional<jkhost::WindowGeometry> g;
  try {
    g = jkhost::ComputeWindow("Conv", {x.begin() + 2, x.end()}, window);
  } catch (const jkhost::ShapeError&) {
    return std::nullopt;
  }
  Shape shape = {x[0], w[0]};
  shape.insert(shape.end(), g->output.begin(), g->output.end());
  return shape;
}

// A node's convolution with its weights and bias prepared, and the output
// shape of the plan's input.
struct ConvPlan {
  jkhost::PreparedConv conv;
  Shape outShape;
};

std::shared_ptr<void> PrepareConvNode(const NodeContext& node, const std::vector<const Shape*>& shapes) {
  const bool hasBias = shapes.size() > 2 && shapes[2];
  if (!node.InputIsConstant(1) || (hasBias && !node.InputIsConstant(2)) || !shapes[0]) return nullptr;
  if (node.Input(1).dtype() != DType::F32 || (hasBias && node.Input(2).dtype() != DType::F32)) return nullptr;
  const jkhost::ConvAttributes a = ReadConvAttributes(node);
  std::optional<Shape> out = OutputShape(*shapes[0], node.Input(1).shape(), a);
  if (!out) return nullptr;
  auto plan = std::make_shared<ConvPlan>();
  plan->conv = jkhost::PrepareConv(node.host(), node.Input(1), node.OptionalInput(2), a);
  plan->outShape = std::move(*out);
  return plan;
}

// The epilogue the runner fused into the node (an Add's residual, a Clip's
// bounds), for the operator.
jkhost::ConvEpilogue EpilogueOf(const NodeContext& node) {
  const NodeContext::FusedEpilogue& f = node.fusedEpilogue();
  jkhost::ConvEpilogue e;
  if (f.residualInput >= 0) {
    node.RequireType(static_cast<size_t>(f.residualInput), {DType::F32});
    e.residual = &node.Input(static_cast<size_t>(f.residualInput));
  }
  e.lo = f.lo;
  e.hi = f.hi;
  return e;
}

std::vector<Tensor> ConvNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  const bool fused = node.fusedEpilogue().active();
  if (const ConvPlan* plan = node.Prepared<ConvPlan>()) {
    Tensor y = node.NewOutput(0, DType::F32, plan->outShape);
    if (fused)
      plan->conv.RunInto(node.host(), node.Input(0), y, EpilogueOf(node));
    else
      plan->conv.RunInto(node.host(), node.Input(0), y);
    return {y};
  }
  node.RequireType(1, {DType::F32});
  if (node.HasInput(2)) node.RequireType(2, {DType::F32});
  const jkhost::ConvAttributes a = ReadConvAttributes(node);
  const Tensor& x = node.Input(0);
  const Tensor& w = node.Input(1);
  // The output goes into the runner's buffer when the shape is known up front.
  if (std::optional<Shape> shape = OutputShape(x.shape(), w.shape(), a)) {
    Tensor y = node.NewOutput(0, DType::F32, *shape);
    if (fused)
      jkhost::ConvInto(node.host(), x, w, node.OptionalInput(2), a, y, EpilogueOf(node));
    else
      jkhost::ConvInto(node.host(), x, w, node.OptionalInput(2), a, y);
    return {y};
  }
  // Shapes the window rules refuse: the operator reports them.
  Tensor y = jkhost::Conv(node.host(), x, w, node.OptionalInput(2), a);
  if (fused) {
    const jkhost::ConvEpilogue e = EpilogueOf(node);
    if (e.residual && e.residual->shape() != y.shape())
      throw jkhost::ShapeError(node.Prefix() + "the fused residual is " + jkhost::ShapeString(e.residual->shape()) +
                               ", the output " + jkhost::ShapeString(y.shape()));
    jkhost::ApplyConvEpilogue(e, y.data<float>(), y.data<float>(), 0, y.size());
  }
  return {y};
}

}  // namespace

bool RunConvNodesTogether(const NodeContext& a, const NodeContext& b, std::vector<Tensor>& outA,
                          std::vector<Tensor>& outB) {
  const ConvPlan* planA = a.Prepared<ConvPlan>();
  const ConvPlan* planB = b.Prepared<ConvPlan>();
  if (!planA || !planB) return false;
  a.RequireType(0, {DType::F32});
  b.RequireType(0, {DType::F32});
  Tensor ya = a.NewOutput(0, DType::F32, planA->outShape);
  Tensor yb = b.NewOutput(0, DType::F32, planB->outShape);
  const jkhost::ConvEpilogue ea = EpilogueOf(a), eb = EpilogueOf(b);
  jkhost::RunPreparedConvsTogether(a.host(), {{&planA->conv, &a.Input(0), &ya, ea.active() ? &ea : nullptr},
                                              {&planB->conv, &b.Input(0), &yb, eb.active() ? &eb : nullptr}});
  outA = {ya};
  outB = {yb};
  return true;
}

namespace {

const OpEntry kConvOps[] = {
    {"Conv", ConvNode, {{"auto_pad"}, {"dilations"}, {"group"}, {"kernel_shape"}, {"pads"}, {"strides"}}, 1,
     OpTraits::LowerClampable, PrepareConvNode},
};
JK_MODEL_OPS(kConvOps);

}  // namespace
}  // namespace jkhost::model
