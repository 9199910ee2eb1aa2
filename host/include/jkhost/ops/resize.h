// Resampling operators: Resize, Upsample and RoiAlign.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost {

// How Resize runs its jobs. Automatic picks, per call: a copy when no axis
// changes; UpsampleNearest2DJob for nearest whole-number enlargement of the
// last two axes; one ResizeAxisJob pass for a single resized axis among the
// last three that is not the last; otherwise the resample table jobs and one
// gather over the last two or three axes, with one-axis passes for resized
// axes in front of them. AxisPasses runs one ResizeAxisJob per resized axis;
// Gather runs the table jobs and one gather (every resized axis among the
// last three). Steps that shrink the tensor run before steps that enlarge
// it, so no intermediate tensor is larger than both the input and the output.
enum class ResizePath { Automatic, AxisPasses, Gather };

// ONNX Resize attributes and the scales or sizes input (exactly one of the
// two, one value per axis).
//   mode: "nearest" or "linear" ("cubic" is refused with UnsupportedError);
//   coordinateTransformationMode: "half_pixel", "pytorch_half_pixel",
//     "align_corners", "asymmetric" or "tf_half_pixel_for_nn"
//     ("tf_crop_and_resize" and "half_pixel_symmetric" are refused with
//     UnsupportedError);
//   nearestMode: "round_prefer_floor", "round_prefer_ceil", "floor" or "ceil".
// Output lengths: sizes, or floor(input length * scale). Each axis maps
// output position y to a source coordinate scale' * y + offset' (computed in
// double, rounded to float once; the rounding rule of nearestMode shifts the
// offset by 0.5 where it needs to), which the jobs evaluate with one fused
// multiply-add in float. Linear interpolation clamps to the edge positions,
// as ONNX does. Nearest copies 32-bit words and so takes float32 and int32;
// linear takes float32.
//
// Where the result differs from ONNX: coordinates are float, not double, so
// a source coordinate that lies within a float rounding of a rounding
// boundary may pick the neighbouring position; linear results are within a
// few ulp of the exact blend (the gathers blend per axis in float).
struct ResizeAttributes {
  std::string mode = "nearest";
  std::string coordinateTransformationMode = "half_pixel";
  std::string nearestMode = "round_prefer_floor";
  std::vector<float> scales;
  std::vector<int64_t> sizes;
  ResizePath path = ResizePath::Automatic;
};

Tensor Resize(Host& host, const Tensor& x, const ResizeAttributes& attributes);

// ONNX Upsample (opsets 7 and 9): scales of at least 1 per axis, output
// lengths floor(input length * scale). "nearest" takes source position
// floor(y / scale) (np.repeat for whole-number scales; the 2-D whole-number
// case runs as UpsampleNearest2DJob); "linear" blends with the asymmetric
// transform y / scale.
Tensor Upsample(Host& host, const Tensor& x, const std::vector<float>& scales, const std::string& mode);

// ONNX RoiAlign (opsets 10 and 16).
//   mode "avg" or "max"; outputHeight, outputWidth >= 1; samplingRatio >= 0
//   (0: adaptive, ceil(roi size / output size) samples per bin and axis);
//   coordinateTransformationMode "half_pixel" (shifts by -0.5, no minimum roi
//   size) or "output_half_pixel" (opset 10 behaviour: rois at least 1 x 1).
// x [N, C, H, W] float32, rois [R, 4] float32 (x1, y1, x2, y2), batchIndices
// [R] int64 or int32, each in [0, N). Output [R, C, outputHeight, outputWidth].
//
// Where the result differs from ONNX: a sample exactly on the far edge
// (y = H or x = W) is skipped, not clamped to the last row or column; "max"
// takes the largest of the four weighted corners of every sample, starting
// from 0 (an all-negative bin gives +0.0); bin sizes are divided through a
// refined reciprocal estimate (within an ulp of the division).
struct RoiAlignAttributes {
  std::string mode = "avg";
  int64_t outputHeight = 1;
  int64_t outputWidth = 1;
  int64_t samplingRatio = 0;
  float spatialScale = 1.0f;
  std::string coordinateTransformationMode = "half_pixel";
};

Tensor RoiAlign(Host& host, const Tensor& x, const Tensor& rois, const Tensor& batchIndices,
                const RoiAlignAttributes& attributes);

}  // namespace jkhost
