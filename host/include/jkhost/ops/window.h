// Window geometry shared by the pooling and convolution operators: output
// sizes and leading pads under the ONNX rules for strides, dilations, pads,
// auto_pad and ceil_mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jkhost {

struct WindowAttributes {
  std::vector<int64_t> kernelShape;  // per spatial axis
  std::vector<int64_t> strides;      // empty: all 1
  std::vector<int64_t> dilations;    // empty: all 1
  std::vector<int64_t> pads;         // [begin..., end...]; empty: all 0
  std::string autoPad = "NOTSET";    // NOTSET, SAME_UPPER, SAME_LOWER, VALID
  bool ceilMode = false;
};

struct WindowGeometry {
  std::vector<int64_t> input;     // spatial input sizes
  std::vector<int64_t> output;    // spatial output sizes
  std::vector<int64_t> kernel;
  std::vector<int64_t> strides;
  std::vector<int64_t> dilations;
  std::vector<int64_t> padBegin;  // leading pads actually used
  std::vector<int64_t> padEnd;
};

// Validates the attributes against the spatial input sizes and computes the
// output sizes. Throws ShapeError naming the attribute at fault. `what` names
// the operator in messages.
WindowGeometry ComputeWindow(const char* what, const std::vector<int64_t>& spatialInput,
                             const WindowAttributes& attributes);

}  // namespace jkhost
