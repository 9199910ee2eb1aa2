// ONNX BatchNormalization, LayerNormalization, InstanceNormalization,
// RMSNormalization and LRN onto the host's normalization operators.
//
// BatchNormalization by opset: is_test until 7 (0 asks for training),
// spatial from 7 until 9 (0 asks for per-element statistics), training_mode
// from 14; consumed_inputs until 6. Only the inference form with per-channel
// statistics is computed: training and its extra outputs are refused.
// LayerNormalization (from 17) and RMSNormalization (from 23): axis,
// epsilon and stash_type; only stash_type 1 (statistics in float) is
// computed. InstanceNormalization: epsilon (consumed_inputs until 6). LRN:
// size (required), alpha, beta, bias.
#include "jkhost/errors.h"
#include "jkhost/ops/normalization.h"
#include "op_table.h"

namespace jktool::conformance {
namespace {

using jkhost::DType;
using jkhost::Tensor;

std::vector<Tensor> BatchNormalizationNode(const NodeContext& node) {
  for (size_t i = 0; i < 5; ++i) node.RequireType(i, {DType::F32});
  jkhost::BatchNormalizationAttributes a;
  a.epsilon = node.Float("epsilon", 1e-5f);
  a.trainingMode = node.Int("training_mode", 0) != 0 || node.Int("is_test", 1) == 0;
  if (node.Int("spatial", 1) == 0)
    throw jkhost::UnsupportedError(node.Prefix() + "spatial = 0 (per-element statistics) is not computed");
  if (!a.trainingMode && node.outputCount() > 1)
    throw jkhost::UnsupportedError(node.Prefix() + "the running-statistics outputs belong to training mode");
  return {jkhost::BatchNormalization(node.host(), node.Input(0), node.Input(1), node.Input(2), node.Input(3),
                                     node.Input(4), a)};
}

void CheckStashType(const NodeContext& node) {
  const int64_t stash = node.Int("stash_type", 1);
  if (stash != 1)
    throw jkhost::UnsupportedError(node.Prefix() + "stash_type " + std::to_string(stash) +
                                   " is not computed (statistics are float32)");
}

std::vector<Tensor> LayerNormalizationNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32});
  if (node.HasInput(2)) node.RequireType(2, {DType::F32});
  CheckStashType(node);
  auto r = jkhost::LayerNormalization(node.host(), node.Input(0), node.Input(1), node.OptionalInput(2),
                                      node.Int("axis", -1), node.Float("epsilon", 1e-5f));
  std::vector<Tensor> outputs = {r.y, r.mean, r.invStdDev};
  outputs.resize(node.outputCount() < 1 ? 1 : node.outputCount());
  return outputs;
}

std::vector<Tensor> InstanceNormalizationNode(const NodeContext& node) {
  for (size_t i = 0; i < 3; ++i) node.RequireType(i, {DType::F32});
  return {jkhost::InstanceNormalization(node.host(), node.Input(0), node.Input(1), node.Input(2),
                                        node.Float("epsilon", 1e-5f))};
}

std::vector<Tensor> RMSNormalizationNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  node.RequireType(1, {DType::F32});
  CheckStashType(node);
  return {jkhost::RMSNormalization(node.host(), node.Input(0), node.Input(1), node.Int("axis", -1),
                                   node.Float("epsilon", 1e-5f))};
}

std::vector<Tensor> LRNNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  if (!node.Has("size")) throw MalformedError(node.Prefix() + "size is required");
  jkhost::LRNAttributes a;
  a.size = node.Int("size", 1);
  a.alpha = node.Float("alpha", 1e-4f);
  a.beta = node.Float("beta", 0.75f);
  a.bias = node.Float("bias", 1.0f);
  return {jkhost::LRN(node.host(), node.Input(0), a)};
}

const OpEntry kNormalizationOps[] = {
    {"BatchNormalization", BatchNormalizationNode,
     {{"epsilon"}, {"momentum"}, {"consumed_inputs", 1, 6}, {"is_test", 1, 7}, {"spatial", 1, 9},
      {"training_mode", 14}}},
    {"LayerNormalization", LayerNormalizationNode, {{"axis"}, {"epsilon"}, {"stash_type"}}, 17},
    {"InstanceNormalization", InstanceNormalizationNode, {{"epsilon"}, {"consumed_inputs", 1, 6}}},
    {"RMSNormalization", RMSNormalizationNode, {{"axis"}, {"epsilon"}, {"stash_type"}}, 23},
    {"LRN", LRNNode, {{"alpha"}, {"beta"}, {"bias"}, {"size"}}},
};
JK_CONFORMANCE_OPS(kNormalizationOps);

}  // namespace
}  // namespace jktool::conformance
