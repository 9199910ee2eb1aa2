// The LSTM operator: a whole ONNX LSTM layer driven on MatMulJob and
// LSTMJob. This is the reference driver an engine can copy.
//
// The library computes one time step of one direction (LSTMJob); the layer
// around it is the engine's:
//
//   1. Time-major input. X is read as [seq, batch, input]; layout 1
//      ([batch, seq, input]) is transposed once.
//   2. Weights as B operands (PrepareLSTMWeights: once per model in an
//      engine, once per call in the plain operator). R [dirs, 4H, H]
//      becomes R^T [dirs, H, 4H] with rows padded to a stride that keeps
//      them in distinct cache sets, so that the product at every step reads
//      it in place. Products of few rows read W^T, prepared like R^T, in
//      place. Products of many rows read W^T cut into panels of 24 gate
//      columns, [dirs, panels, input, 24], each the layout the job packs a
//      transposed B tile into, so nothing is packed; unprepared, they read
//      W [dirs, 4H, input] transposed and the job packs each tile once per
//      band of rows.
//   3. Input projection of every step and direction at once into
//      XW [dirs, seq * batch, 4H]: X [seq * batch, input] by W^T, one
//      MatMulJob (A broadcast over the directions) on W, one per direction
//      on W^T, one per direction and panel on the panels (panel p writes
//      columns 24p on, with the C row stride 4H; on several workers all of
//      them in one run, the rows cut into slabs). The rows of step t of
//      direction d start at (d * seq + t) * batch * 4H, 4H apart: the
//      layout LSTMJob reads its input projection in.
//   4. Per direction, the state: H and C [batch, H] from initial_h and
//      initial_c (zeros when absent); the bias [8H] and peepholes [3H]
//      (zeros when absent); the lengths [batch] (seq for every item when
//      absent). The job always reads all four.
//   5. Per step, in time order for forward and from seq - 1 down to 0 for
//      reverse: the recurrent projection HR = H * R^T [batch, 4H] (one
//      MatMulJob, its record and tiling fixed for the layer; with R^T in
//      panels, one MatMulJob over the panels as a batch of matrices into
//      [panels, batch, 24], whose rows are copied into HR), then LSTMJob
//      over the batch items with timeStep = t. The product's tiles are cut
//      in a multiple of its workers, and each worker takes its own slice of
//      them first, so that at every step it reads the same columns of R^T,
//      which then stay in its cache from step to step. The job skips an
//      item whose sequence has ended (t >= its length): it clears the
//      item's output row and leaves its state, so forward the state of the
//      last valid step is carried to the end, and reverse an item keeps
//      its initial state until t reaches its last valid step.
//   6. Y rows of step t and direction d are placed through the job's output
//      pointer and stride: layout 0 [seq, dirs, batch, H] starts at
//      (t * dirs + d) * batch * H with rows H apart; layout 1
//      [batch, seq, dirs, H] starts at (t * dirs + d) * H with rows
//      seq * dirs * H apart. Y_h and Y_c are the final H and C.
//
// Steps of one direction run strictly in order: step t + 1 reads the state
// that step t writes.
#include "jkhost/ops/lstm.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include <xmmintrin.h>

#include "jkhost/errors.h"
#include "jkhost/ops/matmul.h"
#include "jobkernels/records/recurrent.h"
#include "matmul_blocking.h"
#include "matmul_record.h"
#include "transpose.h"

