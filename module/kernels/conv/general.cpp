// The general mode of the convolution job: one band of 64 x 120 output
// tiles per work index, each tile the product of the group's weight rows by
// the gathered columns, written out with bias and clamp.
#include <immintrin.h>
#include <stdint.h>

#include "kernels/conv/conv.h"
#include "kernels/gemm/gemm_core.h"
#include "math/transpose8.h"

namespace jk::conv {
namespace {

constexpr int64_t kScratchBytes = JK_CONV_SCRATCH_BYTES;
constexpr int32_t kScratchAlignment = 64;
constexpr int32_t kScratchLabel = 2;
static_assert(kTileChannels * kTilePositions * 4 * 2 == kScratchBytes, "column buffer and output tile halves");
static_assert(kTileDepth * kTilePositions * 4 * 2 == kScratchBytes, "column buffer rows");

// ---- write-out ----------------------------------------------------------------

// out[j] = clamp(tile[j] (+ beta)) for j < n: 32, then 4, then 1 values per step.
template <bool kBias>
inline void WriteRow(float* out, const float* tile, int32_t n, float beta, float outputMin) {
  const __m256 b8 = _mm256_set1_ps(beta);
  const __m256 m8 = _mm256_set1_ps(outputMin);
  int32_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256 v0 = _mm256_loadu_ps(tile + j);
    __m256 v1 = _mm256_loadu_ps(tile + j + 8);
    __m256 v2 = _mm256_loadu_ps(tile + j + 16);
    __m256 v3 = _mm256_loadu_ps(tile + j + 24);
    if (kBias) {
      v0 = _mm256_add_ps(v0, b8);
      v1 = _mm256_add_ps(v1, b8);
      v2 = _mm256_add_ps(v2, b8);
      v3 = _mm256_add_ps(v3, b8);
    }
    // max(v, m) is v when v > m and m otherwise, NaN included.
    _mm256_storeu_ps(out + j, _mm256_max_ps(v0, m8));
    _mm256_storeu_ps(out + j + 8, _mm256_max_ps(v1, m8));
    _mm256_storeu_ps(out + j + 16, _mm256_max_ps(v2, m8));
    _mm256_storeu_ps(out + j + 24, _mm256_max_ps(v3, m8));
  }
  const __m128 b4 = _mm_set1_ps(beta);
  const __m128 m4 = _mm_set1_ps(outputMin);
  for (; j + 4 <= n; j += 4) {
    __m128 v = _mm_loadu_ps(tile + j);
    if (kBias) v = _mm_add_ps(v, b4);
    _mm_storeu_ps(out + j, _mm_max_ps(v, m4));
  }
  for (; j < n; ++j) {
    float v = tile[j];
    if (kBias) v += beta;
    out[j] = v > outputMin ? v : outputMin;
  }
}

// ---- general mode -------------------------------------------------------------

// Requests the depth slice [k0, k0 + 64) of `rows` weight rows (row stride K)
// into the second-level cache.
inline void PrefetchWeightBlock(const float* a, int32_t K, int32_t rows, int32_t k0) {
  const int32_t bytes = Min(K - k0, kTileDepth) * 4;
  for (int32_t m = 0; m < rows; ++m) {
    const char* row = reinterpret_cast<const char*>(a + static_cast<intptr_t>(m) * K + k0);
    for (int32_t b = 0; b < bytes; b += 64) _mm_prefetch(row + b, _MM_HINT_T1);
  }
}

// C (+)= A B over one group of 8 columns (C rows ldc apart), rows 8 at a
// time: the shared micro-kernel takes a lone group of 8 columns 4 rows at a
// time, whose four accumulators leave the fma units waiting on each other's
// latency. Every element is the same fma chain in increasing k, from +0.0 or
// from C.
void EightColumns(const float* a, int32_t K, const float* b, int32_t nPad, float* c, int32_t ldc, int32_t rows,
                  int32_t depth, bool accumulate) {
  int32_t i = 0;
  for (; i + 8 <= rows; i += 8, a += static_cast<intptr_t>(8) * K, c += static_cast<intptr_t>(8) * ldc) {
    __m256 acc[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
      acc[r] = accumulate ? _mm256_loadu_ps(c + static_cast<intptr_t>(r) * ldc) : _mm256_setzero_ps();
    const float* bk = b;
    for (int32_t k = 0; k < depth; ++k, bk += nPad) {
      const __m256 v = _mm256_loadu_ps(bk);
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r)
        acc[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + static_cast<intptr_t>(r) * K + k), v, acc[r]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) _mm256_storeu_ps(c + static_cast<intptr_t>(r) * ldc, acc[r]);
  }
  if (i < rows) gemm::GemmMicroKernel(a, K, b, nPad, c, ldc, rows - i, 8, depth, accumulate);
}

// C (+)= A B for the first C columns of B (rows nPad apart) and their C
// entries (rows ldc apart), with the lanes along 8 rows: each 8 x 8 block
// of A is transposed in registers, so that every fma serves 8 rows from one
// broadcast of B instead of 8 broadcasts of A. Every element is the same fma
// chain in increasing k, from +0.0 or from C; rows past the last 8 go one by
// one.
template <int C>
void FewColumns(const float* a, int32_t K, const float* b, int32_t nPad, float* c, int32_t ldc, int32_t rows,
                int32_t depth, bool accumulate) {
  const intptr_t k8 = K, np = nPad, cp = ldc;
  int32_t i = 0;
  for (; i + 8 <= rows; i += 8, a += 8 * k8, c += 8 * cp) {
    __m256 acc[C];
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j)
      acc[j] = accumulate ? _mm256_setr_ps(c[j], c[cp + j], c[2 * cp + j], c[3 * cp + j], c[4 * cp + j],
                                           c[5 * cp + j], c[6 * cp + j], c[7 * cp + j])
                          : _mm256_setzero_ps();
    int32_t k = 0;
    for (; k + 8 <= depth; k += 8) {
      __m256 u[8];
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) u[r] = _mm256_loadu_ps(a + r * k8 + k);
      // u[q] lane r = A[r][k + q].
      jk::Transpose8(u);
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q)
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) acc[j] = _mm256_fmadd_ps(u[q], _mm256_broadcast_ss(b + (k + q) * np + j), acc[j]);
    }
    for (; k < depth; ++k) {
      const __m256 u = _mm256_setr_ps(a[k], a[k8 + k], a[2 * k8 + k], a[3 * k8 + k], a[4 * k8 + k], a[5 * k8 + k],
                                      a[6 * k8 + k], a[7 * k8 + k]);
#pragma GCC unroll 4
      for (int j = 0; j < C; ++j) acc[j] = _mm256_fmadd_ps(u, _mm256_broadcast_ss(b + k * np + j), acc[j]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) {
      alignas(32) float v[8];
      _mm256_store_ps(v, acc[j]);
      for (int r = 0; r < 8; ++r) c[r * cp + j] = v[r];
    }
  }
  for (; i < rows; ++i, a += k8, c += cp) {
    for (int j = 0; j < C; ++j) {
      __m128 acc = accumulate ? _mm_set_ss(c[j]) : _mm_setzero_ps();
      for (int32_t k = 0; k < depth; ++k) acc = _mm_fmadd_ss(_mm_set_ss(a[k]), _mm_set_ss(b[k * np + j]), acc);
      c[j] = _mm_cvtss_f32(acc);
    }
  }
}

