// Convolution operator.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "jkhost/host.h"
#include "jkhost/ops/window.h"
#include "jkhost/tensor.h"

namespace jkhost {

// ONNX Conv attributes; an empty kernelShape is inferred from the weights.
// lowerClamp, when set, clamps every output from below (0 gives a fused ReLU).
struct ConvAttributes : WindowAttributes {
  int64_t group = 1;
  std::optional<float> lowerClamp;
};

// x [N, C, spatial...] with 1, 2 or 3 spatial axes, w [M, C / group, kernel...],
// bias [M] or null. float32. Without lowerClamp a NaN result comes out as
// -inf (the job clamps every output from below and maps NaN to the bound).
Tensor Conv(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes);

// The same into an existing output tensor, which must be float32 of exactly
// the output shape (ShapeError otherwise); every element is written.
void ConvInto(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
              Tensor& y);

// What every output of a convolution goes through once it is computed, on
// the worker that computed it while it is still in cache: a residual of the
// output's shape added (v = conv + residual, one addition), then a clamp
// written as Clip's: t = v < lo ? lo : v; t > hi ? hi : t (a NaN passes,
// a lo above hi gives hi). The conv value is the one the convolution gives
// without the epilogue (its lowerClamp included).
struct ConvEpilogue {
  const Tensor* residual = nullptr;  // float32 of the output's shape, or null: nothing added
  float lo = -std::numeric_limits<float>::infinity();
  float hi = std::numeric_limits<float>::infinity();
  // Whether it changes anything: a residual, or a bound that is not infinite.
  bool active() const { return residual || lo != -std::numeric_limits<float>::infinity() ||
                               hi != std::numeric_limits<float>::infinity(); }
};

// The epilogue over `count` consecutive outputs that start `offset` floats
// into the output: to[i] = clamp(from[i] + residual[offset + i]), with
// from == to in place. Every route that computes a convolution applies its
// epilogue through this one function, so that the routes agree bit for bit.
void ApplyConvEpilogue(const ConvEpilogue& epilogue, const float* from, float* to, int64_t offset, int64_t count);

// ConvInto followed by the epilogue, applied as each part of the run
// finishes its outputs (no pass of its own over the output). The residual
// must be float32 of the output's shape and must not overlap the output
// (ShapeError); lo and hi must not be NaN.
void ConvInto(Host& host, const Tensor& x, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes,
              Tensor& y, const ConvEpilogue& epilogue);

// How a convolution is computed. Chosen: as ConvProductPays tells for the
// shape (what Conv, ConvInto and the prepared runs do). Job: the convolution
// job (its records and slabs). Product: a two-dimensional convolution of one
// group in general mode as one matrix product per batch item on MatMulJob
// (the column matrix of the input gathered on the host's pool, the weights
// read as stored, then the bias and clamp), UnsupportedError for any other
// convolution or a column matrix beyond 4 MiB per item. Every route gives
// the same bits.
enum class ConvRoute { Chosen, Job, Product };
void ConvIntoVia(Host& host, ConvRoute route, const Tensor& x, const Tensor& w, const Tensor* bias,
                 const ConvAttributes& attributes, Tensor& y);

// Whether a prepared two-dimensional one-group convolution of M output
// channels over outH x outW output positions, `channels` input channels and
// `taps` kernel positions (strided: a stride above 1 along either axis)
// takes the product route on `workers` workers (where it applies). One-shot
// runs (Conv, ConvInto) keep the job: laying out the weights for a single
// run costs about as much as the product saves.
bool ConvProductPays(int64_t M, int64_t outH, int64_t outW, int64_t channels, int64_t taps, bool strided,
                     int workers);

// A convolution with fixed weights and bias (a model's constant operands),
// validated and copied once into storage of its own, then run on any number
// of inputs. The job reads the weights in their stored [M, C / group,
// kernel...] order, so the copy is the layout it reads fastest; a run that
// takes the product route (ConvProductPays) lays out their transpose once
// more, on its first run, in the panels of the product. Runs give the same
// bits as Conv with the same operands.
class PreparedConv;

// One convolution of a run together: the prepared operands, the input and
// the output tensor (float32 of exactly the output shape, as RunInto).
struct PreparedConvRun {
  const PreparedConv* conv = nullptr;
  const Tensor* x = nullptr;
  Tensor* y = nullptr;
  const ConvEpilogue* epilogue = nullptr;  // null: none
};

// Runs the convolutions, each as RunInto would, as one parallel run: their
// records (and slabs) are handed out together, so that a small one fills the
// workers that a larger one leaves idle at its end, and the run waits for
// the workers once; those that take the product route (ConvProductPays) run
// after it, one after another. Every output gets the bits RunInto gives it.
// Everything is validated before anything runs; an output that overlaps
// another run's input, output or residual is refused (ShapeError).
void RunPreparedConvsTogether(Host& host, const std::vector<PreparedConvRun>& runs);

struct PackedPanels;
struct ConvWeightPanels;

class PreparedConv {
 public:
  PreparedConv() = default;
  const Tensor& weights() const { return weights_; }
  const ConvAttributes& attributes() const { return attributes_; }
  // Conv of x with the prepared operands, into a new tensor.
  Tensor Run(Host& host, const Tensor& x) const;
  // The same into an existing output tensor, as ConvInto.
  void RunInto(Host& host, const Tensor& x, Tensor& y) const;
  // The same with an epilogue, as ConvInto with one.
  void RunInto(Host& host, const Tensor& x, Tensor& y, const ConvEpilogue& epilogue) const;
  // RunInto on the route given (ConvIntoVia's routes; Product over the
  // prepared panels), whatever ConvProductPays tells: the same bits.
  void RunIntoVia(Host& host, ConvRoute route, const Tensor& x, Tensor& y) const;

