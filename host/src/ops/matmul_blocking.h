// The blocking policy of the MatMul and Gemm operators (matmul_blocking.cpp):
// the choices of matmul.cpp that rest on measured speeds. The record's block
// sizes come from ChooseMatMulBlocking (jkhost/ops/matmul.h).
#pragma once

#include <cstdint>

namespace jkhost {

class Host;
struct PackedPanels;

// The floats of a k x n matrix laid out in the column panels of
// PackedPanels (jkhost/ops/matmul.h): panel p, columns [24p, 24p + 24), one
// contiguous k x 24 row-major block at p * k * 24; the last panel's rows are
// its width rounded up to a multiple of 8 apart.
int64_t PanelLayoutFloats(int64_t k, int64_t n);

// C (m x n, rows strideC apart) = A * B, A m x k row-major (rows k apart), B
// k x n in that panel layout: every element the fma chain over k in
// increasing k from +0.0, as MatMulJob computes it, on the host's workers.
// B (k x n) from its transpose stored n x k (rows k apart), laid out in
// those panels into out.
void PackTransposedPanels(Host& host, const float* b, int64_t k, int64_t n, PackedPanels& out);

void RunPanelProduct(Host& host, const char* op, const float* a, int64_t m, const float* panels, int64_t k, int64_t n,
                     float* c, int64_t strideC);

// The workers worth waking for a product of `flops` with m rows, at most
// `available`, at least 1.
int WorkersFor(double flops, int64_t m, int available);

// Whether handing the job a transposed copy of B (k x n, bMatrices of them
// for `matrices` products) pays over reading B in place.
bool TransposeBPays(int64_t m, int64_t n, int64_t k, bool transposeB, int64_t matrices, int64_t bMatrices, int workers,
                    int copyThreads);

// Whether laying B out in panels pays for a single product.
bool PanelsPay(int64_t m, int64_t n, int64_t k, int workers, int copyThreads);

// Whether a single product of few rows reads a large row-major B fastest in
// slabs of kDepthSlab rows copied to a stride that breaks its cache-set
// aliasing, in tiles kDepthSlabTile wide.
constexpr int64_t kDepthSlab = 64;
constexpr int64_t kDepthSlabTile = 96;
bool DepthSlabsPay(int64_t m, int64_t n, int64_t k, int workers);

// Columns of B (a multiple of the panel width) that a single product over
// panels lays out and runs at a time.
int64_t PanelGroupColumns(int64_t m, int64_t n, int64_t k, int workers);

// The band width for one dimension of extent `extent`: a multiple of `step`
// up to `limit` that balances the bands of `matrices` products over
// `workers`, each band costing its width plus `perBand`.
int64_t BalancedBand(int64_t extent, int64_t matrices, int workers, int64_t step, int64_t limit, int64_t floor,
                     int64_t perBand);

}  // namespace jkhost
