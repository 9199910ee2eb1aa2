// One float function applied element by element on the host's pool, shared
// by the glue operators' mapping files.
#pragma once

#include <vector>

#include "broadcast.h"
#include "jkhost/model/op_table.h"

namespace jkhost::model {

// y = f(x) per element of a float32 input, in parallel slices.
template <typename F>
std::vector<Tensor> FloatMap(const NodeContext& node, F f) {
  node.RequireType(0, {DType::F32});
  const Tensor& x = node.Input(0);
  Tensor y = node.NewOutput(0, DType::F32, x.shape());
  const float* p = x.data<float>();
  float* q = y.data<float>();
  node.host().ParallelFor(x.size(), kElementGrain, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) q[i] = f(p[i]);
  });
  return {y};
}

// The same for a function computed in double, rounded once to float.
template <typename F>
std::vector<Tensor> FloatMapInDouble(const NodeContext& node, F f) {
  return FloatMap(node, [f](float x) { return static_cast<float>(f(static_cast<double>(x))); });
}

}  // namespace jkhost::model
