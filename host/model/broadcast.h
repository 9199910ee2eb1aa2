// Shared by the graph's glue operators: ONNX multidirectional broadcasting
// and strided element copies, both spread over the host's pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost::model {

// Work below this many elements per range is not worth another worker.
constexpr int64_t kElementGrain = 32768;

// The same for the arithmetic and the activations: kept small, since their
// operands are mostly the output of the parallel run just before, spread
// over the other workers' caches, and several workers fetch them back far
// faster than the caller alone (an Add over 25088 floats: 60 us on the
// caller, under 20 us on six workers).
constexpr int64_t kElementwiseGrain = 4096;

// The broadcast of the shapes, ShapeError (prefixed by `what`) when two
// dimensions are neither equal nor 1.
Shape BroadcastShape(const std::vector<const Shape*>& shapes, const std::string& what);

// Element strides of `shape` read as `out` (right-aligned, 0 on broadcast
// dimensions).
std::vector<int64_t> BroadcastStrides(const Shape& shape, const Shape& out);

// Row-major element strides.
std::vector<int64_t> Strides(const Shape& shape);

// Walks the output of `shape` in the ranges of a parallel run; after
// merging the dimensions every operand walks alike, the last dimension has
// stride 0 or 1 in each operand. `inner(offsets, n)` gets each operand's
// element offset and a run of n output elements along the last dimension.
struct BroadcastWalk {
  Shape shape;                                // merged output shape (at least one dimension)
  std::vector<std::vector<int64_t>> strides;  // per operand, per merged dimension
  int64_t count = 0;

  BroadcastWalk(const Shape& out, const std::vector<std::vector<int64_t>>& operandStrides);

  template <typename Inner>
  void Range(int64_t begin, int64_t end, Inner&& inner) const {
    const size_t rank = shape.size(), operands = strides.size();
    std::vector<int64_t> index(rank, 0), offset(operands, 0);
    int64_t rest = begin;
    for (size_t d = rank; d-- > 0;) {
      index[d] = rest % shape[d];
      rest /= shape[d];
    }
    for (size_t o = 0; o < operands; ++o)
      for (size_t d = 0; d < rank; ++d) offset[o] += index[d] * strides[o][d];
    int64_t p = begin;
    while (p < end) {
      const int64_t n = std::min(shape[rank - 1] - index[rank - 1], end - p);
      inner(offset.data(), n);
      p += n;
      // advance by n along the last dimension, carrying into the others
      index[rank - 1] += n;
      for (size_t o = 0; o < operands; ++o) offset[o] += n * strides[o][rank - 1];
      for (size_t d = rank - 1; d > 0 && index[d] == shape[d]; --d) {
        for (size_t o = 0; o < operands; ++o) offset[o] += strides[o][d - 1] - shape[d] * strides[o][d];
        index[d] = 0;
        ++index[d - 1];
      }
    }
  }
};

// Walks y, the broadcast of a and b, on the host's pool in ranges of at
// least `grain` elements: run(ra, sa, rb, sb, ry, n) gets n elements of y at
// ry, whose operands start at ra and rb and step by sa and sb elements.
template <typename TA, typename TB, typename TY, typename Run>
void ForEachBroadcastRun(Host& host, const Tensor& a, const Tensor& b, Tensor& y, Run run,
                         int64_t grain = kElementGrain) {
  const BroadcastWalk walk(y.shape(), {BroadcastStrides(a.shape(), y.shape()), BroadcastStrides(b.shape(), y.shape())});
  const TA* pa = a.data<TA>();
  const TB* pb = b.data<TB>();
  TY* py = y.data<TY>();
  const size_t last = walk.shape.size() - 1;
  const int64_t sa = walk.strides[0][last], sb = walk.strides[1][last];
  host.ParallelFor(walk.count, grain, [&](int64_t begin, int64_t end) {
    int64_t out = begin;
    walk.Range(begin, end, [&](const int64_t* offset, int64_t n) {
      run(pa + offset[0], sa, pb + offset[1], sb, py + out, n);
      out += n;
    });
  });
}

// dst[i] = src[base + sum(index_d * srcStrides_d)] over the row-major output
// of `shape`; elements of `elementSize` bytes. Runs on the host's pool.
void StridedCopy(Host& host, const void* src, int64_t base, const std::vector<int64_t>& srcStrides, void* dst,
                 const Shape& shape, size_t elementSize);

}  // namespace jkhost::model