// The product of one lone group of 8 columns of B (rows nPad apart), of
// which only the first `valid` are positions of the tile, into C (rows ldc
// apart): EightColumns, or FewColumns for 1 to 4 positions.
inline void LastGroupProduct(const float* a, int32_t K, const float* b, int32_t nPad, float* c, int32_t ldc,
                             int32_t mTile, int32_t kTile, bool accumulate, int32_t valid) {
  switch (valid) {
    case 1: FewColumns<1>(a, K, b, nPad, c, ldc, mTile, kTile, accumulate); break;
    case 2: FewColumns<2>(a, K, b, nPad, c, ldc, mTile, kTile, accumulate); break;
    case 3: FewColumns<3>(a, K, b, nPad, c, ldc, mTile, kTile, accumulate); break;
    case 4: FewColumns<4>(a, K, b, nPad, c, ldc, mTile, kTile, accumulate); break;
    default: EightColumns(a, K, b, nPad, c, ldc, mTile, kTile, accumulate); break;
  }
}

// The product of one depth block over the first `columns` columns of B (a
// multiple of 8, B rows nPad apart) into C (rows ldc apart): the shared
// kernel, with a lone last group of 8 columns taken by LastGroupProduct
// (`valid`: the positions among the columns).
inline void TileProduct(const float* a, int32_t K, const float* column, int32_t nPad, int32_t columns, float* c,
                        int32_t ldc, int32_t mTile, int32_t kTile, bool accumulate, int32_t valid) {
  if (columns % 24 == 8) {
    const int32_t wide = columns - 8;
    if (wide > 0) gemm::GemmMicroKernel(a, K, column, nPad, c, ldc, mTile, wide, kTile, accumulate);
    LastGroupProduct(a, K, column + wide, nPad, c + wide, ldc, mTile, kTile, accumulate, valid - wide);
  } else {
    gemm::GemmMicroKernel(a, K, column, nPad, c, ldc, mTile, columns, kTile, accumulate);
  }
}

