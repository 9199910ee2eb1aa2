// The LSTM operator on MatMulJob and LSTMJob.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost {

// ONNX LSTM attributes.
//
// activations: 3 names per direction (f, g, h), forward first; empty means
// Sigmoid, Tanh, Tanh for every direction, and 3 names for a bidirectional
// layer serve both directions. Names are matched without regard to case
// against Relu, Tanh, Sigmoid, Affine, LeakyRelu, ThresholdedRelu,
// ScaledTanh, HardSigmoid, Elu, Softsign, Softplus; any other name is
// refused with UnsupportedError naming it.
//
// activationAlpha, activationBeta: consumed in the order of the activations
// by the functions that take the parameter (alpha: Affine, LeakyRelu,
// ThresholdedRelu, ScaledTanh, HardSigmoid, Elu; beta: Affine, ScaledTanh,
// HardSigmoid); once a list runs out the defaults apply (Affine 1, 0;
// LeakyRelu 0.01; ThresholdedRelu 1; ScaledTanh 1, 1; HardSigmoid 0.2, 0.5;
// Elu 1), and values left over are not used.
struct LSTMAttributes {
  std::vector<std::string> activations;
  std::vector<float> activationAlpha;
  std::vector<float> activationBeta;
  std::optional<float> clip;           // absent: no clip (a NaN clip clamps nothing either)
  std::string direction = "forward";   // "forward", "reverse" or "bidirectional"
  std::optional<int64_t> hiddenSize;   // absent: taken from W; present: must agree with W and R
  bool inputForget = false;            // couple the forget gate to the input gate: f = 1 - i
  int64_t layout = 0;                  // 0: [seq, batch, ...]; 1: [batch, seq, ...]
};

struct LSTMOutputs {
  Tensor y;   // layout 0: [seq, dirs, batch, hidden]; layout 1: [batch, seq, dirs, hidden]
  Tensor yH;  // layout 0: [dirs, batch, hidden]; layout 1: [batch, dirs, hidden]
  Tensor yC;  // as yH
};

// ONNX LSTM, float32. x: layout 0 [seq, batch, input], layout 1
// [batch, seq, input]; w [dirs, 4 hidden, input] and r [dirs, 4 hidden,
// hidden], gates i, o, f, c. Optional (null when absent): b [dirs, 8 hidden]
// (Wb then Rb), sequenceLens [batch] (int32 or int64, each in [0, seq]),
// initialH and initialC in the layout of yH, p [dirs, 3 hidden] (i, o, f).
//
// An item's rows of y past its sequence length are zeros, and its yH and yC
// are the states of its last valid step (the initial states for length 0).
// A reverse direction runs each item from its own last valid step back to
// step 0.
//
// Where the result differs from ONNX: the activations are the library's
// (the bounds of Tanh, Sigmoid and Softplus inputs at +-16 and +-60, and
// ThresholdedRelu keeps x equal to alpha); gate pre-activations and the
// products are float32 with one fma per peephole term and the products'
// dot products as fma chains.
LSTMOutputs LSTM(Host& host, const Tensor& x, const Tensor& w, const Tensor& r, const Tensor* b,
                 const Tensor* sequenceLens, const Tensor* initialH, const Tensor* initialC, const Tensor* p,
                 const LSTMAttributes& attributes);

// The weights in the layouts the layer's products read: W as given
// [dirs, 4 hidden, input], which products of many rows (seq * batch of 24
// or more) read transposed, packing its tiles; W^T [dirs, input, stride]
// and R^T [dirs, hidden, stride], rows of 4 hidden values padded to a
// stride that keeps them in distinct cache sets, read in place by products
// of few rows and by the recurrent product of every step; and W^T in
// panels of 24 gate columns [dirs, panels, input, 24] (the last panel
// zero-padded), which products of many rows on one worker read in place,
// one product per panel, instead of packing W once per band of rows; and
// R^T in panels likewise [dirs, panels, hidden, 24], over which the
// recurrent product of a batch of 4 or more on one worker runs as a batch
// of matrices. The operator above
// prepares R^T on every call (and neither form of W^T: for one call,
// packing W costs less than transposing it); an engine or model runner
// that runs a layer many times (one step per frame, say) prepares them all
// once with PrepareLSTMWeights, as it would reorder weights for any
// inference library, and calls the form below. wT, wPanels and rPanels
// may be left empty: the products they would serve then read W or R^T.
struct LSTMWeights {
  Tensor w;
  Tensor wT;
  Tensor rT;
  Tensor wPanels;
  Tensor rPanels;
};
LSTMWeights PrepareLSTMWeights(const Tensor& w, const Tensor& r);

// The same operator on prepared weights; the other inputs and the results
// as above.
LSTMOutputs LSTM(Host& host, const Tensor& x, const LSTMWeights& weights, const Tensor* b,
                 const Tensor* sequenceLens, const Tensor* initialH, const Tensor* initialC, const Tensor* p,
                 const LSTMAttributes& attributes);

// The same into existing output tensors: out.y, out.yH and out.yC float32 of
// exactly the shapes above, none overlapping an input or another output (ShapeError
// otherwise, nothing written); the same bits as the form above. A model
// runner passes its planned buffers here, so that a run allocates nothing.
void LSTMInto(Host& host, const Tensor& x, const LSTMWeights& weights, const Tensor* b, const Tensor* sequenceLens,
              const Tensor* initialH, const Tensor* initialC, const Tensor* p, const LSTMAttributes& attributes,
              const LSTMOutputs& out);

}  // namespace jkhost
