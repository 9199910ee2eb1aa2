// The mel weight matrix generator: ONNX MelWeightMatrix.
#pragma once

#include <cstdint>

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace jkhost {

// How far apart the band edges lie on the mel scale. Both place the first
// edge on the lower edge frequency; band i spans edges i, i + 1 and i + 2.
enum class MelEdgeSpacing {
  // (upper mel - lower mel) / (numMelBins + 2): the spacing of the ONNX
  // reference, from which the ONNX test cases were made. The last edge falls
  // one step below the upper edge frequency.
  BinsPlusTwo,
  // (upper mel - lower mel) / (numMelBins + 1): the last edge falls exactly
  // on the upper edge frequency.
  BinsPlusOne,
};

struct MelWeightMatrixParameters {
  int64_t numMelBins = 0;    // bands: columns of the matrix (0 gives an empty matrix)
  int64_t dftLength = 0;     // length of the Fourier transform, >= 1
  int64_t sampleRate = 0;    // hertz, >= 1
  float lowerEdgeHertz = 0;  // frequency of the lowest band edge
  float upperEdgeHertz = 0;  // frequency the band edges run up to
  MelEdgeSpacing spacing = MelEdgeSpacing::BinsPlusTwo;
};

// The float32 matrix [dftLength / 2 + 1, numMelBins] of triangular mel
// filters: column i rises linearly from 0 at the spectrum bin of edge i to
// its peak at the bin of edge i + 1 and falls towards 0 at the bin of edge
// i + 2 (bin = floor((dftLength + 1) * hertz / sampleRate)). Rows past the
// spectrum are not part of the matrix.
//
// Where the result differs from the ONNX reference:
// - the peak of a rising ramp of width w is w * (1 / w) in float, which is
//   0.99999994 for some widths (41, 47, ...); the reference writes 1;
// - band edges below bin 0 leave rows out, they do not wrap to the end.
// Refused with ShapeError: negative numMelBins, dftLength below 1 or of
// 2^31 - 1 and more, sampleRate outside [1, 2^31), edge frequencies that are
// not finite or not above -700 Hz (where the mel scale ends), edges whose bin
// numbers reach 2^30 in magnitude, and matrices of 2^31 elements or more.
Tensor MelWeightMatrix(Host& host, const MelWeightMatrixParameters& parameters);

// The same into a caller-owned float32 tensor of the matrix's shape: every
// element is written (zeros by block replication, then the bands).
void MelWeightMatrixInto(Host& host, const MelWeightMatrixParameters& parameters, Tensor& y);

}  // namespace jkhost
