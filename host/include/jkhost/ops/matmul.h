// Matrix products: MatMul and Gemm.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost {

// ONNX MatMul: 1-D operands promoted, batch dimensions broadcast. float32.
Tensor MatMul(Host& host, const Tensor& a, const Tensor& b);

struct GemmAttributes {
  float alpha = 1.0f;
  float beta = 1.0f;
  bool transA = false;
  bool transB = false;
};

// ONNX Gemm: alpha * A' * B' + beta * C, with C (optional: null) broadcast
// to the output. float32.
Tensor Gemm(Host& host, const Tensor& a, const Tensor& b, const Tensor* c, const GemmAttributes& attributes);

}  // namespace jkhost