 private:
  friend PreparedConv PrepareConv(Host&, const Tensor&, const Tensor*, const ConvAttributes&);
  friend void RunPreparedConvsTogether(Host&, const std::vector<PreparedConvRun>&);
  friend const PackedPanels& PreparedWeightPanels(Host&, const PreparedConv&);
  Tensor weights_;
  Tensor bias_;
  bool hasBias_ = false;
  ConvAttributes attributes_;
  // The transposed weights in the product route's panels, laid out by the
  // first run that takes that route and shared by copies.
  std::shared_ptr<ConvWeightPanels> panels_;
};

// The output channels per slab that a general-mode convolution of M output
// channels per group over N output positions, K depth values (input
// channels per group x kernel taps) and `planes` (batch x group) planes is
// cut into on `workers` workers: each slab of one plane is a record of its
// own, all run together as one parallel run. M when one record keeps the
// workers about as busy (always on one worker). The slabs give the bits of
// the single record.
int64_t ConvSlabChannels(int64_t M, int64_t N, int64_t K, int64_t planes, int workers);

// The slabs a two-dimensional general-mode convolution of one group, M
// output channels over outH x outW output positions, K depth values and
// `batch` items is cut into on `workers` workers: `rows` slabs of output
// rows (1: none) by slabs of `channels` output channels (M: none), each
// over every batch item. strided2x2 tells a window of strides 2 x 2 over
// more than one tap (its channel slabs keep to multiples of 32). Row slabs
// are computed into scratch planes and copied out after the run; they give
// the bits of the single record.
struct ConvSlabShape {
  int64_t rows;
  int64_t channels;
};
ConvSlabShape ConvSlabs2D(int64_t M, int64_t outH, int64_t outW, int64_t K, int64_t batch, int workers,
                          bool strided2x2);

// Validates what does not depend on the input (ShapeError, UnsupportedError)
// and copies w and bias (null: none).
PreparedConv PrepareConv(Host& host, const Tensor& w, const Tensor* bias, const ConvAttributes& attributes);

}  // namespace jkhost