namespace jkhost {

namespace {

const char* const kOp = "LSTM";

// The job this operator runs, from the family's member list.
#define JK_LSTM_JOB(job, record, op) \
  constexpr JobId k##job = JobId::job; \
  using job##Record = record;
JK_RECURRENT_JOBS(JK_LSTM_JOB)
#undef JK_LSTM_JOB

// Hidden units per worker of an LSTMJob run: a unit takes some 7 ns, so a
// worker gets about 3.5 us of work. The steps run back to back, so the
// pool's threads are still spinning when a step's run starts and it costs
// some 2 us on 4 workers, 4 us on 15 (the pool's figures): 2048 units per
// worker left batch 16 on two workers, whose gates then took a large share
// of every step.
constexpr int64_t kUnitsPerWorker = 512;

// Bytes of R^T per worker of the recurrent product, at least. The product
// runs at every step on the same R^T, and each worker takes the same
// columns every step (its own slice of the tiles, which the hand-out gives
// it first), so its share of R^T stays in its own L2 from step to step
// instead of streaming from L3: the product's time is then that of the
// worker's share in L2, and more workers pay sooner than the flop count of
// one product says (WorkersFor assumes operands that come from memory).
// 64 KiB keeps a worker's share above a microsecond of work.
constexpr int64_t kRecurrentBytesPerWorker = int64_t{64} << 10;

// Tiles per worker of a recurrent product of fewer than four rows on
// several workers: each worker's slice in four tiles rather than one wide
// tile, which ran faster per step on 4 workers at 256 units. One worker
// keeps the one widest tile.
constexpr int64_t kNarrowTilesPerWorker = 4;

// Below this many rows (seq * batch) the input projection reads W^T in
// place: packing the tiles of W costs more than the few rows gain from the
// packed panels (a single step of one item packs 2 MiB for 1 MFLOP).
constexpr int64_t kInPlaceRows = 24;

// Gate columns per panel of the prepared W: the width of the panels the
// MatMul job packs a transposed B into (three 8-lane column blocks).
constexpr int64_t kPanelWidth = 24;

// From this batch on the recurrent product reads the panels of R^T: below
// it the product's few rows stream R^T in wide tiles, which the narrow
// panels would leave to one fma chain per column block.
constexpr int64_t kPanelBatch = 4;

// One activation as the job's record takes it.
struct Activation {
  int32_t code;
  float alpha;
  float beta;
};

// The activation set: names from the record's code list; the parameters
// each function takes and their defaults.
struct ActivationInfo {
  const char* name;
  int32_t code;
  int parameters;  // 0, 1 (alpha) or 2 (alpha, beta)
  float alpha;
  float beta;
};

constexpr ActivationInfo Parameters(const char* name, int32_t code) {
  switch (code) {
    case JkActivationAffine: return {name, code, 2, 1.0f, 0.0f};
    case JkActivationLeakyRelu: return {name, code, 1, 0.01f, 0.0f};
    case JkActivationThresholdedRelu: return {name, code, 1, 1.0f, 0.0f};
    case JkActivationScaledTanh: return {name, code, 2, 1.0f, 1.0f};
    case JkActivationHardSigmoid: return {name, code, 2, 0.2f, 0.5f};
    case JkActivationElu: return {name, code, 1, 1.0f, 0.0f};
    default: return {name, code, 0, 0.0f, 0.0f};
  }
}

constexpr ActivationInfo kActivations[] = {
#define JK_LSTM_ACTIVATION(code, name) Parameters(#name, code),
    JK_ACTIVATION_CODES(JK_LSTM_ACTIVATION)
#undef JK_LSTM_ACTIVATION
};

bool SameName(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const ActivationInfo& FindActivation(const std::string& name) {
  for (const ActivationInfo& a : kActivations)
    if (SameName(name, a.name)) return a;
  std::string known;
  for (const ActivationInfo& a : kActivations) known += (known.empty() ? "" : ", ") + std::string(a.name);
  throw UnsupportedError(std::string(kOp) + ": activation '" + name + "' is not computed (one of " + known + ")");
}

// The three activations (f, g, h) of every direction.
std::vector<Activation> Activations(const LSTMAttributes& a, int64_t dirs) {
  std::vector<std::string> names = a.activations;
  if (names.empty()) names = {"Sigmoid", "Tanh", "Tanh"};
  if (names.size() == 3 && dirs == 2) {
    const std::vector<std::string> forward = names;
    names.insert(names.end(), forward.begin(), forward.end());
  }
  if (static_cast<int64_t>(names.size()) != 3 * dirs)
    throw ShapeError(std::string(kOp) + ": " + std::to_string(names.size()) + " activations for " +
                     std::to_string(dirs) + " direction(s); expected " + std::to_string(3 * dirs));
  std::vector<Activation> out;
  size_t nextAlpha = 0, nextBeta = 0;
  for (const std::string& name : names) {
    const ActivationInfo& info = FindActivation(name);
    Activation act{info.code, info.alpha, info.beta};
    if (info.parameters >= 1 && nextAlpha < a.activationAlpha.size()) act.alpha = a.activationAlpha[nextAlpha++];
    if (info.parameters >= 2 && nextBeta < a.activationBeta.size()) act.beta = a.activationBeta[nextBeta++];
    out.push_back(act);
  }
  return out;
}

void CheckFloat(const char* what, const Tensor* t) {
  if (t && t->dtype() != DType::F32)
    throw UnsupportedError(std::string(kOp) + ": " + what + " of type " + DTypeName(t->dtype()) +
                           " (only float32 is computed)");
}

void CheckShape(const char* what, const Tensor* t, const Shape& expected) {
  if (t && t->shape() != expected)
    throw ShapeError(std::string(kOp) + ": " + what + " of shape " + ShapeString(t->shape()) + ", expected " +
                     ShapeString(expected));
}

// Element counts and offsets the jobs form in 32 bits. The product of the
// factors is formed with an overflow test, so that no count can wrap.
void CheckCount(const char* what, std::initializer_list<int64_t> factors) {
  int64_t elements = 1;
  bool wrapped = false;
  for (int64_t f : factors) wrapped |= __builtin_mul_overflow(elements, f, &elements);
  if (wrapped || elements > INT32_MAX)
    throw UnsupportedError(std::string(kOp) + ": " + what + " has more elements than 32-bit offsets reach" +
                           (wrapped ? "" : " (" + std::to_string(elements) + ")"));
}

// Rows of a [outer, middle, row] block regrouped as [middle, outer, row].
void SwapLeadingAxes(const float* source, float* destination, int64_t outer, int64_t middle, int64_t row) {
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t m = 0; m < middle; ++m)
      std::memcpy(destination + (m * outer + o) * row, source + (o * middle + m) * row,
                  static_cast<size_t>(row) * sizeof(float));
}

int64_t PanelCount(int64_t gates) { return (gates + kPanelWidth - 1) / kPanelWidth; }

// Row stride of the prepared R^T: 4H rounded up to 16 floats, plus 16, so
// that the rows a product tile reads (H of them, one stride apart) fall into
// different cache sets even when 4H is a power of two.
int64_t RecurrentStride(int64_t gates) { return (gates + 15) / 16 * 16 + 16; }

// `matrices` products C_j = A * op(B_j) in one MatMulJob: A shared by all
// (broadcast, stride 0), B_j and C_j one matrix after another.
void BroadcastA(MatMulProduct& p, int64_t matrices) {
  p.batch = {matrices};
  p.aStrides = {0};
  p.bStrides = {1};
}

// The options of a run on `workers` workers over `indices` work indices:
// fewer workers than the run can use, that count; every worker it can use
// (all of the host's, or one per index), the host's default count. The
// workers then help the caller, and once every index is handed out a
// worker that has not yet arrived is not waited for, so that a worker
// thread the system has put off (a core shared with another process, or an
// engine's thread still busy elsewhere) holds up neither a step nor the
// projection: its indices go to the others. An explicit count waits for
// every worker's entry: with one core of four shared with a busy process,
// the layers of 100 steps ran several times slower so.
RunOptions OptionsFor(const Host& host, const RunOptions& defaults, int workers, int64_t indices) {
  RunOptions options = defaults;
  const bool all = host.workers() > 1 && workers >= std::min<int64_t>(host.workers(), indices);
  options.workers = all ? 0 : workers;
  return options;
}

// The tiling of the recurrent product H [batch, H] * R^T [H, 4H], which
// runs at every step with the same shape (and of the input projection of
// few rows, `everyStep` false). Up to 32 rows and more columns than rows,
// the band runs along the columns:
// - fewer than four rows, the micro-kernel has three fma chains per column
//   block: depth blocks of 8 over the widest tile let the core overlap the
//   chains of neighbouring column blocks (as the matrix operators do); at
//   every step on several workers, at least kNarrowTilesPerWorker tiles
//   per worker;
// - four rows or more at every step: tiles one column block (24) wide and
//   up to 256 deep, as the panels of R^T are tiled on one worker: the B
//   tile (24 KiB) stays in L1 for every 4-row block, and each C tile is
//   stored once per depth block, that is once or twice rather than eight
//   times at 256 units (faster per step than the tiling below on 3 and 4
//   workers at batch 16);
// - otherwise, four rows or more: depth blocks of 32 over tiles of at most
//   96 columns, so that the B tile (12 KiB) stays in L1 for every 4-row
//   block while the padded stride keeps its rows in distinct cache sets.
// The number of tiles is a multiple of the workers (before the widths are
// rounded to whole column blocks). Otherwise the tiling of the matrix
// operators. Neither the tile width nor the depth blocks change a product
// element: each is the same fma chain along the depth, whatever the
// columns around it and wherever the chain is stored and reloaded.
MatMulBlocking RecurrentBlocking(int64_t m, int64_t n, int64_t k, int workers, bool everyStep = false) {
  if (m > 32 || n <= m) return ChooseMatMulBlocking(m, n, k, 1, workers, false, false);
  const int64_t widest = m < 4 ? (n + 7) / 8 * 8 : everyStep ? kPanelWidth : 96;
  const int64_t minimum = (n + widest - 1) / widest;
  const int64_t narrow = m < 4 && everyStep && workers > 1 ? workers * kNarrowTilesPerWorker : 1;
  const int64_t tiles = std::max((minimum + workers - 1) / workers * workers, narrow);
  MatMulBlocking b;
  b.blockM = static_cast<int32_t>(m);
  b.blockK = static_cast<int32_t>(std::min<int64_t>(k, m < 4 ? 8 : everyStep ? 256 : 32));
  b.blockN = static_cast<int32_t>(std::max<int64_t>(8, ((n + tiles - 1) / tiles + 7) / 8 * 8));
  b.blocksPerBatch = static_cast<int32_t>((n + b.blockN - 1) / b.blockN);
  return b;
}

// Depth of the tiles of a product over a panel of W^T: the panel is
// contiguous, so a tile deeper than L1 holds (48 KiB at 512) still streams
// in order from L2 for every 4 rows, while fewer depth blocks mean fewer
// micro-kernel calls and fewer stores and reloads of each C tile (measured
// faster than tiles 256 deep at 512 inputs).
constexpr int64_t kPanelDepth = 512;

// The tiling of a product of many rows by one panel of W^T (rows of
// kPanelWidth floats, read in place as a packed B panel is): bands of rows,
// those of the matrix operators for a packed B, each tile the whole panel
// wide and at most kPanelDepth deep.
MatMulBlocking PanelBlocking(int64_t m, int64_t k, int workers) {
  MatMulBlocking b;
  b.blockN = static_cast<int32_t>(kPanelWidth);
  b.blockK = static_cast<int32_t>(std::min<int64_t>(k, kPanelDepth));
  b.blockM = std::max<int32_t>(1, ChooseMatMulBlocking(m, kPanelWidth, k, 1, workers, false, true).blockM);
  b.blocksPerBatch = static_cast<int32_t>((m + b.blockM - 1) / b.blockM);
  return b;
}

// The rows of HRp [panels, batch, kPanelWidth] into HR [batch, gates]: item
// after item, its row written front to back, the full panels as copies of a
// fixed size (a few vector moves each, not a call).
void CopyPanelRows(const float* panelRows, float* rows, int64_t batch, int64_t gates) {
  const int64_t full = gates / kPanelWidth, last = gates - full * kPanelWidth;
  for (int64_t i = 0; i < batch; ++i) {
    float* row = rows + i * gates;
    const float* from = panelRows + i * kPanelWidth;
    for (int64_t j = 0; j < full; ++j)
      std::memcpy(row + j * kPanelWidth, from + j * batch * kPanelWidth, sizeof(float) * kPanelWidth);
    if (last > 0)
      std::memcpy(row + full * kPanelWidth, from + full * batch * kPanelWidth, static_cast<size_t>(last) * sizeof(float));
  }
}

// The direction attribute: number of directions and whether the single
// direction runs backwards.
int64_t Directions(const LSTMAttributes& a, bool* reverseOnly) {
  *reverseOnly = a.direction == "reverse";
  if (a.direction == "forward" || a.direction == "reverse") return 1;
  if (a.direction == "bidirectional") return 2;
  throw ShapeError(std::string(kOp) + ": direction '" + a.direction + "' is not forward, reverse or bidirectional");
}

void CheckWeights(const Tensor& w, const Tensor& r, const int64_t* dirs) {
  CheckFloat("W", &w);
  CheckFloat("R", &r);
  if (w.rank() != 3 || (dirs && w.dim(0) != *dirs) || w.dim(0) < 1 || w.dim(0) > 2 || w.dim(1) % 4 != 0)
    throw ShapeError(std::string(kOp) + ": W of shape " + ShapeString(w.shape()) + " is not [" +
                     (dirs ? std::to_string(*dirs) : std::string("directions")) + ", 4 * hidden_size, input_size]");
  const int64_t hidden = w.dim(1) / 4;
  CheckShape("R", &r, {w.dim(0), 4 * hidden, hidden});
  CheckCount("W", {w.size()});
  CheckCount("R", {r.size()});
}

// Each direction's rows x columns matrix transposed into rows of `stride`
// floats (the padding left zero): 16 x 16 tiles of 4 x 4 transposes, the
// edges value by value.
Tensor TransposedPadded(const Tensor& source, int64_t rows, int64_t columns, int64_t stride) {
  const int64_t dirs = source.dim(0);
  Tensor out(DType::F32, {dirs, columns, stride});
  for (int64_t d = 0; d < dirs; ++d) {
    const float* src = source.data<float>() + d * rows * columns;
    float* dst = out.data<float>() + d * columns * stride;
    for (int64_t r0 = 0; r0 < rows; r0 += 16)
      for (int64_t c0 = 0; c0 < columns; c0 += 16) {
        const int64_t r1 = std::min(rows, r0 + 16), c1 = std::min(columns, c0 + 16);
        const int64_t r4 = r0 + (r1 - r0) / 4 * 4, c4 = c0 + (c1 - c0) / 4 * 4;
        for (int64_t r = r0; r < r4; r += 4)
          for (int64_t c = c0; c < c4; c += 4) Transpose4x4(src + r * columns + c, columns, dst + c * stride + r, stride);
        for (int64_t r = r0; r < r1; ++r)
          for (int64_t c = (r < r4 ? c4 : c0); c < c1; ++c) dst[c * stride + r] = src[r * columns + c];
      }
  }
  return out;
}

// Each direction's W^T [input, stride] cut into panels of kPanelWidth gate
// columns, [panels, input, kPanelWidth]; the last panel's columns beyond
// the gates stay zero.
Tensor Panels(const Tensor& wT, int64_t gates, int64_t input, int64_t stride) {
  const int64_t dirs = wT.dim(0), panels = PanelCount(gates);
  Tensor out(DType::F32, {dirs, panels, input, kPanelWidth});
  for (int64_t d = 0; d < dirs; ++d)
    for (int64_t p = 0; p < panels; ++p) {
      const int64_t width = std::min(kPanelWidth, gates - p * kPanelWidth);
      const float* src = wT.data<float>() + d * input * stride + p * kPanelWidth;
      float* dst = out.data<float>() + (d * panels + p) * input * kPanelWidth;
      for (int64_t k = 0; k < input; ++k)
        std::memcpy(dst + k * kPanelWidth, src + k * stride, static_cast<size_t>(width) * sizeof(float));
    }
  return out;
}

// The prepared weights; W^T (and its panels) only when asked for.
LSTMWeights Prepare(const Tensor& w, const Tensor& r, bool transposedW) {
  CheckWeights(w, r, nullptr);
  const int64_t dirs = w.dim(0), gates = w.dim(1), input = w.dim(2), hidden = gates / 4;
  const int64_t stride = RecurrentStride(gates);
  CheckCount("the prepared R", {dirs, hidden, stride});
  CheckCount("the prepared W", {dirs, input, stride});
  CheckCount("the panels of W", {dirs, PanelCount(gates), input, kPanelWidth});
  CheckCount("the panels of R", {dirs, PanelCount(gates), hidden, kPanelWidth});
  LSTMWeights out;
  out.w = w;
  if (transposedW) {
    out.wT = TransposedPadded(w, gates, input, stride);
    out.wPanels = Panels(out.wT, gates, input, stride);
  }
  out.rT = TransposedPadded(r, gates, hidden, stride);
  if (transposedW) out.rPanels = Panels(out.rT, gates, hidden, stride);
  return out;
}

}  // namespace

LSTMWeights PrepareLSTMWeights(const Tensor& w, const Tensor& r) { return Prepare(w, r, true); }

LSTMOutputs LSTM(Host& host, const Tensor& x, const Tensor& w, const Tensor& r, const Tensor* b,
                 const Tensor* sequenceLens, const Tensor* initialH, const Tensor* initialC, const Tensor* p,
                 const LSTMAttributes& attributes) {
  bool reverseOnly = false;
  const int64_t dirs = Directions(attributes, &reverseOnly);
  CheckWeights(w, r, &dirs);
  if (x.rank() == 3 && x.dim(2) != w.dim(2))
    throw ShapeError(std::string(kOp) + ": X of shape " + ShapeString(x.shape()) + " and W of shape " +
                     ShapeString(w.shape()) + " differ in input_size");
  // Without W^T: preparing it costs more than packing the tiles of W for
  // one call, whatever the number of rows.
  return LSTM(host, x, Prepare(w, r, false), b, sequenceLens, initialH, initialC, p, attributes);
}

namespace {

// An output tensor given to LSTMInto: float32 of exactly its shape, apart
// from the inputs it is computed from and from the other outputs.
void CheckInto(const char* what, const Tensor& y, const Shape& shape, std::initializer_list<const Tensor*> inputs) {
  if (y.dtype() != DType::F32 || y.shape() != shape)
    throw ShapeError(std::string(kOp) + ": the output tensor " + what + " is " + DTypeName(y.dtype()) + " " +
                     ShapeString(y.shape()) + ", expected float32 " + ShapeString(shape));
  for (const Tensor* t : inputs) {
    if (!t || t->bytes() == 0 || y.bytes() == 0) continue;
    const auto pa = reinterpret_cast<uintptr_t>(t->raw()), py = reinterpret_cast<uintptr_t>(y.raw());
    if (pa < py + y.bytes() && py < pa + t->bytes())
      throw ShapeError(std::string(kOp) + ": the output tensor " + what + " overlaps an input");
  }
}

// The input projections XW of the layer: a buffer kept per thread and grown
// as needed, so that a layer run again and again (a model's plan) does not
// allocate and fault in its largest buffer on every call.
float* ProjectionScratch(size_t count) {
  thread_local std::unique_ptr<float[]> buffer;
  thread_local size_t capacity = 0;
  if (count > capacity) {
    buffer.reset();
    buffer.reset(new float[count]);
    capacity = count;
  }
  return buffer.get();
}

LSTMOutputs Compute(Host& host, const Tensor& x, const LSTMWeights& weights, const Tensor* b,
                    const Tensor* sequenceLens, const Tensor* initialH, const Tensor* initialC, const Tensor* p,
                    const LSTMAttributes& attributes, const LSTMOutputs* into) {
  // ---- attributes and shapes ------------------------------------------------
  CheckFloat("X", &x);
  CheckFloat("B", b);
  CheckFloat("initial_h", initialH);
  CheckFloat("initial_c", initialC);
  CheckFloat("P", p);
  if (sequenceLens && sequenceLens->dtype() != DType::I32 && sequenceLens->dtype() != DType::I64)
    throw UnsupportedError(std::string(kOp) + ": sequence_lens of type " + DTypeName(sequenceLens->dtype()) +
                           " (int32 or int64 only)");

  bool reverseOnly = false;
  const int64_t dirs = Directions(attributes, &reverseOnly);
  if (attributes.layout != 0 && attributes.layout != 1)
    throw ShapeError(std::string(kOp) + ": layout " + std::to_string(attributes.layout) + " is not 0 or 1");
  const bool batchMajor = attributes.layout == 1;

  const Tensor& w = weights.w;
  const Tensor& rT = weights.rT;
  CheckFloat("W", &w);
  CheckFloat("R", &rT);
  if (w.rank() != 3 || w.dim(0) != dirs || w.dim(1) % 4 != 0)
    throw ShapeError(std::string(kOp) + ": W of shape " + ShapeString(w.shape()) + " is not [" +
                     std::to_string(dirs) + ", 4 * hidden_size, input_size]");
  const int64_t input = w.dim(2);
  const int64_t hidden = w.dim(1) / 4;
  CheckCount("W", {w.size()});
  CheckCount("a gate row", {4, hidden});
  const int64_t rStride = RecurrentStride(4 * hidden);
  CheckShape("prepared R", &rT, {dirs, hidden, rStride});
  const Tensor* wT = weights.wT.rank() == 0 ? nullptr : &weights.wT;
  CheckFloat("prepared W", wT);
  CheckShape("prepared W", wT, {dirs, input, rStride});
  const Tensor* wPanels = weights.wPanels.rank() == 0 ? nullptr : &weights.wPanels;
  CheckFloat("panels of W", wPanels);
  CheckShape("panels of W", wPanels, {dirs, PanelCount(4 * hidden), input, kPanelWidth});
  if (wPanels) CheckCount("the panels of W", {wPanels->size()});
  const Tensor* rPanels = weights.rPanels.rank() == 0 ? nullptr : &weights.rPanels;
  CheckFloat("panels of R", rPanels);
  CheckShape("panels of R", rPanels, {dirs, PanelCount(4 * hidden), hidden, kPanelWidth});
  if (rPanels) CheckCount("the panels of R", {rPanels->size()});
  if (x.rank() != 3 || x.dim(2) != input)
    throw ShapeError(std::string(kOp) + ": X of shape " + ShapeString(x.shape()) + " is not 3-D with input_size " +
                     std::to_string(input));
  const int64_t seq = batchMajor ? x.dim(1) : x.dim(0);
  const int64_t batch = batchMajor ? x.dim(0) : x.dim(1);
  if (attributes.hiddenSize && *attributes.hiddenSize != hidden)
    throw ShapeError(std::string(kOp) + ": hidden_size " + std::to_string(*attributes.hiddenSize) +
                     " but W holds " + std::to_string(hidden));
  CheckShape("B", b, {dirs, 8 * hidden});
  CheckShape("sequence_lens", sequenceLens, {batch});
  const Shape stateShape = batchMajor ? Shape{batch, dirs, hidden} : Shape{dirs, batch, hidden};
  CheckShape("initial_h", initialH, stateShape);
  CheckShape("initial_c", initialC, stateShape);
  CheckShape("P", p, {dirs, 3 * hidden});
  const std::vector<Activation> activations = Activations(attributes, dirs);
  // Every count the jobs see is 32-bit: the step index, the hidden size, the
  // offsets of projection and output rows within one step.
  CheckCount("X", {x.size()});
  CheckCount("the input projection", {dirs, seq, batch, 4, hidden});
  CheckCount("Y", {seq, dirs, batch, hidden});

  std::vector<int32_t> lengths(static_cast<size_t>(batch), static_cast<int32_t>(seq));
  if (sequenceLens) {
    for (int64_t i = 0; i < batch; ++i) {
      const int64_t v = sequenceLens->dtype() == DType::I32 ? sequenceLens->data<int32_t>()[i]
                                                             : sequenceLens->data<int64_t>()[i];
      if (v < 0 || v > seq)
        throw ShapeError(std::string(kOp) + ": sequence_lens[" + std::to_string(i) + "] = " + std::to_string(v) +
                         " is outside [0, " + std::to_string(seq) + "]");
      lengths[static_cast<size_t>(i)] = static_cast<int32_t>(v);
    }
  }

  LSTMOutputs out;
  const Shape yShape = batchMajor ? Shape{batch, seq, dirs, hidden} : Shape{seq, dirs, batch, hidden};
  if (into) {
    CheckInto("Y", into->y, yShape, {&x, b, sequenceLens, initialH, initialC, p});
    CheckInto("Y_h", into->yH, stateShape, {&x, b, sequenceLens, initialH, initialC, p, &into->y});
    CheckInto("Y_c", into->yC, stateShape, {&x, b, sequenceLens, initialH, initialC, p, &into->y, &into->yH});
    out = *into;
    // Zeroed as the allocating form's Y is, so that the rows past an
    // item's sequence length are zeros here too.
    if (sequenceLens && out.y.bytes() > 0) std::memset(out.y.raw(), 0, out.y.bytes());
  } else {
    out.y = Tensor(DType::F32, yShape);
    out.yH = Tensor(DType::F32, stateShape);
    out.yC = Tensor(DType::F32, stateShape);
  }
  if (batch == 0 || hidden == 0) return out;

  // ---- 1-3: the input projection of every step --------------------------------
  const int64_t gates = 4 * hidden;
  // XW [dirs, seq * batch, 4H], every element written by the product (left
  // uninitialised until then: it is the largest buffer of the layer).
  const size_t xwCount = static_cast<size_t>(dirs * seq * batch * gates);
  float* xw = ProjectionScratch(xwCount);
  if (input == 0) std::fill(xw, xw + xwCount, 0.0f);  // no input features: zero projections
  if (seq > 0 && input > 0) {
    std::vector<float> transposed;
    const float* xs = x.data<float>();
    if (batchMajor) {
      transposed.resize(static_cast<size_t>(seq * batch * input));
      SwapLeadingAxes(xs, transposed.data(), batch, seq, input);
      xs = transposed.data();
    }
    const int64_t rows = seq * batch;
    const int productWorkers = WorkersFor(2.0 * rows * gates * input * dirs, rows, host.workers());
    if (wPanels && rows >= kInPlaceRows && productWorkers == 1) {
      // Many rows on one worker: one product per direction and panel of
      // W^T, each panel read in place in the layout the job would pack it
      // into, so that W is never packed (the job packs B once per band of
      // rows). Product p writes gate columns p * kPanelWidth on of every XW
      // row. The rows are cut into slabs whose X (some 2 MiB) stays in the
      // caches while the worker walks the panels: one run per direction,
      // slab and panel (on one worker a run costs less than the hand-out
      // bookkeeping of one run over all the records).
      const int64_t panels = PanelCount(gates);
      const int64_t slabRows = std::min(rows, std::max<int64_t>(16, (int64_t{2} << 20) / (4 * input) / 4 * 4));
      RunOptions options = host.defaults();
      options.workers = 1;
      for (int64_t d = 0; d < dirs; ++d)
        for (int64_t r0 = 0; r0 < rows; r0 += slabRows) {
          MatMulProduct ip;
          ip.a = xs + r0 * input;
          ip.m = std::min(slabRows, rows - r0);
          ip.k = input;
          ip.strideA = input;
          ip.strideB = kPanelWidth;
          ip.strideC = gates;
          const MatMulBlocking blocks = PanelBlocking(ip.m, ip.k, options.workers);
          for (int64_t p = 0; p < panels; ++p) {
            ip.n = std::min(kPanelWidth, gates - p * kPanelWidth);
            ip.b = wPanels->data<float>() + (d * panels + p) * input * kPanelWidth;
            ip.c = xw + (d * rows + r0) * gates + p * kPanelWidth;
            JkMatMulRecord rec = MatMulRecordFor(ip, blocks);
            host.Run(JobId::MatMulJob, rec, rec.blocksPerBatch, options);
          }
        }
    } else if (wPanels && rows >= kInPlaceRows) {
      // Many rows on several workers: the same products over the panels of
      // W^T, all run together, so that W is not packed once per band of
      // rows. The rows are cut into slabs of one band each whose X stays in
      // a worker's L2 (bands chosen as the matrix operators' panel runs
      // choose them), and the records follow one another slab by slab,
      // panel after panel: a worker that walks them from its starting point
      // reads its band's X from its own cache for every panel it takes.
      // Each element is the same fma chain as on one worker.
      const int64_t panels = PanelCount(gates);
      const int64_t l2 = std::max<long>(sysconf(_SC_LEVEL2_CACHE_SIZE), 512 << 10);
      int64_t slabRows = std::min(rows, std::max<int64_t>(16, (int64_t{2} << 20) / (4 * input) / 4 * 4));
      const int64_t band =
          BalancedBand(slabRows, dirs * panels * ((rows + slabRows - 1) / slabRows), productWorkers, 4, 256, 16, 20);
      if (band < slabRows && 4 * band * input <= l2 / 2) slabRows = band;
      const int64_t slabs = (rows + slabRows - 1) / slabRows;
      std::vector<JkMatMulRecord> records(static_cast<size_t>(dirs * slabs * panels));
      std::vector<JobInstance> instances;
      instances.reserve(records.size());
      int64_t indices = 0;
      for (int64_t d = 0; d < dirs; ++d)
        for (int64_t slab = 0; slab < slabs; ++slab)
          for (int64_t p = 0; p < panels; ++p) {
            const int64_t r0 = slab * slabRows;
            MatMulProduct ip;
            ip.a = xs + r0 * input;
            ip.b = wPanels->data<float>() + (d * panels + p) * input * kPanelWidth;
            ip.c = xw + (d * rows + r0) * gates + p * kPanelWidth;
            ip.m = std::min(slabRows, rows - r0);
            ip.n = std::min(kPanelWidth, gates - p * kPanelWidth);
            ip.k = input;
            ip.strideA = input;
            ip.strideB = kPanelWidth;
            ip.strideC = gates;
            MatMulBlocking blocks;
            blocks.blockN = static_cast<int32_t>(kPanelWidth);
            blocks.blockK = static_cast<int32_t>(std::min<int64_t>(input, kPanelDepth));
            blocks.blockM = static_cast<int32_t>(std::min(band, ip.m));
            blocks.blocksPerBatch = static_cast<int32_t>((ip.m + blocks.blockM - 1) / blocks.blockM);
            JkMatMulRecord& rec = records[static_cast<size_t>((d * slabs + slab) * panels + p)];
            rec = MatMulRecordFor(ip, blocks);
            instances.push_back({JobId::MatMulJob, &rec, sizeof rec, rec.blocksPerBatch});
            indices += rec.blocksPerBatch;
          }
      const RunOptions options = OptionsFor(host, host.defaults(), productWorkers, indices);
      try {
        host.RunInstances(instances, options);
      } catch (const InstanceError& e) {
        throw KernelError(e.typeName(), e.message());
      }
    } else if (wT && rows < kInPlaceRows) {
      // Few rows: W^T read in place, one product per direction, tiled as
      // the recurrent product is.
      MatMulProduct ip;
      ip.a = xs;
      ip.m = rows;
      ip.n = gates;
      ip.k = input;
      ip.strideA = input;
      ip.strideB = rStride;
      ip.strideC = gates;
      const int workers = WorkersFor(2.0 * ip.m * ip.n * ip.k, ip.m, host.workers());
      const MatMulBlocking blocks = RecurrentBlocking(ip.m, ip.n, ip.k, workers);
      const RunOptions options = OptionsFor(host, host.defaults(), workers, blocks.blocksPerBatch);
      for (int64_t d = 0; d < dirs; ++d) {
        ip.b = wT->data<float>() + d * input * rStride;
        ip.c = xw + d * rows * gates;
        JkMatMulRecord rec = MatMulRecordFor(ip, blocks);
        host.Run(JobId::MatMulJob, rec, blocks.blocksPerBatch, options);
      }
    } else {
      // W [4H, input] as the transposed B operand of one product over the
      // directions: the job packs each tile into a panel once per band.
      MatMulProduct ip;
      ip.a = xs;
      ip.b = w.data<float>();
      ip.c = xw;
      ip.m = rows;
      ip.n = gates;
      ip.k = input;
      ip.strideA = input;
      ip.strideB = input;
      ip.strideC = gates;
      ip.transposeB = true;
      if (dirs > 1) BroadcastA(ip, dirs);
      const int workers = WorkersFor(2.0 * ip.m * ip.n * ip.k * dirs, ip.m, host.workers());
      const MatMulBlocking blocks = ChooseMatMulBlocking(ip.m, ip.n, ip.k, dirs, workers, false, true);
      const RunOptions options = OptionsFor(host, host.defaults(), workers, dirs * blocks.blocksPerBatch);
      JkMatMulRecord rec = MatMulRecordFor(ip, blocks);
      host.Run(JobId::MatMulJob, rec, static_cast<int32_t>(dirs * blocks.blocksPerBatch), options);
    }
  }

  // ---- 4: per-direction state and constants -----------------------------------
  std::vector<float> state(static_cast<size_t>(2 * batch * hidden));
  float* hState = state.data();
  float* cState = state.data() + batch * hidden;
  std::vector<float> hr(static_cast<size_t>(batch * gates));
  const std::vector<float> noBias(static_cast<size_t>(8 * hidden), 0.0f);
  const std::vector<float> noPeepholes(static_cast<size_t>(3 * hidden), 0.0f);
  const int64_t rowBytes = hidden * static_cast<int64_t>(sizeof(float));

  const int gateWorkers = static_cast<int>(
      std::clamp<int64_t>(batch * hidden / kUnitsPerWorker, 1, std::min<int64_t>(std::max(host.workers(), 1), batch)));
  const RunOptions options = OptionsFor(host, host.defaults(), gateWorkers, batch);

  // The recurrent product of one step: H [batch, H] * R^T [H, 4H] into HR.
  // With the panels of R^T and a batch of kPanelBatch or more, one product
  // over the panels as a batch of matrices (H broadcast, panel j the B of
  // matrix j) into HRp [panels, batch, kPanelWidth], whose rows are then
  // copied into HR: every B tile is a contiguous panel and every product
  // element the same fma chain as from R^T in place. On one worker only:
  // on several the panels' narrow tiles balance worse than the wide ones
  // and the copy runs on the calling thread alone. The workers: those the
  // product's flops call for, or more, down to kRecurrentBytesPerWorker of
  // R^T each.
  const int productWorkers = static_cast<int>(std::clamp<int64_t>(
      hidden * gates * static_cast<int64_t>(sizeof(float)) / kRecurrentBytesPerWorker,
      WorkersFor(2.0 * batch * gates * hidden, batch, host.workers()), std::max(host.workers(), 1)));
  const int64_t panels = PanelCount(gates);
  const bool recurrentPanels = rPanels && batch >= kPanelBatch && productWorkers == 1 &&
                               panels * batch * kPanelWidth <= INT32_MAX;
  std::vector<float> hrPanels(recurrentPanels ? static_cast<size_t>(panels * batch * kPanelWidth) : 0);
  MatMulProduct rp;
  rp.a = hState;
  rp.c = hr.data();
  rp.m = batch;
  rp.n = gates;
  rp.k = hidden;
  rp.strideA = hidden;
  rp.strideB = rStride;
  rp.strideC = gates;
  int64_t recurrentMatrices = 1;
  MatMulBlocking recurrentBlocks = RecurrentBlocking(rp.m, rp.n, rp.k, productWorkers, true);
  if (recurrentPanels) {
    rp.c = hrPanels.data();
    rp.n = kPanelWidth;
    rp.strideB = kPanelWidth;
    rp.strideC = kPanelWidth;
    recurrentMatrices = panels;
    BroadcastA(rp, panels);
    recurrentBlocks.blockM = static_cast<int32_t>(std::min<int64_t>(batch, 256));
    recurrentBlocks.blockN = static_cast<int32_t>(kPanelWidth);
    recurrentBlocks.blockK = static_cast<int32_t>(std::min<int64_t>(hidden, 256));
    recurrentBlocks.blocksPerBatch = static_cast<int32_t>(
        kPanelWidth > batch ? 1 : (batch + recurrentBlocks.blockM - 1) / recurrentBlocks.blockM);
  }
  const int32_t recurrentIndices = static_cast<int32_t>(recurrentMatrices * recurrentBlocks.blocksPerBatch);
  const RunOptions productOptions = OptionsFor(host, host.defaults(), productWorkers, recurrentIndices);

  for (int64_t d = 0; d < dirs; ++d) {
    const bool reverse = reverseOnly || d == 1;
    // Initial states: rows of [dirs, batch, H] or [batch, dirs, H].
    for (int64_t i = 0; i < batch; ++i) {
      const int64_t at = batchMajor ? (i * dirs + d) * hidden : (d * batch + i) * hidden;
      if (initialH) std::memcpy(hState + i * hidden, initialH->data<float>() + at, rowBytes);
      else std::memset(hState + i * hidden, 0, rowBytes);
      if (initialC) std::memcpy(cState + i * hidden, initialC->data<float>() + at, rowBytes);
      else std::memset(cState + i * hidden, 0, rowBytes);
    }

    LSTMJobRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.peepholes = p ? p->data<float>() + d * 3 * hidden : noPeepholes.data();
    rec.bias = b ? b->data<float>() + d * 8 * hidden : noBias.data();
    rec.recurrentProjection = hr.data();
    rec.recurrentProjectionStride = static_cast<int32_t>(gates);
    rec.cellState = cState;
    rec.hiddenState = hState;
    rec.sequenceLengths = lengths.data();
    rec.outputStride = static_cast<int32_t>(batchMajor ? seq * dirs * hidden : hidden);
    rec.hiddenSize = static_cast<int32_t>(hidden);
    rec.inputForget = attributes.inputForget ? 1 : 0;
    rec.clip = attributes.clip ? *attributes.clip : std::numeric_limits<float>::infinity();
    const Activation* act = &activations[static_cast<size_t>(3 * d)];
    rec.activationF = act[0].code;
    rec.activationFAlpha = act[0].alpha;
    rec.activationFBeta = act[0].beta;
    rec.activationG = act[1].code;
    rec.activationGAlpha = act[1].alpha;
    rec.activationGBeta = act[1].beta;
    rec.activationH = act[2].code;
    rec.activationHAlpha = act[2].alpha;
    rec.activationHBeta = act[2].beta;

    // ---- 5-6: the steps --------------------------------------------------------
    rp.b = recurrentPanels ? rPanels->data<float>() + d * panels * hidden * kPanelWidth
                           : rT.data<float>() + d * hidden * rStride;
    JkMatMulRecord product = MatMulRecordFor(rp, recurrentBlocks);
    for (int64_t k = 0; k < seq; ++k) {
      const int64_t t = reverse ? seq - 1 - k : k;
      host.Run(JobId::MatMulJob, product, recurrentIndices, productOptions);
      if (recurrentPanels) CopyPanelRows(hrPanels.data(), hr.data(), batch, gates);
      rec.inputProjection = xw + (d * seq + t) * batch * gates;
      rec.output = out.y.data<float>() + (batchMajor ? (t * dirs + d) * hidden : (t * dirs + d) * batch * hidden);
      rec.timeStep = static_cast<int32_t>(t);
      host.Run(kLSTMJob, rec, static_cast<int32_t>(batch), options);
    }

    // Final states into Y_h and Y_c.
    for (int64_t i = 0; i < batch; ++i) {
      const int64_t at = batchMajor ? (i * dirs + d) * hidden : (d * batch + i) * hidden;
      std::memcpy(out.yH.data<float>() + at, hState + i * hidden, rowBytes);
      std::memcpy(out.yC.data<float>() + at, cState + i * hidden, rowBytes);
    }
  }
  return out;
}

}  // namespace

LSTMOutputs LSTM(Host& host, const Tensor& x, const LSTMWeights& weights, const Tensor* b, const Tensor* sequenceLens,
                 const Tensor* initialH, const Tensor* initialC, const Tensor* p, const LSTMAttributes& attributes) {
  return Compute(host, x, weights, b, sequenceLens, initialH, initialC, p, attributes, nullptr);
}

void LSTMInto(Host& host, const Tensor& x, const LSTMWeights& weights, const Tensor* b, const Tensor* sequenceLens,
              const Tensor* initialH, const Tensor* initialC, const Tensor* p, const LSTMAttributes& attributes,
              const LSTMOutputs& out) {
  Compute(host, x, weights, b, sequenceLens, initialH, initialC, p, attributes, &out);
}

}  // namespace jkhost