// ---- the last depth block, written out directly ------------------------------

// The micro-kernel's register block, R rows by G groups of 8 columns, for the
// last depth block of a tile: the accumulators start at the tile's partial
// sums (or +0.0 for a single block), take the same fma chain in increasing
// k, and then go to the output rows with the write-out's bias addition and
// clamp, instead of through the output tile. Only the first `valid` columns
// of the block are stored.
template <int R, int G, bool kBias>
__attribute__((always_inline)) inline void FinalBlock(const float* a, intptr_t K, const float* b, intptr_t nPad,
                                                      const float* c, intptr_t ldc, int32_t depth, bool accumulate,
                                                      float* out, intptr_t N, const float* beta, __m256 m8,
                                                      int32_t valid) {
  __m256 acc[R][G];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[i][g] = accumulate ? _mm256_loadu_ps(c + i * ldc + 8 * g) : _mm256_setzero_ps();
  for (int32_t k = 0; k < depth; ++k, b += nPad) {
    __m256 bk[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) bk[g] = _mm256_loadu_ps(b + 8 * g);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      const __m256 aik = _mm256_broadcast_ss(a + i * K + k);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[i][g] = _mm256_fmadd_ps(aik, bk[g], acc[i][g]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const __m256 b8 = kBias ? _mm256_set1_ps(beta[i]) : _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m256 v = acc[i][g];
      if (kBias) v = _mm256_add_ps(v, b8);
      // max(v, m) is v when v > m and m otherwise, NaN included.
      v = _mm256_max_ps(v, m8);
      float* const o = out + i * N + 8 * g;
      if (8 * g + 8 <= valid)
        _mm256_storeu_ps(o, v);
      else if (8 * g < valid)
        _mm256_maskstore_ps(o, LaneMask(0, valid - 8 * g), v);
    }
  }
}

// One row block of R rows across `columns` columns (a multiple of 8), as
// the micro-kernel walks them: 24 at a time, then one block of 16 or of 8.
template <int R, bool kBias>
inline void FinalRows(const float* a, intptr_t K, const float* b, intptr_t nPad, int32_t columns, const float* c,
                      intptr_t ldc, int32_t depth, bool accumulate, float* out, intptr_t N, const float* beta,
                      __m256 m8, int32_t nTile) {
  int32_t j = 0;
  for (; j + 24 <= columns; j += 24)
    FinalBlock<R, 3, kBias>(a, K, b + j, nPad, c + j, ldc, depth, accumulate, out + j, N, beta, m8, nTile - j);
  const int32_t left = columns - j;
  if (left >= 16)
    FinalBlock<R, 2, kBias>(a, K, b + j, nPad, c + j, ldc, depth, accumulate, out + j, N, beta, m8, nTile - j);
  else if (left >= 8)
    FinalBlock<R, 1, kBias>(a, K, b + j, nPad, c + j, ldc, depth, accumulate, out + j, N, beta, m8, nTile - j);
}

