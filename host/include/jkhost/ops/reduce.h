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

Tensor Reduce(Host& host, ReduceOp op, const Tensor& x, const ReduceAttributes& attributes);

// Output int64 indices, as ONNX defines them.
Tensor ArgMax(Host& host, const Tensor& x, int64_t axis, bool keepdims, bool selectLastIndex);
Tensor ArgMin(Host& host, const Tensor& x, int64_t axis, bool keepdims, bool selectLastIndex);
Tensor Hardmax(Host& host, const Tensor& x, int64_t axis);
// axis may be negative.
Tensor CumSum(Host& host, const Tensor& x, int64_t axis, bool exclusive, bool reverse);

}  // namespace jkhost
