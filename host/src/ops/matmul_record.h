// The MatMulJob record as the host's operators fill it: the MatMul and Gemm
// operators, their prepared forms and the LSTM driver all describe their
// products as a MatMulProduct and take the record from MatMulRecordFor.
#pragma once

#include <cstdint>
#include <vector>

#include "jkhost/ops/matmul.h"
#include "jobkernels/jobkernels.h"

namespace jkhost {

// One MatMulJob: the product of every output matrix, with the batch walks.
struct MatMulProduct {
  const float* a = nullptr;
  const float* b = nullptr;
  float* c = nullptr;
  int64_t m = 0, n = 0, k = 0;
  int64_t strideA = 0, strideB = 0, strideC = 0;
  bool transposeA = false, transposeB = false, accumulate = false;
  // Output batch dimensions, innermost first, and each operand's matrix
  // stride along them (0 where it is broadcast); empty for one matrix.
  std::vector<int64_t> batch, aStrides, bStrides;
};

// The record of `p` with the tiling `blocks`, its scratch pointers null. The
// batch dimensions must already fit the record's eight walk entries and
// every count 32 bits (the callers check both).
JkMatMulRecord MatMulRecordFor(const MatMulProduct& p, const MatMulBlocking& blocks);

}  // namespace jkhost