// The last depth block of a tile straight into its output rows (out: row
// c0 of the plane at position p0, rows N apart; beta: the tile's bias), over
// the first `columns` columns of B (rows nPad apart), the partial sums at c
// (rows ldc apart; c may be out itself, each block being read before it is
// written), the first nTile of the columns stored.
template <bool kBias>
void FinalProduct(const float* a, int32_t K, const float* column, int32_t nPad, int32_t columns, const float* c,
                  int32_t ldc, int32_t mTile, int32_t kTile, bool accumulate, float* out, int32_t N,
                  const float* beta, float outputMin, int32_t nTile) {
  const __m256 m8 = _mm256_set1_ps(outputMin);
  const intptr_t k = K, np = nPad, cp = ldc, n = N;
  int32_t i = 0;
  for (; i + 4 <= mTile; i += 4)
    FinalRows<4, kBias>(a + i * k, k, column, np, columns, c + i * cp, cp, kTile, accumulate, out + i * n, n,
                        kBias ? beta + i : nullptr, m8, nTile);
  const float* const ai = a + i * k;
  const float* const ci = c + i * cp;
  float* const oi = out + i * n;
  const float* const bi = kBias ? beta + i : nullptr;
  switch (mTile - i) {
    case 3: FinalRows<3, kBias>(ai, k, column, np, columns, ci, cp, kTile, accumulate, oi, n, bi, m8, nTile); break;
    case 2: FinalRows<2, kBias>(ai, k, column, np, columns, ci, cp, kTile, accumulate, oi, n, bi, m8, nTile); break;
    case 1: FinalRows<1, kBias>(ai, k, column, np, columns, ci, cp, kTile, accumulate, oi, n, bi, m8, nTile); break;
    default: break;
  }
}

// ---- channel blocks sharing one gather ---------------------------------------

// Most channels whose last, ragged group of 8 columns keeps its partial sums
// in the output-tile half: 8 floats per channel.
constexpr int32_t kSharedChannels = kScratchBytes / 2 / sizeof(float) / 8 / kTileChannels * kTileChannels;
static_assert(kSharedChannels >= 2 * kTileChannels, "the output-tile half holds the ragged groups");

// Channels [cLo, cHi) (cHi - cLo <= kSharedChannels) at positions p0 ..
// p0 + nTile - 1 of one plane, for K > 64: each depth block is gathered
// once and multiplied for every channel block. The partial sums of whole
// groups of 8 positions stay in the output rows themselves (the work index
// owns them); a last group that runs past the positions keeps its sums in
// the output-tile half (side, rows of 8). The last depth block adds the
// bias and clamps in place. Each element is the chain of the one-tile path:
// +0.0, one fma per depth index in increasing order, the bias, the clamp.
void SharedColumns(const JkConvRecord& r, GatherFn gather, const GatherShape& shape, const float* weights,
                   const float* bias, float* outPlane, int32_t cLo, int32_t cHi, int32_t p0, int32_t nTile,
                   float* column, float* side) {
  const int32_t N = r.outputSpatialSize;
  const int32_t K = r.inChannelsPerGroup * r.kernelSpatialSize;
  const int32_t nPad = (nTile + 7) & ~7;
  // Columns whose sums live in the output rows; a ragged last group does not.
  const int32_t whole = nTile == nPad ? nPad : nPad - 8;
  PrefetchWeightBlock(weights + static_cast<intptr_t>(cLo) * K, K, Min(cHi - cLo, kTileChannels), 0);
  for (int32_t k0 = 0; k0 < K; k0 += kTileDepth) {
    const int32_t kTile = Min(K - k0, kTileDepth);
    const bool last = k0 + kTileDepth >= K;
    gather(shape, column, nPad, k0, kTile, p0, nTile);
    for (int32_t c0 = cLo; c0 < cHi; c0 += kTileChannels) {
      const int32_t mTile = Min(cHi - c0, kTileChannels);
      const float* const a = weights + static_cast<intptr_t>(c0) * K + k0;
      // The next channel block's slice of this depth block, or the first
      // channel block's slice of the next one, is fetched meanwhile.
      const int32_t cNext = c0 + kTileChannels;
      if (cNext < cHi)
        PrefetchWeightBlock(weights + static_cast<intptr_t>(cNext) * K, K, Min(cHi - cNext, kTileChannels), k0);
      else if (!last)
        PrefetchWeightBlock(weights + static_cast<intptr_t>(cLo) * K, K, Min(cHi - cLo, kTileChannels),
                            k0 + kTileDepth);
      float* const out = outPlane + static_cast<intptr_t>(c0) * N + p0;
      float* const s = side + static_cast<intptr_t>(c0 - cLo) * 8;
      const bool accumulate = k0 > 0;
      if (!last) {
        if (whole > 0) TileProduct(a, K, column, nPad, whole, out, N, mTile, kTile, accumulate, whole);
        if (whole < nPad)
          LastGroupProduct(a, K, column + whole, nPad, s, 8, mTile, kTile, accumulate, nTile - whole);
        continue;
      }
      const float* const beta = r.hasBias ? bias + c0 : nullptr;
      if (r.hasBias) {
        if (whole > 0)
          FinalProduct<true>(a, K, column, nPad, whole, out, N, mTile, kTile, accumulate, out, N, beta, r.outputMin,
                             whole);
        if (whole < nPad)
          FinalProduct<true>(a, K, column + whole, nPad, 8, s, 8, mTile, kTile, accumulate, out + whole, N, beta,
                             r.outputMin, nTile - whole);
      } else {
        if (whole > 0)
          FinalProduct<false>(a, K, column, nPad, whole, out, N, mTile, kTile, accumulate, out, N, nullptr,
                              r.outputMin, whole);
        if (whole < nPad)
          FinalProduct<false>(a, K, column + whole, nPad, 8, s, 8, mTile, kTile, accumulate, out + whole, N,
                              nullptr, r.outputMin, nTile - whole);
      }
    }
  }
}

