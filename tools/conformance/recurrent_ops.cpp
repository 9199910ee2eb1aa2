// ONNX LSTM onto the host's LSTM operator.
//
// By opset: opset 1 has output_sequence (whether Y is wanted; Y is always
// computed and the node takes what it names), removed in 7; layout comes
// in 14. Inputs X, W, R, then the optional B, sequence_lens, initial_h,
// initial_c and P; outputs Y, Y_h, Y_c.
#include <memory>

#include "jkhost/errors.h"
#include "jkhost/ops/lstm.h"
#include "op_table.h"

namespace jktool::conformance {
namespace {

using jkhost::DType;
using jkhost::Tensor;

std::vector<Tensor> LSTMNode(const NodeContext& node) {
  for (size_t i : {0, 1, 2}) node.RequireType(i, {DType::F32});
  for (size_t i : {3, 5, 6, 7})
    if (node.HasInput(i)) node.RequireType(i, {DType::F32});
  if (node.HasInput(4)) node.RequireType(4, {DType::I32, DType::I64});
  jkhost::LSTMAttributes a;
  a.activations = node.Strings("activations");
  a.activationAlpha = node.Floats("activation_alpha");
  a.activationBeta = node.Floats("activation_beta");
  if (node.Has("clip")) a.clip = node.Float("clip", 0.0f);
  a.direction = node.String("direction", "forward");
  if (node.Has("hidden_size")) a.hiddenSize = node.Int("hidden_size", 0);
  a.inputForget = node.Int("input_forget", 0) != 0;
  a.layout = node.Int("layout", 0);
  // W and R that are the same on every run (initializers) are reordered
  // for the layer's products once, on the node's first run in a plan, and
  // kept for its later runs; otherwise the operator reorders R per call.
  jkhost::LSTMOutputs out;
  if (node.kept() && node.InputIsConstant(1) && node.InputIsConstant(2)) {
    std::shared_ptr<void>& kept = *node.kept();
    if (!kept) kept = std::make_shared<jkhost::LSTMWeights>(jkhost::PrepareLSTMWeights(node.Input(1), node.Input(2)));
    const auto& weights = *static_cast<const jkhost::LSTMWeights*>(kept.get());
    // On the plan's runs the outputs go into its buffers.
    const Tensor* planned[3] = {node.PlannedOutput(0), node.PlannedOutput(1), node.PlannedOutput(2)};
    const Tensor& x = node.Input(0);
    if ((planned[0] || planned[1] || planned[2]) && x.rank() == 3 && weights.w.rank() == 3 &&
        (a.layout == 0 || a.layout == 1)) {
      // An output the node does not name has no planned buffer: it is made
      // here, of the shape the operator gives it.
      const int64_t dirs = weights.w.dim(0), hidden = weights.w.dim(1) / 4;
      const int64_t seq = x.dim(a.layout), batch = x.dim(1 - a.layout);
      const jkhost::Shape yShape = a.layout ? jkhost::Shape{batch, seq, dirs, hidden} : jkhost::Shape{seq, dirs, batch, hidden};
      const jkhost::Shape stateShape = a.layout ? jkhost::Shape{batch, dirs, hidden} : jkhost::Shape{dirs, batch, hidden};
      out.y = planned[0] ? *planned[0] : Tensor(DType::F32, yShape);
      out.yH = planned[1] ? *planned[1] : Tensor(DType::F32, stateShape);
      out.yC = planned[2] ? *planned[2] : Tensor(DType::F32, stateShape);
      jkhost::LSTMInto(node.host(), node.Input(0), weights, node.OptionalInput(3), node.OptionalInput(4),
                       node.OptionalInput(5), node.OptionalInput(6), node.OptionalInput(7), a, out);
    } else {
      out = jkhost::LSTM(node.host(), node.Input(0), weights, node.OptionalInput(3), node.OptionalInput(4),
                         node.OptionalInput(5), node.OptionalInput(6), node.OptionalInput(7), a);
    }
  } else {
    out = jkhost::LSTM(node.host(), node.Input(0), node.Input(1), node.Input(2), node.OptionalInput(3),
                       node.OptionalInput(4), node.OptionalInput(5), node.OptionalInput(6), node.OptionalInput(7), a);
  }
  // Outputs made here on the planning run (where nothing is kept yet) get
  // planned buffers for the plan's runs, which write into them.
  if (node.InputIsConstant(1) && node.InputIsConstant(2)) {
    if (!node.PlannedOutput(0)) node.TookOwnOutput(0, out.y);
    if (!node.PlannedOutput(1)) node.TookOwnOutput(1, out.yH);
    if (!node.PlannedOutput(2)) node.TookOwnOutput(2, out.yC);
  }
  return {std::move(out.y), std::move(out.yH), std::move(out.yC)};
}

const OpEntry kRecurrentOps[] = {
    {"LSTM",
     LSTMNode,
     {{"activation_alpha"},
      {"activation_beta"},
      {"activations"},
      {"clip"},
      {"direction"},
      {"hidden_size"},
      {"input_forget"},
      {"layout", 14},
      {"output_sequence", 1, 7}}},
};
JK_CONFORMANCE_OPS(kRecurrentOps);

}  // namespace
}  // namespace jktool::conformance
