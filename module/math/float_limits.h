// The most negative finite single, 0xFF7FFFFF (-3.4028235e38, not -inf):
// the initial value of every running maximum (the F32 maxima of the
// reductions, Softmax's maximum, max pooling) and the value of an empty
// maximum.
#pragma once

namespace jk {

inline constexpr float kMostNegativeF32 = -0x1.fffffep127f;

}  // namespace jk
