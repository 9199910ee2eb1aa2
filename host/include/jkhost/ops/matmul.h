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

// A constant right operand B (k x n) laid out once as the job reads it
// fastest: in column panels of kPanelWidth, panel p holding columns
// [p * kPanelWidth, (p + 1) * kPanelWidth) as one contiguous k x width
// row-major block (the last, narrower panel with its width rounded up to a
// multiple of 8, the extra columns zero). The job reads every panel in place,
// with no transposition or packing per run. With rowMajor, B is kept as one
// contiguous k x n row-major matrix instead: products of fewer than 4 rows
// read it fastest (several rows of B stream at once), larger ones slower.
struct PackedPanels {
  static constexpr int64_t kPanelWidth = 24;
  int64_t k = 0;
  int64_t n = 0;
  bool rowMajor = false;
  Tensor data;
};

// The rows of A a prepared product expects per run, when known, chooses its
// layout of B: below 4 row-major, otherwise (and when 0, unknown) panels.
// Either layout runs any A with the same bits; only the speed differs.
constexpr int64_t kRowMajorBelowRows = 4;

// ONNX MatMul with a constant B (2-D [K, N], or 1-D [K]). Runs give the same
// bits as MatMul with the same operands: every element is the same fma chain.
class PreparedMatMul {
 public:
  PreparedMatMul() = default;
  const Shape& bShape() const { return bShape_; }
  // MatMul(a, B): a [..., M, K] or [K], float32.
  Tensor Run(Host& host, const Tensor& a) const;
  // The same into an existing output tensor, which must be float32 of
  // exactly the output shape (ShapeError otherwise) and must not overlap a.
  void RunInto(Host& host, const Tensor& a, Tensor& y) const;

 private:
  friend PreparedMatMul PrepareMatMul(Host&, const Tensor&, int64_t);
  void Compute(Host& host, const Tensor& a, Tensor* into, Tensor* fresh) const;
  Shape bShape_;
  PackedPanels b_;
};
// Validates and lays out B (ShapeError, UnsupportedError).
// expectedRows: the rows of A per run if known (see kRowMajorBelowRows).
PreparedMatMul PrepareMatMul(Host& host, const Tensor& b, int64_t expectedRows = 0);

// ONNX Gemm with a constant B and a constant C (null: none). Runs give the
// same bits as Gemm with the same operands.
class PreparedGemm {
 public:
  PreparedGemm() = default;
  const GemmAttributes& attributes() const { return attributes_; }
  // Gemm(a, B, C): a [M, K] ([K, M] with transA), float32.
  Tensor Run(Host& host, const Tensor& a) const;
  // The same into an existing output tensor, as PreparedMatMul::RunInto.
  void RunInto(Host& host, const Tensor& a, Tensor& y) const;

 private:
  friend PreparedGemm PrepareGemm(Host&, const Tensor&, const Tensor*, const GemmAttributes&, int64_t);
  void Compute(Host& host, const Tensor& a, Tensor* into, Tensor* fresh) const;
  GemmAttributes attributes_;
  Shape bShape_;
  PackedPanels b_;
  PackedPanels scaledB_;  // alpha * B, kept when alpha is not 1
  Tensor c_;
  bool hasC_ = false;
};
// Validates and lays out B ([K, N], [N, K] with transB) and copies C, which
// must broadcast to [M, N] for the M of each run.
PreparedGemm PrepareGemm(Host& host, const Tensor& b, const Tensor* c, const GemmAttributes& attributes,
                         int64_t expectedRows = 0);

}  // namespace jkhost
