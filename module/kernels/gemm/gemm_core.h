// The arithmetic core shared by the matrix-product and convolution jobs: the
// register-blocked micro-kernel, the two packing routines that bring stored
// blocks into its panel layouts, and the byte-block copy and clear helpers
// (with the null checks every kernel applies around them).
//
// Panels are row-major F32; strides count elements, not bytes, and no
// pointer or stride needs any alignment (every vector access is unaligned).
//   A panel  rows x depth     A(i, k) = a[i * strideA + k]
//   B panel  depth x columns  B(k, j) = b[k * strideB + j]
//   C block  rows x columns   C(i, j) = c[i * strideC + j]
// A B panel or C block whose logical width is not a multiple of 8 lives in a
// buffer whose row stride is the width rounded up to a multiple of 8; the
// packing routines zero the extra B columns, so the extra products are
// harmless and never copied out.
//
// All routines are reentrant, allocate nothing and touch only the memory
// passed to them.
#pragma once

#include <stdint.h>

namespace jk::gemm {

// C = (accumulate ? C : +0) then, for k = 0, 1, ..., depth - 1 in strictly
// increasing order, C(i, j) = fma(A(i, k), B(k, j), C(i, j)), one rounding
// per step, for every i < rows and every j in a whole group of 8 columns
// below `columns`. Columns past the last whole group of 8 are neither read
// nor written. With accumulate clear the old C is not read.
//
// Every element is one fma chain in increasing k, so its value does not
// depend on the block that computed it, and splitting the depth into
// consecutive calls (the later ones accumulating) gives the same bits as one
// call. Register block 4 x 24: 12 accumulators, three B vectors and one
// broadcast A value. Tests nothing: callers pass valid panels.
void GemmMicroKernel(const float* a, int32_t strideA, const float* b, int32_t strideB, float* c, int32_t strideC,
                     int32_t rows, int32_t columns, int32_t depth, bool accumulate);

// Copies a rows x columns block row by row, each row with the guarded
// CopyBlock. With padToEight each destination row first gets eight zeros at
// columns [floor8(columns), floor8(columns) + 8), so the columns from
// `columns` up to the next multiple of 8 end up zero (callers pass it only
// when columns is not a multiple of 8 and the destination stride is the
// rounded-up width). Raises "System.ArgumentNullException" with
// "destination" or "source" for a null row with something to write.
void PackRows(int32_t rows, int32_t columns, const float* source, int32_t sourceStride, float* destination,
              int32_t destinationStride, bool padToEight);

// destination[r * destinationStride + c] = source[c * sourceStride + r] for
// r < rows, c < columns: the transpose of a columns x rows source block, four
// destination rows at a time through 4 x 4 transposes. padToEight as in
// PackRows; with it a null destination row raises "destination" before
// anything is written to it. Without it nothing is tested.
void PackTransposed(int32_t rows, int32_t columns, const float* source, int32_t sourceStride, float* destination,
                    int32_t destinationStride, bool padToEight);

// Copies byteCount bytes forward, 32 at a time, then byte by byte. The
// regions must not overlap. No checks.
void CopyBlock(void* destination, const void* source, uint64_t byteCount);
// Sets byteCount bytes to zero, 32 at a time, then byte by byte. No checks.
void ClearBlock(void* destination, uint64_t byteCount);

// The forms every kernel calls. With byteCount > 0 a null destination raises
// "System.ArgumentNullException" with "destination"; otherwise (copy only) a
// null source raises it with "source". Nothing is written before the check.
void CopyBlockGuarded(void* destination, const void* source, uint64_t byteCount);
void ClearBlockGuarded(void* destination, uint64_t byteCount);

}  // namespace jk::gemm
