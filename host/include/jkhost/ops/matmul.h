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

// One product into caller-owned row-major buffers, on the operators' path:
// C = A' * B', or C += A' * B' with accumulate, where A' is A (m x k) or,
// with transposeA, the transpose of A stored k x m; likewise B' of B (k x n,
// or n x k with transposeB). C is m x n.
void MatMulInto(Host& host, const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k,
                bool transposeA, bool transposeB, bool accumulate);

// The tiling the operators give MatMulJob for `matrices` products of
// m x k by k x n on `workers` workers (docs/matmul-blocking.md).
struct MatMulBlocking {
  int32_t blockM = 0;
  int32_t blockN = 0;
  int32_t blockK = 0;
  int32_t blocksPerBatch = 0;  // work indices per output matrix
};
MatMulBlocking ChooseMatMulBlocking(int64_t m, int64_t n, int64_t k, int64_t matrices, int workers, bool transposeA,
                                    bool transposeB);

}  // namespace jkhost
