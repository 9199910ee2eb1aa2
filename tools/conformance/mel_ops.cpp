// ONNX MelWeightMatrix (from opset 17) onto the host's mel operator. Inputs:
// num_mel_bins, dft_length and sample_rate as 0-D (or one-element) int32 or
// int64 tensors, lower_edge_hertz and upper_edge_hertz as float32 ones; the
// attribute output_datatype (default 1, float) selects the output type, and
// only float is computed. The band edges follow the ONNX reference's spacing.
#include "jkhost/errors.h"
#include "jkhost/ops/mel.h"
#include "op_table.h"

namespace jktool::conformance {
namespace {

using jkhost::DType;
using jkhost::Tensor;

constexpr int64_t kOnnxFloat = 1;  // TensorProto.FLOAT

const Tensor& Scalar(const NodeContext& node, size_t index, const char* name) {
  const Tensor& t = node.Input(index);
  if (t.size() != 1 || t.rank() > 1)
    throw MalformedError(node.Prefix() + name + " must be a scalar, not of shape " + jkhost::ShapeString(t.shape()));
  return t;
}

int64_t IntegerScalar(const NodeContext& node, size_t index, const char* name) {
  node.RequireType(index, {DType::I32, DType::I64});
  const Tensor& t = Scalar(node, index, name);
  return t.dtype() == DType::I32 ? t.data<int32_t>()[0] : t.data<int64_t>()[0];
}

float FloatScalar(const NodeContext& node, size_t index, const char* name) {
  node.RequireType(index, {DType::F32});
  return Scalar(node, index, name).data<float>()[0];
}

std::vector<Tensor> MelWeightMatrixNode(const NodeContext& node) {
  const int64_t type = node.Int("output_datatype", kOnnxFloat);
  if (type != kOnnxFloat)
    throw jkhost::UnsupportedError(node.Prefix() + "output_datatype " + std::to_string(type) +
                                   " (only float, 1, is computed)");
  jkhost::MelWeightMatrixParameters p;
  p.numMelBins = IntegerScalar(node, 0, "num_mel_bins");
  p.dftLength = IntegerScalar(node, 1, "dft_length");
  p.sampleRate = IntegerScalar(node, 2, "sample_rate");
  p.lowerEdgeHertz = FloatScalar(node, 3, "lower_edge_hertz");
  p.upperEdgeHertz = FloatScalar(node, 4, "upper_edge_hertz");
  p.spacing = jkhost::MelEdgeSpacing::BinsPlusTwo;
  return {jkhost::MelWeightMatrix(node.host(), p)};
}

const OpEntry kMelOps[] = {
    {"MelWeightMatrix", MelWeightMatrixNode, {{"output_datatype"}}, 17},
};
JK_CONFORMANCE_OPS(kMelOps);

}  // namespace
}  // namespace jktool::conformance
