// Pooling operators: MaxPool, AveragePool, GlobalMaxPool, GlobalAveragePool.
#pragma once

#include "jkhost/host.h"
#include "jkhost/ops/window.h"
#include "jkhost/tensor.h"

namespace jkhost {

// ONNX pooling attributes. dilations other than 1 and storage_order = 1 are
// refused with UnsupportedError naming the attribute. AveragePool with
// count_include_pad = 1 pads the input with zeros (the Pad operator) and
// pools the padded tensor: every pad position inside a window counts, and a
// window that overhangs the end pad under ceil_mode is clipped there.
struct PoolAttributes : WindowAttributes {
  int64_t countIncludePad = 0;
  int64_t storageOrder = 0;
};

// x is [N, C, spatial...] with 1, 2 or 3 spatial axes, float32; 1-D runs as
// 2-D with height 1. The global pools take any number of spatial axes.
//
// Where the result differs from ONNX:
// - pads that place some window wholly in the padding (a pad as large as
//   the window) are refused with UnsupportedError naming pads: ONNX gives NaN
//   for an empty window, the jobs do not (with count_include_pad = 1 such a
//   window averages zeros and is computed);
// - MaxPool starts from -3.4028235e38 (the most negative finite float) and
//   keeps the running value only when it is greater than the next element:
//   a window of -inf gives -3.4028235e38, and a NaN counts only when it is
//   the last element of the window in row-major order.
// - AveragePool sums in a vector order: within a few ulp of the exact mean.
Tensor MaxPool(Host& host, const Tensor& x, const PoolAttributes& attributes);
Tensor AveragePool(Host& host, const Tensor& x, const PoolAttributes& attributes);
Tensor GlobalMaxPool(Host& host, const Tensor& x);
Tensor GlobalAveragePool(Host& host, const Tensor& x);

// The same into an existing output tensor y: float32 of exactly the output
// shape, not overlapping x (ShapeError otherwise, nothing written). A model
// runner passes its planned buffers here, so that a run allocates nothing.
void MaxPoolInto(Host& host, const Tensor& x, const PoolAttributes& attributes, Tensor& y);
void AveragePoolInto(Host& host, const Tensor& x, const PoolAttributes& attributes, Tensor& y);
void GlobalMaxPoolInto(Host& host, const Tensor& x, Tensor& y);
void GlobalAveragePoolInto(Host& host, const Tensor& x, Tensor& y);

}  // namespace jkhost
