// The LSTM operator: a whole ONNX LSTM layer driven on MatMulJob and
// LSTMJob. This is the reference driver an engine can copy.
//
// The library computes one time step of one direction (LSTMJob); the layer
// around it is the engine's:
//
//   1. Time-major input. X is read as [seq, batch, input]; layout 1
//      ([batch, seq, input]) is transposed once.
//   2. Weights as B operands. W [dirs, 4H, input] and R [dirs, 4H, H] are
//      transposed into W^T [dirs, input, 4H] and R^T [dirs, H, 4H]
//      (PrepareLSTMWeights: once per model in an engine, once per call in the
//      plain operator), so that every product reads its B operand in place
//      instead of packing it at every step.
//   3. Input projection of every step and direction at once: one MatMul of
//      X [seq * batch, input] by W^T [dirs, input, 4H] (A broadcast over the
//      directions) into XW [dirs, seq * batch, 4H]. The rows of step t of
//      direction d start at (d * seq + t) * batch * 4H, 4H apart: the layout
//      LSTMJob reads its input projection in.
//   4. Per direction, the state: H and C [batch, H] from initial_h and
//      initial_c (zeros when absent); the bias [8H] and peepholes [3H]
//      (zeros when absent); the lengths [batch] (seq for every item when
//      absent). The job always reads all four.
//   5. Per step, in time order for forward and from seq - 1 down to 0 for
//      reverse: the recurrent projection HR = H * R^T [batch, 4H] (one
//      MatMul), then LSTMJob over the batch items with timeStep = t. The job
//      skips an item whose sequence has ended (t >= its length): it clears
//      the item's output row and leaves its state, so forward the state of
//      the last valid step is carried to the end, and reverse an item keeps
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
#include <limits>
#include <string>
#include <vector>

#include "jkhost/errors.h"
#include "jkhost/ops/matmul.h"
#include "jobkernels/records/recurrent.h"

namespace jkhost {

namespace {

const char* const kOp = "LSTM";

// The job this operator runs, from the family's member list.
#define JK_LSTM_JOB(job, record, op) \
  constexpr JobId k##job = JobId::job; \
  using job##Record = record;
JK_RECURRENT_JOBS(JK_LSTM_JOB)
#undef JK_LSTM_JOB

// Elements of hidden state per worker below which waking one more worker
// for a step costs more than it saves (a step does some tens of operations
// per unit; the pool wakes its workers for about 25 us per run).
constexpr int64_t kUnitsPerWorker = 8192;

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

// Element counts and offsets the jobs form in 32 bits.
void CheckCount(const char* what, int64_t elements) {
  if (elements > INT32_MAX)
    throw UnsupportedError(std::string(kOp) + ": " + what + " has " + std::to_string(elements) +
                           " elements, more than 32-bit offsets reach");
}

// count matrices of rows x columns transposed into columns x rows, in
// 16 x 16 tiles so that both sides stay in cache.
void TransposeMatrices(const float* source, float* destination, int64_t count, int64_t rows, int64_t columns) {
  for (int64_t m = 0; m < count; ++m) {
    const float* s = source + m * rows * columns;
    float* d = destination + m * rows * columns;
    for (int64_t r0 = 0; r0 < rows; r0 += 16)
      for (int64_t c0 = 0; c0 < columns; c0 += 16)
        for (int64_t r = r0; r < std::min(rows, r0 + 16); ++r)
          for (int64_t c = c0; c < std::min(columns, c0 + 16); ++c) d[c * rows + r] = s[r * columns + c];
  }
}

// Rows of a [outer, middle, row] block regrouped as [middle, outer, row].
void SwapLeadingAxes(const float* source, float* destination, int64_t outer, int64_t middle, int64_t row) {
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t m = 0; m < middle; ++m)
      std::memcpy(destination + (m * outer + o) * row, source + (o * middle + m) * row,
                  static_cast<size_t>(row) * sizeof(float));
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
  CheckCount("W", w.size());
  CheckCount("R", r.size());
}

}  // namespace

LSTMWeights PrepareLSTMWeights(const Tensor& w, const Tensor& r) {
  CheckWeights(w, r, nullptr);
  const int64_t dirs = w.dim(0), gates = w.dim(1), input = w.dim(2), hidden = gates / 4;
  LSTMWeights out;
  out.wT = Tensor(DType::F32, {dirs, input, gates});
  out.rT = Tensor(DType::F32, {dirs, hidden, gates});
  TransposeMatrices(w.data<float>(), out.wT.data<float>(), dirs, gates, input);
  TransposeMatrices(r.data<float>(), out.rT.data<float>(), dirs, gates, hidden);
  return out;
}

