// Normalization operators: BatchNormalization (inference form),
// LayerNormalization, InstanceNormalization, RMS normalization and LRN.
//
// The statistics that the normalization jobs apply are computed here from
// the reduction jobs: the mean of a row with ReduceMeanF32Job, its variance
// from ReduceMeanSquareF32Job over the row as E[x^2] - mean^2 (in double)
// where mean^2 <= E[x^2] / 2, so that the cancellation costs at most a few
// ulp, and otherwise as ReduceMeanSquareF32Job over the centred row
// (x - mean, formed by ScaleBiasJob); the RMS statistic is
// ReduceMeanSquareF32Job over the row itself. Every float tensor here is
// float32.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost {

struct BatchNormalizationAttributes {
  float epsilon = 1e-5f;
  // Training mode (the running statistics as outputs, the batch's own
  // statistics applied) is refused with UnsupportedError.
  bool trainingMode = false;
};

// x [N, C, spatial...] (rank 2 or more); scale, bias, mean, variance [C].
//   y = (x - mean) * (scale / sqrt(variance + epsilon)) + bias
// with 1 / sqrt taken to about 2^-21 relative; variance + epsilon <= 0 gives
// NaN for the channel.
Tensor BatchNormalization(Host& host, const Tensor& x, const Tensor& scale, const Tensor& bias, const Tensor& mean,
                          const Tensor& variance, const BatchNormalizationAttributes& attributes = {});

struct LayerNormalizationResult {
  Tensor y;          // the input's shape
  Tensor mean;       // dims[:axis] followed by ones
  Tensor invStdDev;  // same shape as mean: 1 / sqrt(variance + epsilon)
};

// Normalises over the dimensions from axis on (axis may be negative). scale
// and the optional bias broadcast to those dimensions (right-aligned, sizes
// equal or 1).
LayerNormalizationResult LayerNormalization(Host& host, const Tensor& x, const Tensor& scale, const Tensor* bias,
                                            int64_t axis = -1, float epsilon = 1e-5f);

// The computation of LayerNormalization on buffers the caller owns, for
// engines that keep their tensors: x and y [rows][rowLength] (separate
// buffers), scale and bias rowLength values each (bias may be null: no
// bias), mean and variance rows values each, written. Counts must keep
// rows * rowLength below 2^31.
void LayerNormalizationRows(Host& host, const float* x, float* y, int64_t rows, int64_t rowLength, const float* scale,
                            const float* bias, float epsilon, float* mean, float* variance);

// x [N, C, spatial...] (rank 2 or more); scale and bias [C]. Statistics per
// (n, c) over the spatial dimensions.
Tensor InstanceNormalization(Host& host, const Tensor& x, const Tensor& scale, const Tensor& bias,
                             float epsilon = 1e-5f);

// y = x * scale / sqrt(mean(x^2) + epsilon) over the dimensions from axis on;
// scale broadcasts to them as in LayerNormalization.
Tensor RMSNormalization(Host& host, const Tensor& x, const Tensor& scale, int64_t axis = -1, float epsilon = 1e-5f);

struct LRNAttributes {
  int64_t size = 1;  // channels in the window, at least 1
  float alpha = 1e-4f;
  float beta = 0.75f;
  float bias = 1.0f;
};

// x [N, C, spatial...] (rank 2 or more).
//   y = x * (bias + alpha / size * sum of x^2 over the window)^-beta
// with the window [c - floor((size - 1) / 2), c + ceil((size - 1) / 2)]
// clipped to the channels. The window sum is kept as a running value along
// the channels of each position, so its last bits may depend on where the
// host's batches start.
Tensor LRN(Host& host, const Tensor& x, const LRNAttributes& attributes);

}  // namespace jkhost
