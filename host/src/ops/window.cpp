/*
 * Works out, for each spatial axis of a sliding window, how many positions the window takes and
 * how much padding lies before and after the input. Attributes are first given defaults and
 * checked on all axes, because the later divisions and products rely on positive values below
 * 2^31. The SAME modes then fix the output size and derive the pads from it, while the others
 * start from the pads and derive the output size. Input that does not fit raises ShapeError, so a
 * returned geometry is complete.
 */
#include "jkhost/ops/window.h"

#include <cstdint>
#include <string>

#include "jkhost/errors.h"

namespace jkhost {

namespace {

// An empty list means the attribute was not given. For pads the caller asks for n = 2 * axes
// entries, since they hold a begin and an end for each axis.
std::vector<int64_t> OrDefault(const char* what, const char* name, const std::vector<int64_t>& v, size_t n,
                               int64_t fallback) {
  if (v.empty()) return std::vector<int64_t>(n, fallback);
  if (v.size() != n)
    throw ShapeError(std::string(what) + ": " + name + " has " + std::to_string(v.size()) + " values for " +
                     std::to_string(n) + " spatial axes");
  return v;
}

// Both helpers need b > 0. Integer division truncates toward zero, so negative values take their
// own branch: CeilDiv(7, 2) is 4 and CeilDiv(-7, 2) is -3.
int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
// Rounds toward negative infinity: FloorDiv(7, 2) is 3 and FloorDiv(-7, 2) is -4.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

WindowGeometry ComputeWindow(const char* what, const std::vector<int64_t>& spatialInput,
                             const WindowAttributes& a) {
  const size_t n = spatialInput.size();
  WindowGeometry g;
  g.input = spatialInput;
  // The kernel has no default, so an empty kernel_shape is rejected unless there are no spatial
  // axes.
  if (a.kernelShape.size() != n)
    throw ShapeError(std::string(what) + ": kernel_shape has " + std::to_string(a.kernelShape.size()) +
                     " values for " + std::to_string(n) + " spatial axes");
  g.kernel = a.kernelShape;
  g.strides = OrDefault(what, "strides", a.strides, n, 1);
  g.dilations = OrDefault(what, "dilations", a.dilations, n, 1);
  std::vector<int64_t> pads = OrDefault(what, "pads", a.pads, 2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (g.kernel[i] < 1) throw ShapeError(std::string(what) + ": kernel_shape values must be at least 1");
    if (g.strides[i] < 1) throw ShapeError(std::string(what) + ": strides must be at least 1");
    if (g.dilations[i] < 1) throw ShapeError(std::string(what) + ": dilations must be at least 1");
    if (pads[i] < 0 || pads[n + i] < 0) throw ShapeError(std::string(what) + ": pads must not be negative");
    if (spatialInput[i] < 1) throw ShapeError(std::string(what) + ": spatial input sizes must be at least 1");
    // Job records hold 32-bit sizes; larger values also keep the arithmetic
    // below from overflowing.
    if (g.kernel[i] > INT32_MAX || g.strides[i] > INT32_MAX || g.dilations[i] > INT32_MAX || pads[i] > INT32_MAX ||
        pads[n + i] > INT32_MAX || spatialInput[i] > INT32_MAX)
      throw ShapeError(std::string(what) + ": kernel_shape, strides, dilations, pads and spatial sizes must be below 2^31");
  }
  // The conditional yields a temporary string, and binding it to a const reference keeps it alive
  // until the function returns.
  const std::string& mode = a.autoPad.empty() ? std::string("NOTSET") : a.autoPad;
  if (mode != "NOTSET" && mode != "SAME_UPPER" && mode != "SAME_LOWER" && mode != "VALID")
    throw ShapeError(std::string(what) + ": unknown auto_pad value '" + mode + "'");

  g.output.resize(n);
  g.padBegin.resize(n);
  g.padEnd.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t in = spatialInput[i];
    // The input span one window covers, gaps included: kernel 3 with dilation 2 covers 5 elements.
    const int64_t extent = (g.kernel[i] - 1) * g.dilations[i] + 1;
    const int64_t s = g.strides[i];
    if (mode == "SAME_UPPER" || mode == "SAME_LOWER") {
      int64_t out = CeilDiv(in, s);
      // The padding needed for the last window to end at the padded edge. Input 5, stride 2 and
      // extent 4 give out 3 and total 3: SAME_UPPER pads 1 and 2, SAME_LOWER 2 and 1. Explicit
      // pads are not used in these modes.
      int64_t total = (out - 1) * s + extent - in;
      // A stride longer than the window can leave input uncovered: input 6, stride 4 and extent 1
      // give -1, which becomes no padding.
      if (total < 0) total = 0;
      int64_t small = total / 2;
      g.padBegin[i] = mode == "SAME_UPPER" ? small : total - small;
      g.padEnd[i] = total - g.padBegin[i];
      g.output[i] = out;
    } else {
      int64_t begin = mode == "VALID" ? 0 : pads[i];
      int64_t end = mode == "VALID" ? 0 : pads[n + i];
      // The distance the window can travel from its first position. Zero still gives one output; a
      // negative span means it does not fit even once.
      int64_t span = in + begin + end - extent;
      if (span < 0)
        throw ShapeError(std::string(what) + ": the window of " + std::to_string(extent) +
                         " is larger than the padded input of " + std::to_string(in + begin + end) + " on axis " +
                         std::to_string(i));
      // VALID keeps every window inside the input whatever ceil_mode says:
      // its output size is ceil((in - extent + 1) / stride) either way.
      const bool ceil = a.ceilMode && mode != "VALID";
      // Input 6, extent 3 and stride 2 without pads have span 3: rounding down gives 2 outputs,
      // rounding up gives 3.
      int64_t out = (ceil ? CeilDiv(span, s) : FloorDiv(span, s)) + 1;
      // With ceil_mode the last window must still start inside the input or
      // its leading pad.
      if (ceil && (out - 1) * s >= in + begin) --out;
      g.output[i] = out;
      g.padBegin[i] = begin;
      g.padEnd[i] = end;
    }
  }
  return g;
}

}  // namespace jkhost
