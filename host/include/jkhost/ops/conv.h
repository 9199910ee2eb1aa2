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
// bias [M] or null. float32. Without lowerClamp a NaN result comes out as
// -inf (the job clamps every output from below and maps NaN to the bound).
Tensor Conv(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes);

// The same into an existing output tensor, which must be float32 of exactly
// the output shape (ShapeError otherwise); every element is written.
void ConvInto(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
              Tensor& y);

}  // namespace jkhost
