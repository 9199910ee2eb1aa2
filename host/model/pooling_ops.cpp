// ONNX MaxPool, AveragePool, GlobalMaxPool and GlobalAveragePool onto the
// host's pooling operators.
//
// Attributes by opset: kernel_shape, strides, pads and auto_pad since 1;
// MaxPool gains storage_order at 8 and ceil_mode and dilations at 10;
// AveragePool gains count_include_pad at 7, ceil_mode at 10 and dilations at
// 19. MaxPool's optional second output (Indices, opset 8) is not computed.
#include "jkhost/errors.h"
#include "jkhost/ops/pooling.h"
#include "jkhost/model/op_table.h"

namespace jkhost::model {
namespace {

using jkhost::DType;
using jkhost::Tensor;

jkhost::PoolAttributes ReadPoolAttributes(const NodeContext& node) {
  jkhost::PoolAttributes a;
  a.kernelShape = node.Ints("kernel_shape");
  if (a.kernelShape.empty()) throw MalformedError(node.Prefix() + "kernel_shape is required");
  a.strides = node.Ints("strides");
  a.pads = node.Ints("pads");
  a.dilations = node.Ints("dilations");
  a.autoPad = node.String("auto_pad", "NOTSET");
  a.ceilMode = node.Int("ceil_mode", 0) != 0;
  a.countIncludePad = node.Int("count_include_pad", 0);
  a.storageOrder = node.Int("storage_order", 0);
  return a;
}

// The pool into the plan's buffer for the output when there is one; else a
// new output, which the plan then plans a buffer for. `pool` writes into
// the tensor it is given, or makes the output when given null.
template <typename Pool>
std::vector<Tensor> Pooled(const NodeContext& node, Pool pool) {
  if (const Tensor* planned = node.PlannedOutput(0)) {
    Tensor y = *planned;
    return {pool(&y)};
  }
  Tensor y = pool(nullptr);
  node.TookOwnOutput(0, y);
  return {y};
}

std::vector<Tensor> MaxPoolNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  if (node.outputCount() > 1)
    throw jkhost::UnsupportedError(node.Prefix() + "the Indices output is not computed");
  return Pooled(node, [&](Tensor* y) {
    if (y) jkhost::MaxPoolInto(node.host(), node.Input(0), ReadPoolAttributes(node), *y);
    return y ? *y : jkhost::MaxPool(node.host(), node.Input(0), ReadPoolAttributes(node));
  });
}

std::vector<Tensor> AveragePoolNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  return Pooled(node, [&](Tensor* y) {
    if (y) jkhost::AveragePoolInto(node.host(), node.Input(0), ReadPoolAttributes(node), *y);
    return y ? *y : jkhost::AveragePool(node.host(), node.Input(0), ReadPoolAttributes(node));
  });
}

std::vector<Tensor> GlobalMaxPoolNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  return Pooled(node, [&](Tensor* y) {
    if (y) jkhost::GlobalMaxPoolInto(node.host(), node.Input(0), *y);
    return y ? *y : jkhost::GlobalMaxPool(node.host(), node.Input(0));
  });
}

std::vector<Tensor> GlobalAveragePoolNode(const NodeContext& node) {
  node.RequireType(0, {DType::F32});
  return Pooled(node, [&](Tensor* y) {
    if (y) jkhost::GlobalAveragePoolInto(node.host(), node.Input(0), *y);
    return y ? *y : jkhost::GlobalAveragePool(node.host(), node.Input(0));
  });
}

const OpEntry kPoolingOps[] = {
    {"MaxPool", MaxPoolNode,
     {{"auto_pad"}, {"kernel_shape"}, {"pads"}, {"strides"}, {"storage_order", 8}, {"ceil_mode", 10},
      {"dilations", 10}}},
    {"AveragePool", AveragePoolNode,
     {{"auto_pad"}, {"kernel_shape"}, {"pads"}, {"strides"}, {"count_include_pad", 7}, {"ceil_mode", 10},
      {"dilations", 19}}},
    {"GlobalMaxPool", GlobalMaxPoolNode, {}},
    {"GlobalAveragePool", GlobalAveragePoolNode, {}},
};
JK_MODEL_OPS(kPoolingOps);

}  // namespace
}  // namespace jkhost::model
