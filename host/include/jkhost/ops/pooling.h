// Pooling operators: MaxPool, AveragePool, GlobalMaxPool, GlobalAveragePool.
#pragma once

#include "jkhost/host.h"
#include "jkhost/ops/window.h"
#include "jkhost/tensor.h"

namespace jkhost {

// ONNX pooling attributes. dilations other than 1, count_include_pad = 1 and
// storage_order = 1 are refused with UnsupportedError naming the attribute.
struct PoolAttributes : WindowAttributes {
  int64_t countIncludePad = 0;
  int64_t storageOrder = 0;
};

// x is [N, C, spatial...] with 1, 2 or 3 spatial axes, float32.
Tensor MaxPool(Host& host, const Tensor& x, const PoolAttributes& attributes);
Tensor AveragePool(Host& host, const Tensor& x, const PoolAttributes& attributes);
Tensor GlobalMaxPool(Host& host, const Tensor& x);
Tensor GlobalAveragePool(Host& host, const Tensor& x);

}  // namespace jkhost
