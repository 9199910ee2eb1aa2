// Axis reductions, index reductions, Hardmax and cumulative sums.
#pragma once

#include <vector>

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost {

enum class ReduceOp { Sum, Mean, Max, Min, Prod, L1, L2, SumSquare, LogSum, LogSumExp };

// axes: the attribute or the input (negative values count from the end); an
// absent list is the empty list, as ONNX defines it: every axis, or none with
// noopWithEmptyAxes. float32 and, where ONNX allows it, int32.
struct ReduceAttributes {
  std::vector<int64_t> axes;
  bool keepdims = true;
  bool noopWithEmptyAxes = false;
};

// Where the result differs from ONNX:
// - Max and Min on float32 start from -3.4028235e38 (Min: +3.4028235e38), the
//   most negative (positive) finite float, and take each element in order
//   unless the running value is strictly greater (smaller): a reduction over
//   -inf values gives -3.4028235e38, and a NaN counts only when it is the
//   last element along the reduced axes in row-major order (ONNX gives NaN
//   whenever one is present);
// - LogSumExp of a row whose maximum is +inf gives +inf (NaN when the row
//   also holds a NaN); sums and LogSumExp add in a vector order, within a few
//   ulp of the sequential sum.
Tensor Reduce(Host& host, ReduceOp op, const Tensor& x, const ReduceAttributes& attributes);

// Output int64 indices, as ONNX defines them.
//
// Where the result differs from ONNX on float32 NaN:
// - ArgMax and ArgMin: a NaN becomes the running value and takes the index,
//   and the element right after it takes both back whatever its value, so a
//   NaN's index is the result only when it is the last element along the
//   axis (ONNX picks the first NaN);
// - Hardmax: a NaN takes the chosen position without becoming the running
//   best, and a later element greater than that best takes it back; the
//   output is still one 1 per row.
Tensor ArgMax(Host& host, const Tensor& x, int64_t axis, bool keepdims, bool selectLastIndex);
Tensor ArgMin(Host& host, const Tensor& x, int64_t axis, bool keepdims, bool selectLastIndex);
Tensor Hardmax(Host& host, const Tensor& x, int64_t axis);
// axis may be negative.
Tensor CumSum(Host& host, const Tensor& x, int64_t axis, bool exclusive, bool reverse);

}  // namespace jkhost
