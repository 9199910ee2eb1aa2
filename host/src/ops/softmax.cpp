// Softmax operators: validate the axis, view the tensor as [outer, length,
// inner] and run the member of the softmax family that computes the result.
#include "jkhost/ops/softmax.h"

#include <string>

#include "jkhost/errors.h"
#include "jobkernels/records/softmax.h"
#include "kernels/softmax/softmax.h"

namespace jkhost {

namespace {

constexpr int64_t kLimit = int64_t{1} << 31;  // element offsets are signed 32-bit

const char* Name(jk::softmax::Result result) {
  return result == jk::softmax::Result::Softmax ? "Softmax" : "LogSoftmax";
}

Tensor RunSoftmax(Host& host, jk::softmax::Result result, const Tensor& x, int64_t axisAttribute, SoftmaxAxes axes) {
  const std::string what = Name(result);
  if (x.dtype() != DType::F32)
    throw UnsupportedError(what + ": input type " + DTypeName(x.dtype()) + " is not computed by the kernels");
  if (x.size() >= kLimit) throw ShapeError(what + ": tensor " + ShapeString(x.shape()) + " has 2^31 elements or more");
  const int64_t rank = static_cast<int64_t>(x.rank());
  // Single: axis in [-rank, rank). Flatten: in [-rank, rank], the coercion
  // point of the 2-D view.
  const int64_t upper = axes == SoftmaxAxes::Single ? rank - 1 : rank;
  if (axes == SoftmaxAxes::Single && rank == 0) throw ShapeError(what + ": input must have rank 1 or more");
  if (axisAttribute < -rank || axisAttribute > upper)
    throw ShapeError(what + ": axis " + std::to_string(axisAttribute) + " is out of range for rank " +
                     std::to_string(rank));
  const int64_t axis = axisAttribute < 0 ? axisAttribute + rank : axisAttribute;

  int64_t outer = 1, length = 1, inner = 1;
  for (int64_t i = 0; i < rank; ++i) {
    const int64_t d = x.dim(static_cast<size_t>(i));
    if (i < axis) outer *= d;
    else if (i == axis || axes == SoftmaxAxes::Flatten) length *= d;
    else inner *= d;
  }
  Tensor y(DType::F32, x.shape());
  if (x.size() == 0) return y;
  JkSoftmaxRecord record{x.data<float>(), y.data<float>(), static_cast<int32_t>(length), static_cast<int32_t>(inner)};
  host.Run(jk::softmax::JobFor(result), record, static_cast<int32_t>(outer * inner));
  return y;
}

}  // namespace

Tensor Softmax(Host& host, const Tensor& x, int64_t axis, SoftmaxAxes axes) {
  return RunSoftmax(host, jk::softmax::Result::Softmax, x, axis, axes);
}

Tensor LogSoftmax(Host& host, const Tensor& x, int64_t axis, SoftmaxAxes axes) {
  return RunSoftmax(host, jk::softmax::Result::LogSoftmax, x, axis, axes);
}

}  // namespace jkhost