void EnsureScratch(JkConvRecord* r) {
  if (r->columnBuffer) return;
  void* scratch = rt::g_hostFunctions.Malloc(kScratchBytes, kScratchAlignment, kScratchLabel, 0);
  if (!scratch) rt::RaiseError("System.OutOfMemoryException", "");
  r->columnBuffer = static_cast<float*>(scratch);
  r->outputTile = r->columnBuffer + kScratchBytes / 2 / sizeof(float);
}

}  // namespace

bool GeneralPlaneTiles(JkConvRecord* r, int32_t plane, int32_t tileBegin, int32_t tileEnd, GatherFn gather,
                       const GatherShape& shape0) {
  const int32_t M = r->outChannelsPerGroup;
  const int32_t N = r->outputSpatialSize;
  const int32_t K = r->inChannelsPerGroup * r->kernelSpatialSize;
  const bool alongPositions = JkConvBandsAlongPositions(M, N);
  // The channels the tiles share their gathers across.
  const int32_t cLo = alongPositions ? 0 : tileBegin * kTileChannels;
  const int32_t cHi = alongPositions ? M : Min(M, tileEnd * kTileChannels);
  // One channel block has nothing to share; one depth block shares its
  // gather already (GeneralPlaneTile); LanesTile gathers nothing.
  // (The caller then takes GeneralPlaneTile, apart from this frame.)
  if (K <= kTileDepth || cHi - cLo <= kTileChannels || LanesTileApplies(*r)) return false;
  EnsureScratch(r);
  const int32_t group = plane % r->groups;
  GatherShape shape = shape0;
  shape.input = r->input + static_cast<intptr_t>(plane) * r->inChannelsPerGroup * r->inputSpatialSize;
  float* const outPlane = r->output + static_cast<intptr_t>(plane) * M * N;
  const float* const weights = r->weights + static_cast<intptr_t>(group) * M * K;
  const float* const bias = r->hasBias ? r->bias + static_cast<intptr_t>(group) * M : nullptr;
  const int32_t pBegin = alongPositions ? tileBegin * kTilePositions : 0;
  const int32_t pEnd = alongPositions ? Min(N, tileEnd * kTilePositions) : N;
  for (int32_t p0 = pBegin; p0 < pEnd; p0 += kTilePositions) {
    const int32_t nTile = Min(N - p0, kTilePositions);
    for (int32_t c = cLo; c < cHi; c += kSharedChannels)
      SharedColumns(*r, gather, shape, weights, bias, outPlane, c, Min(cHi, c + kSharedChannels), p0, nTile,
                    r->columnBuffer, r->outputTile);
  }
  return true;
}

