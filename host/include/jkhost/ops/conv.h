// Convolution operator.
#pragma once

#include <optional>

#include "jkhost/host.h"
#include "jkhost/ops/window.h"
#include "jkhost/tensor.h"

namespace jkhost {

// ONNX Conv attributes; an empty kernelShape is inferred from the weights.
// lowerClamp, when set, clamps every output from below (0 gives a fused ReLU).
struct ConvAttributes : WindowAttributes {
  int64_t group = 1;
  std::optional<float> lowerClamp;
};

// x [N, C, spatial...] with 1, 2 or 3 spatial axes, w [M, C / group, kernel...],
// bias [M] or null. float32.
Tensor Conv(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes);

}  // namespace jkhost
