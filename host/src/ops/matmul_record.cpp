// The MatMulJob record of a host product (matmul_record.h).
#include "matmul_record.h"

#include <cstring>

namespace jkhost {

// Flattens a product description and its chosen tiling into the fixed-size job record, turning
// per-dimension batch strides into weights on running quotients of the matrix index. Nothing is
// range-checked here.
JkMatMulRecord MatMulRecordFor(const MatMulProduct& p, const MatMulBlocking& blocks) {
  JkMatMulRecord r;
  std::memset(&r, 0, sizeof r);
  // Unused dimensions divide by 1, never by 0, and keep the zero weights left by the memset, so
  // they add nothing to an offset.
  for (int d = 0; d < 8; ++d) r.aBatchDivisors[d] = r.bBatchDivisors[d] = 1;
  // The walk weights: w_0 = s_0, w_d = s_d - o_(d-1) * s_(d-1).
  for (size_t d = 0; d < p.batch.size(); ++d) {
    r.aBatchDivisors[d] = r.bBatchDivisors[d] = static_cast<int32_t>(p.batch[d]);
    // Stepping dimension d also wraps d - 1, so its weight takes back that full run: batch {2, 3}
    // with strides {6, 12} gives 6 and 12 - 2 * 6 = 0, while broadcast strides {0, 12} give 0 and
    // 12.
    r.aBatchWeights[d] = static_cast<int32_t>(d == 0 ? p.aStrides[0] : p.aStrides[d] - p.batch[d - 1] * p.aStrides[d - 1]);
    r.bBatchWeights[d] = static_cast<int32_t>(d == 0 ? p.bStrides[0] : p.bStrides[d] - p.batch[d - 1] * p.bStrides[d - 1]);
  }
  r.a = p.a;
  r.b = p.b;
  r.c = p.c;
  r.m = static_cast<int32_t>(p.m);
  r.n = static_cast<int32_t>(p.n);
  r.k = static_cast<int32_t>(p.k);
  r.strideA = static_cast<int32_t>(p.strideA);
  r.strideB = static_cast<int32_t>(p.strideB);
  r.strideC = static_cast<int32_t>(p.strideC);
  r.transposeA = p.transposeA;
  r.transposeB = p.transposeB;
  r.accumulate = p.accumulate;
  r.blocksPerBatch = blocks.blocksPerBatch;
  r.blockM = blocks.blockM;
  r.blockN = blocks.blockN;
  r.blockK = blocks.blockK;
  return r;
}

}  // namespace jkhost