void GeneralPlaneTile(JkConvRecord* r, int32_t plane, int32_t tile, GatherFn gather, const GatherShape& shape0) {
  EnsureScratch(r);
  float* const column = r->columnBuffer;
  float* const tileC = r->outputTile;

  const int32_t group = plane % r->groups;
  const int32_t M = r->outChannelsPerGroup;
  const int32_t N = r->outputSpatialSize;
  const int32_t K = r->inChannelsPerGroup * r->kernelSpatialSize;
  GatherShape shape = shape0;
  shape.input = r->input + static_cast<intptr_t>(plane) * r->inChannelsPerGroup * r->inputSpatialSize;
  float* const outPlane = r->output + static_cast<intptr_t>(plane) * M * N;
  const float* const weights = r->weights + static_cast<intptr_t>(group) * M * K;
  const float* const bias = r->hasBias ? r->bias + static_cast<intptr_t>(group) * M : nullptr;

  const bool lanes = LanesTileApplies(*r);
  // With a single depth block the column buffer holds the whole depth of a
  // tile's positions; the channel blocks of one band of positions share it.
  // (p0 of the gather it holds; -1: none, or overwritten by LanesTile.)
  int32_t columnFor = -1;
  int32_t cBegin, cEnd, cStep, pBegin, pEnd, pStep;
  if (JkConvBandsAlongPositions(M, N)) {
    cBegin = 0, cEnd = M, cStep = kTileChannels;
    pBegin = tile * kTilePositions, pEnd = Min(N, pBegin + kTilePositions), pStep = kTilePositions;
  } else {
    cBegin = tile * kTileChannels, cEnd = Min(M, cBegin + kTileChannels), cStep = kTileChannels;
    pBegin = 0, pEnd = N, pStep = kTilePositions;
  }
  for (int32_t c0 = cBegin; c0 < cEnd; c0 += cStep) {
    const int32_t mTile = Min(M - c0, kTileChannels);
    for (int32_t p0 = pBegin; p0 < pEnd; p0 += pStep) {
      const int32_t nTile = Min(N - p0, kTilePositions);
      const int32_t nPad = (nTile + 7) & ~7;
      if (lanes && LanesTile(*r, shape, weights, bias, outPlane, c0, p0, mTile, nTile)) {
        columnFor = -1;
        continue;
      }
      if (K > 0 && K <= kTileDepth) {
        // One depth block: the column buffer, gathered once for all the
        // channel blocks of these positions. (Reading the depth rows of a
        // 1 x 1 window in place from the input planes, streams far apart,
        // measured slower inside a model run than this copy.)
        const float* const a = weights + static_cast<intptr_t>(c0) * K;
        PrefetchWeightBlock(a, K, mTile, 0);
        if (columnFor != p0) {
          gather(shape, column, nPad, 0, K, p0, nTile);
          columnFor = p0;
        }
        float* const out = outPlane + static_cast<intptr_t>(c0) * N + p0;
        if (r->hasBias)
          FinalProduct<true>(a, K, column, nPad, nPad, tileC, nPad, mTile, K, false, out, N, bias + c0, r->outputMin,
                             nTile);
        else
          FinalProduct<false>(a, K, column, nPad, nPad, tileC, nPad, mTile, K, false, out, N, nullptr, r->outputMin,
                              nTile);
        continue;
      }
      if (K > 0) {
        const float* const a = weights + static_cast<intptr_t>(c0) * K;
        PrefetchWeightBlock(a, K, mTile, 0);
        for (int32_t k0 = 0; k0 < K; k0 += kTileDepth) {
          const int32_t kTile = Min(K - k0, kTileDepth);
          // The weight rows lie K floats apart; the next block's slices are
          // fetched while this block is gathered and multiplied.
          if (k0 + kTileDepth < K) PrefetchWeightBlock(a, K, mTile, k0 + kTileDepth);
          gather(shape, column, nPad, k0, kTile, p0, nTile);
          if (k0 + kTileDepth < K) {
            TileProduct(a + k0, K, column, nPad, nPad, tileC, nPad, mTile, kTile, k0 > 0, nTile);
            continue;
          }
          // The last block adds the bias, clamps and writes the outputs.
          float* const out = outPlane + static_cast<intptr_t>(c0) * N + p0;
          if (r->hasBias)
            FinalProduct<true>(a + k0, K, column, nPad, nPad, tileC, nPad, mTile, kTile, k0 > 0, out, N, bias + c0,
                               r->outputMin, nTile);
          else
            FinalProduct<false>(a + k0, K, column, nPad, nPad, tileC, nPad, mTile, kTile, k0 > 0, out, N, nullptr,
                                r->outputMin, nTile);
        }
        continue;
      }
      // No products: every output is the bias (or 0), clamped.
      ZeroSegment(tileC, mTile * nPad, tileC + mTile * nPad);
      for (int32_t m = 0; m < mTile; ++m) {
        float* out = outPlane + static_cast<intptr_t>(c0 + m) * N + p0;
        const float* t = tileC + static_cast<intptr_t>(m) * nPad;
        if (r->hasBias)
          WriteRow<true>(out, t, nTile, bias[c0 + m], r->outputMin);
        else
          WriteRow<false>(out, t, nTile, 0.0f, r->outputMin);
      }
    }
  }
}

}  // namespace jk::conv
