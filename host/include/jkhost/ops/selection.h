// Padding and selection operators: Pad, TopK and NonMaxSuppression.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost {

// The border modes of ONNX Pad.
enum class PadMode { Constant, Reflect, Edge, Wrap };

// ONNX Pad (opset 11 and later). x is float32 or int32 of any rank; pads is
// [begin..., end...] over `axes` (negative axes count from the end; empty:
// every axis, in order); a negative pad removes elements. constantValue, for
// the constant mode, is null (zero) or a one-element tensor of x's type.
// Output dimension d is x.dim(d) + begin + end.
//
// Where the result differs from ONNX or is refused:
// - reflect with a pad of at least the axis size on an axis of two or more
//   elements is refused with UnsupportedError naming pads: the job mirrors
//   once and then repeats the edge element, where ONNX folds again;
// - reflect, edge and wrap need a non-empty input axis wherever the output
//   axis is not empty (ShapeError);
// - after dimensions without pads are merged, at most 8 may remain
//   (UnsupportedError otherwise).
// Positions are mapped as though the tensor were padded first and cropped
// afterwards: a crop on one side never changes the values mirrored in on the
// other.
Tensor Pad(Host& host, const Tensor& x, const std::vector<int64_t>& pads, PadMode mode = PadMode::Constant,
           const Tensor* constantValue = nullptr, const std::vector<int64_t>& axes = {});

// ONNX TopK. x is float32 or int32; k is 0 ... x.dim(axis); axis may be
// negative. values has x's type, indices are int64 positions along the axis;
// both are [..., k, ...]. The results are always sorted, best first, equal
// values by lower position (also for sorted = false, where ONNX leaves the
// order open). A NaN counts as larger than every number: it comes first for
// the largest and last for the smallest.
struct TopKResult {
  Tensor values;
  Tensor indices;
};
TopKResult TopK(Host& host, const Tensor& x, int64_t k, int64_t axis = -1, bool largest = true, bool sorted = true);

// ONNX NonMaxSuppression. boxes float32 [batches, boxes, 4], scores float32
// [batches, classes, boxes]. Returns int64 [selected, 3] rows of (batch,
// class, box), by batch, then class, then descending score (equal scores by
// lower box index). maxOutputBoxesPerClass <= 0 selects nothing; a pair of
// boxes suppresses when its IoU is strictly greater than iouThreshold; a box
// whose score is below scoreThreshold (when given) is never kept, while a
// score equal to it passes; a box whose score is NaN is never kept.
// centerPointBox 0: boxes as two opposite corners (y1, x1, y2, x2, either
// order); 1: centre and size (x, y, width, height); anything else is a
// ShapeError.
Tensor NonMaxSuppression(Host& host, const Tensor& boxes, const Tensor& scores, int64_t maxOutputBoxesPerClass,
                         float iouThreshold, std::optional<float> scoreThreshold, int64_t centerPointBox = 0);

}  // namespace jkhost
