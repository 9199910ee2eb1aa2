// Job records of the matrix multiplication job.
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// MatMulJob: a batch of C = op(A) * op(B), or C += op(A) * op(B), with the A
// and B matrix of each output matrix found by a broadcasting walk over the
// batch index. One work index is one band of C tiles of one output matrix:
// indices [0, matrices * blocksPerBatch).
//
// Batch walk for operand X (A or B), batch index j >= 1: rem = j, sum = 0,
// d = 0; repeat { sum += rem * xBatchWeights[d]; rem /= xBatchDivisors[d];
// ++d } while rem > 0. X's matrix number is sum. With the divisors set to the
// output's batch dimensions o_d (innermost first) and weights w_0 = s_0,
// w_d = s_d - o_(d-1) * s_(d-1), where s_d is X's matrix stride along batch
// dimension d (0 where X is broadcast), the walk yields sum_d i_d * s_d.
//
// Matrix j of A starts j * m * k elements after a, of B j * k * n after b,
// of C j * m * n after c; the strides do not enter that spacing. All counts
// are elements. The three scratch pointers are written by the job: each
// worker allocates them on first need (Malloc, alignment 64, label 2) and
// keeps them for every later run, so every worker must run on its own copy
// of the record.
typedef struct JkMatMulRecord {
  int32_t aBatchDivisors[8];  // output batch dimensions, innermost first
  int32_t aBatchWeights[8];   // A's walk weights
  uint8_t unused0[8];
  int32_t bBatchDivisors[8];
  int32_t bBatchWeights[8];
  uint8_t unused1[16];
  const float* a;  // all A matrices, m x k each (stored k x m with transposeA)
  const float* b;  // all B matrices, k x n each (stored n x k with transposeB)
  float* c;        // all C matrices, m x n each (output)
  int32_t m;       // rows of op(A) and of C
  int32_t n;       // columns of op(B) and of C
  int32_t k;       // shared depth
  int32_t strideA;  // row stride of a stored A matrix
  int32_t strideB;  // row stride of a stored B matrix
  int32_t strideC;  // row stride of a C matrix
  uint8_t transposeA;  // nonzero: A(m, k) at a[k * strideA + m]
  uint8_t transposeB;  // nonzero: B(k, n) at b[n * strideB + k]
  uint8_t accumulate;  // nonzero: C += product; zero: C = product
  uint8_t unused2[5];
  int32_t blocksPerBatch;  // indices per output matrix: ceil(n / blockN) when n > m, else ceil(m / blockM)
  int32_t blockM;          // tile height, >= 1
  int32_t blockN;          // tile width, a positive multiple of 8
  int32_t blockK;          // depth of one depth block, >= 1
  float* packedA;  // scratch, blockM * blockK floats: the transposed A tile
  float* packedB;  // scratch, blockN * blockK floats: a packed B tile
  float* tileC;    // scratch, blockM * blockN floats: a ragged C tile
} JkMatMulRecord;

JK_ASSERT_OFFSET(JkMatMulRecord, aBatchDivisors, 0);
JK_ASSERT_OFFSET(JkMatMulRecord, aBatchWeights, 32);
JK_ASSERT_OFFSET(JkMatMulRecord, unused0, 64);
JK_ASSERT_OFFSET(JkMatMulRecord, bBatchDivisors, 72);
JK_ASSERT_OFFSET(JkMatMulRecord, bBatchWeights, 104);
JK_ASSERT_OFFSET(JkMatMulRecord, unused1, 136);
JK_ASSERT_OFFSET(JkMatMulRecord, a, 152);
JK_ASSERT_OFFSET(JkMatMulRecord, b, 160);
JK_ASSERT_OFFSET(JkMatMulRecord, c, 168);
JK_ASSERT_OFFSET(JkMatMulRecord, m, 176);
JK_ASSERT_OFFSET(JkMatMulRecord, n, 180);
JK_ASSERT_OFFSET(JkMatMulRecord, k, 184);
JK_ASSERT_OFFSET(JkMatMulRecord, strideA, 188);
JK_ASSERT_OFFSET(JkMatMulRecord, strideB, 192);
JK_ASSERT_OFFSET(JkMatMulRecord, strideC, 196);
JK_ASSERT_OFFSET(JkMatMulRecord, transposeA, 200);
JK_ASSERT_OFFSET(JkMatMulRecord, transposeB, 201);
JK_ASSERT_OFFSET(JkMatMulRecord, accumulate, 202);
JK_ASSERT_OFFSET(JkMatMulRecord, unused2, 203);
JK_ASSERT_OFFSET(JkMatMulRecord, blocksPerBatch, 208);
JK_ASSERT_OFFSET(JkMatMulRecord, blockM, 212);
JK_ASSERT_OFFSET(JkMatMulRecord, blockN, 216);
JK_ASSERT_OFFSET(JkMatMulRecord, blockK, 220);
JK_ASSERT_OFFSET(JkMatMulRecord, packedA, 224);
JK_ASSERT_OFFSET(JkMatMulRecord, packedB, 232);
JK_ASSERT_OFFSET(JkMatMulRecord, tileC, 240);
static_assert(sizeof(JkMatMulRecord) == 248, "JkMatMulRecord size");

// The band rule: a work index owns one band of tiles of its output matrix,
// running along the smaller of the two extents, so blocksPerBatch is the
// number of bands across the larger one: ceil(n / blockN) when n > m, else
// ceil(m / blockM).
static inline int64_t JkMatMulBlocksPerBatch(int64_t m, int64_t n, int64_t blockM, int64_t blockN) {
  return n > m ? (n + blockN - 1) / blockN : (m + blockM - 1) / blockM;
}

#ifdef __cplusplus
}  // extern "C"
#endif
