// Softmax and LogSoftmax operators over SoftmaxJob and LogSoftmaxJob.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost {

// Which elements form one normalised row.
//   Single   the one axis `axis` (ONNX opset 13 on; default axis -1)
//   Flatten  the input coerced to 2-D at `axis`: every row is the
//            dims[axis:] block of one leading index (ONNX before opset 13;
//            default axis 1, axis may equal the rank)
enum class SoftmaxAxes { Single, Flatten };

// float32 input of rank 1 or more (rank 0 is accepted under Flatten only at
// axis 0); axis may be negative. The output has the input's shape.
//
// Where the result differs from exact arithmetic: the row maximum starts at
// -3.4028235e38, so a row of -inf gives NaN everywhere (as the ONNX
// formula does); a row holding +inf or NaN gives NaN everywhere. Sums over
// contiguous rows of 8 or more elements are taken in lanes (last bits).
Tensor Softmax(Host& host, const Tensor& x, int64_t axis, SoftmaxAxes axes = SoftmaxAxes::Single);
Tensor LogSoftmax(Host& host, const Tensor& x, int64_t axis, SoftmaxAxes axes = SoftmaxAxes::Single);

}  // namespace jkhost
