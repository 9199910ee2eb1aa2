// MatMulJob: batched C = op(A) * op(B) (or C += ...) over broadcast batches.
//
// One work index is one band of tiles of one output matrix. The band runs
// along the smaller dimension of C, so the index range spreads the larger
// one over the workers. Each tile runs over the depth in blocks of blockK
// through GemmMicroKernel; operands already in micro-kernel layout are read
// in place, transposed operands and ragged B tiles go through the packed
// panels and a ragged C tile through tileC. Later depth blocks accumulate,
// so every C element is one fma chain over k = 0 .. K - 1.
#include "jobkernels/jobkernels.h"
#include "kernels/gemm/gemm_core.h"
#include "runtime/entry.h"

namespace jk::gemm {

namespace {

constexpr int32_t kScratchAlignment = 64;
constexpr int32_t kScratchLabel = 2;

// A per-worker scratch panel of `floats` values, allocated the first time it
// is needed and kept in the record for every later tile and run.
float* Scratch(float*& slot, int64_t floats) {
  if (!slot) {
    void* p = rt::g_hostFunctions.Malloc(floats * static_cast<int64_t>(sizeof(float)), kScratchAlignment,
                                         kScratchLabel, 0);
    // Writing through a failed allocation would corrupt memory; raise instead.
    if (!p) rt::RaiseError("System.OutOfMemoryException", "");
    slot = static_cast<float*>(p);
  }
  return slot;
}

// The operand's matrix number for output batch `batch` (see the record).
int64_t WalkBatch(const int32_t* divisors, const int32_t* weights, int32_t batch) {
  int64_t rem = batch, sum = 0;
  int d = 0;
  do {
    sum += rem * weights[d];
    rem /= divisors[d];
    ++d;
  } while (rem > 0 && d < 8);
  return sum;
}

// One tile at (r0, c0) of one output matrix whose A, B and C start at a, b, c.
void RunTile(JkMatMulRecord& r, const float* a, const float* b, float* c, int32_t r0, int32_t c0) {
  const int32_t mTile = r.m - r0 < r.blockM ? r.m - r0 : r.blockM;
  const int32_t nTile = r.n - c0 < r.blockN ? r.n - c0 : r.blockN;
  const int32_t nPad = (nTile + 7) & ~7;
  const bool ragged = nTile != nPad;
  const bool accumulate = r.accumulate != 0;
  float* cTile = c + static_cast<int64_t>(r0) * r.strideC + c0;

  if (r.k <= 0) {
    // An empty product is zero: C = 0, or C unchanged when accumulating.
    if (!accumulate)
      for (int32_t i = 0; i < mTile; ++i)
        ClearBlockGuarded(cTile + static_cast<int64_t>(i) * r.strideC, static_cast<uint64_t>(nTile) * sizeof(float));
    return;
  }

  float* target = cTile;
  int32_t targetStride = r.strideC;
  if (ragged) {
    target = Scratch(r.tileC, static_cast<int64_t>(r.blockM) * r.blockN);
    targetStride = nPad;
    if (accumulate) PackRows(mTile, nTile, cTile, r.strideC, target, nPad, true);
  }

  for (int64_t k0 = 0; k0 < r.k; k0 += r.blockK) {
    const int32_t kTile = r.k - k0 < r.blockK ? static_cast<int32_t>(r.k - k0) : r.blockK;

    const float* aPanel;
    int32_t aStride;
    if (r.transposeA) {
      float* packed = Scratch(r.packedA, static_cast<int64_t>(r.blockM) * r.blockK);
      PackTransposed(mTile, kTile, a + k0 * r.strideA + r0, r.strideA, packed, kTile, false);
      aPanel = packed;
      aStride = kTile;
    } else {
      aPanel = a + static_cast<int64_t>(r0) * r.strideA + k0;
      aStride = r.strideA;
    }

    const float* bPanel;
    int32_t bStride;
    if (r.transposeB) {
      float* packed = Scratch(r.packedB, static_cast<int64_t>(r.blockN) * r.blockK);
      PackTransposed(kTile, nTile, b + static_cast<int64_t>(c0) * r.strideB + k0, r.strideB, packed, nPad, ragged);
      bPanel = packed;
      bStride = nPad;
    } else if (ragged) {
      float* packed = Scratch(r.packedB, static_cast<int64_t>(r.blockN) * r.blockK);
      PackRows(kTile, nTile, b + k0 * r.strideB + c0, r.strideB, packed, nPad, true);
      bPanel = packed;
      bStride = nPad;
    } else {
      bPanel = b + k0 * r.strideB + c0;
      bStride = r.strideB;
    }

    GemmMicroKernel(aPanel, aStride, bPanel, bStride, target, targetStride, mTile, nPad, kTile,
                    k0 == 0 ? accumulate : true);
  }

  if (ragged) PackRows(mTile, nTile, target, nPad, cTile, r.strideC, false);
}

void MatMulBatch(void* jobRecord, int32_t begin, int32_t end) {
  JkMatMulRecord& r = *static_cast<JkMatMulRecord*>(jobRecord);
  if (r.m <= 0 || r.n <= 0) return;
  const int64_t matrixA = static_cast<int64_t>(r.m) * r.k;
  const int64_t matrixB = static_cast<int64_t>(r.k) * r.n;
  const int64_t matrixC = static_cast<int64_t>(r.m) * r.n;
  for (int32_t index = begin; index < end; ++index) {
    const float* a = r.a;
    const float* b = r.b;
    float* c = r.c;
    int32_t tile = index;
    if (index >= r.blocksPerBatch) {
      const int32_t batch = index / r.blocksPerBatch;
      tile = index % r.blocksPerBatch;
      a += WalkBatch(r.aBatchDivisors, r.aBatchWeights, batch) * matrixA;
      b += WalkBatch(r.bBatchDivisors, r.bBatchWeights, batch) * matrixB;
      c += batch * matrixC;
    }
    if (r.n > r.m) {
      const int32_t c0 = tile * r.blockN;
      for (int64_t t = 0; t < r.m; t += r.blockM) RunTile(r, a, b, c, static_cast<int32_t>(t), c0);
    } else {
      const int32_t r0 = tile * r.blockM;
      for (int64_t t = 0; t < r.n; t += r.blockN) RunTile(r, a, b, c, r0, static_cast<int32_t>(t));
    }
  }
}

}  // namespace

}  // namespace jk::gemm

JK_EXPORT_PARALLEL_JOB(MatMulJob, ::jk::gemm::MatMulBatch)