LSTMOutputs LSTM(Host& host, const Tensor& x, const Tensor& w, const Tensor& r, const Tensor* b,
                 const Tensor* sequenceLens, const Tensor* initialH, const Tensor* initialC, const Tensor* p,
                 const LSTMAttributes& attributes) {
  bool reverseOnly = false;
  const int64_t dirs = Directions(attributes, &reverseOnly);
  CheckWeights(w, r, &dirs);
  if (x.rank() == 3 && x.dim(2) != w.dim(2))
    throw ShapeError(std::string(kOp) + ": X of shape " + ShapeString(x.shape()) + " and W of shape " +
                     ShapeString(w.shape()) + " differ in input_size");
  return LSTM(host, x, PrepareLSTMWeights(w, r), b, sequenceLens, initialH, initialC, p, attributes);
}

LSTMOutputs LSTM(Host& host, const Tensor& x, const LSTMWeights& weights, const Tensor* b, const Tensor* sequenceLens,
                 const Tensor* initialH, const Tensor* initialC, const Tensor* p, const LSTMAttributes& attributes) {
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

  const Tensor& wT = weights.wT;
  const Tensor& rT = weights.rT;
  CheckFloat("W", &wT);
  CheckFloat("R", &rT);
  if (wT.rank() != 3 || wT.dim(0) != dirs || wT.dim(2) % 4 != 0)
    throw ShapeError(std::string(kOp) + ": prepared W of shape " + ShapeString(wT.shape()) + " is not [" +
                     std::to_string(dirs) + ", input_size, 4 * hidden_size]");
  const int64_t input = wT.dim(1);
  const int64_t hidden = wT.dim(2) / 4;
  CheckShape("prepared R", &rT, {dirs, hidden, 4 * hidden});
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
  CheckCount("X", x.size());
  CheckCount("the input projection", dirs * seq * batch * 4 * hidden);
  CheckCount("Y", seq * dirs * batch * hidden);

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
  out.y = Tensor(DType::F32, batchMajor ? Shape{batch, seq, dirs, hidden} : Shape{seq, dirs, batch, hidden});
  out.yH = Tensor(DType::F32, stateShape);
  out.yC = Tensor(DType::F32, stateShape);
  if (batch == 0 || hidden == 0) return out;

  // ---- 1-3: the input projection of every step --------------------------------
  const int64_t gates = 4 * hidden;
  Tensor xw;
  if (seq > 0 && input > 0) {
    Tensor xs;
    if (batchMajor) {
      xs = Tensor(DType::F32, {seq * batch, input});
      SwapLeadingAxes(x.data<float>(), xs.data<float>(), batch, seq, input);
    } else {
      xs = x.Reshaped({seq * batch, input});
    }
    xw = MatMul(host, xs, wT);  // [dirs, seq * batch, 4H]
  } else {
    xw = Tensor(DType::F32, {dirs, seq * batch, gates});  // no input: zero projections
  }

  // ---- 4: per-direction state and constants -----------------------------------
  std::vector<float> state(static_cast<size_t>(2 * batch * hidden));
  float* hState = state.data();
  float* cState = state.data() + batch * hidden;
  std::vector<float> hr(static_cast<size_t>(batch * gates));
  const std::vector<float> noBias(static_cast<size_t>(8 * hidden), 0.0f);
  const std::vector<float> noPeepholes(static_cast<size_t>(3 * hidden), 0.0f);
  const int64_t rowBytes = hidden * static_cast<int64_t>(sizeof(float));

  RunOptions options = host.defaults();
  options.workers = static_cast<int>(std::clamp<int64_t>(batch * hidden / kUnitsPerWorker, 1, std::max(host.workers(), 1)));
  options.workers = std::min<int64_t>(options.workers, batch);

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
    const float* rtd = rT.data<float>() + d * hidden * gates;
    for (int64_t k = 0; k < seq; ++k) {
      const int64_t t = reverse ? seq - 1 - k : k;
      MatMulInto(host, hState, rtd, hr.data(), batch, gates, hidden, false, false, false);
      rec.inputProjection = xw.data<float>() + (d * seq + t) * batch * gates;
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

}  // namespace jkhost
