// LSTMJob: one time step of one direction of an LSTM layer, for every batch
// item of the work range (one work index is one item).
//
// The caller has formed both projections of the step (X_t * W^T and
// H_(t-1) * R^T, one 4n row per item, gates i, o, f, c); the job adds the
// biases and the peephole terms, applies the gate activations, updates the
// cell state in place and writes the hidden state and the step's output row.
//
// Per item, the hidden units run in chunks of up to kChunkUnits (64). Each
// chunk:
//   1. i  = pre-activation into the i scratch, then F over the span;
//   2. f  = 1 - i (inputForget), or pre-activation and F;
//   3. c~ = pre-activation into the c scratch, then G;
//   4. C  = fma(i, c~, C * f) over the old C, and the output gate's
//           pre-activation from the new C into the o scratch;
//   5. the new C values are copied into H;
//   6. F over the o scratch;
//   7. Hf over H in place, then H = H * o;
//   8. H copied into the output row.
// A pre-activation is ((XW + HR) + Wb) + Rb, each sum rounded, with the
// peephole term P * C joined by one fma, then v = min(clip, a) and
// v = max(-clip, v). Both pass a NaN operand's other value through (the
// second operand of minps/maxps), so a NaN pre-activation stays NaN and a
// NaN clip clamps nothing, like +inf.
//
// The per-unit loops run 8 lanes, then single units through the same
// operations on lane 0 of a 4-lane register, so lane and remainder results
// agree bit for bit; only the activations themselves may differ between
// their 8-lane blocks and remainders.
//
// With the default activations (F Sigmoid, G Tanh, Hf Tanh) an item's
// units in whole blocks of 8 take a shorter path, DefaultBlocks: two passes
// over them, in which each block goes through the steps in registers with
// the 8-lane forms that ApplyActivation gives those units. The operations
// on every element are the ones above; what goes is the scratch arrays'
// stores and loads, and ten of the twelve passes over the units (the
// copies and the activations' own loops included). The last n mod 8 units
// (those the activations take one by one) follow the steps above, and so
// does the whole item when its H or Y row is null, so that the guarded
// copies raise where they always have.
//
// Past its sequence (timeStep >= sequenceLengths[b]) an item's output row is
// cleared and its state rows are left as they are. The copies and the clear
// are the guarded forms: a null hiddenState or output row raises
// "System.ArgumentNullException" with "destination" (after the chunk's cell
// state has been written, for hiddenState).
#include <immintrin.h>
#include <stddef.h>

#include "kernels/gemm/gemm_core.h"
#include "kernels/recurrent/recurrent.h"
#include "math/activation.h"
#include "runtime/entry.h"

namespace jk::recurrent {
namespace {

#define JK_ACTIVATION_SAME_CODE(code, name) \
  static_assert(static_cast<int32_t>(JkActivation##name) == static_cast<int32_t>(math::kActivation##name), #name);
JK_ACTIVATION_CODES(JK_ACTIVATION_SAME_CODE)
#undef JK_ACTIVATION_SAME_CODE

// Eight units at a time. Math: the lane operations the activations take.
struct Lanes8 {
  using V = __m256;
  using Math = math::detail::Lanes8;
  static constexpr int32_t kCount = 8;
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Set(float x) { return _mm256_set1_ps(x); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V Fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V Min(V a, V b) { return _mm256_min_ps(a, b); }
  static V Max(V a, V b) { return _mm256_max_ps(a, b); }
};

// One unit, in lane 0: the same instructions on a scalar.
struct Lane1 {
  using V = __m128;
  static constexpr int32_t kCount = 1;
  static V Load(const float* p) { return _mm_load_ss(p); }
  static void Store(float* p, V v) { _mm_store_ss(p, v); }
  static V Set(float x) { return _mm_set_ss(x); }
  static V Add(V a, V b) { return _mm_add_ss(a, b); }
  static V Sub(V a, V b) { return _mm_sub_ss(a, b); }
  static V Mul(V a, V b) { return _mm_mul_ss(a, b); }
  static V Fma(V a, V b, V c) { return _mm_fmadd_ss(a, b, c); }
  static V Min(V a, V b) { return _mm_min_ss(a, b); }
  static V Max(V a, V b) { return _mm_max_ss(a, b); }
};

// Runs body(lanes, u) for u = 0, 8, 16, ... while 8 units remain, then for
// each remaining unit with one lane.
template <class Body>
inline void ForEachUnit(int32_t count, Body body) {
  int32_t u = 0;
  for (; u + Lanes8::kCount <= count; u += Lanes8::kCount) body(Lanes8{}, u);
  for (; u < count; ++u) body(Lane1{}, u);
}

// The operands of one gate at one chunk: the projection rows, the two bias
// halves and (for i, o, f) the peephole, all already offset to the gate and
// the chunk's first unit.
struct GateRows {
  const float* xw;
  const float* hr;
  const float* wb;
  const float* rb;
  const float* p;
};

// ((XW + HR) + Wb) + Rb at units [u, u + lanes).
template <class L>
inline typename L::V GateSum(const GateRows& g, int32_t u) {
  return L::Add(L::Add(L::Add(L::Load(g.xw + u), L::Load(g.hr + u)), L::Load(g.wb + u)), L::Load(g.rb + u));
}

// min(clip, a) then max(-clip, v); each returns its second operand, the
// value, when either operand is NaN.
template <class L>
inline typename L::V Clamp(typename L::V a, float clip) {
  return L::Max(L::Set(-clip), L::Min(L::Set(clip), a));
}

// The clamped pre-activation of a gate with a peephole, from cell values c.
template <class L>
inline typename L::V PeepholeGate(const GateRows& g, int32_t u, typename L::V c, float clip) {
  return Clamp<L>(L::Fma(c, L::Load(g.p + u), GateSum<L>(g, u)), clip);
}

// Row `row` of a strided buffer (or, with stride 1, element `row` of a row),
// formed on integers so that a null base gives an address the guarded
// copies can see rather than undefined arithmetic.
inline float* RowAt(float* base, int64_t row, int64_t stride) {
  return reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(base) +
                                  static_cast<uintptr_t>(row * stride * static_cast<int64_t>(sizeof(float))));
}

// The rows of one item, and the gate operands of its units from s on:
// projections at g * n + s, biases at g * n + s and (4 + g) * n + s,
// peepholes i, o, f at 0, n, 2n.
struct ItemRows {
  const float* xw;
  const float* hr;
  const float* bias;
  const float* peep;
  int64_t n;
  GateRows Gate(int64_t gate, int64_t peepholeGate, int64_t s) const {
    return GateRows{xw + gate * n + s, hr + gate * n + s, bias + gate * n + s, bias + (4 + gate) * n + s,
                    peep + peepholeGate * n + s};
  }
};

// Steps 1-8 over the `count` units from s on, each step over all of them
// before the next.
void GeneralUnits(const JkLSTMRecord& r, const ItemRows& item, float* cell, float* hidden, float* outputRow, int64_t s,
                  int32_t count) {
  const float clip = r.clip;
  alignas(32) float iGate[kChunkUnits];
  alignas(32) float fGate[kChunkUnits];
  alignas(32) float oGate[kChunkUnits];
  alignas(32) float cGate[kChunkUnits];
  const GateRows gi = item.Gate(0, 0, s), go = item.Gate(1, 1, s), gf = item.Gate(2, 2, s), gc = item.Gate(3, 0, s);
  float* c = cell + s;

  // 1. Input gate.
  ForEachUnit(count, [&](auto lanes, int32_t u) {
    using L = decltype(lanes);
    L::Store(iGate + u, PeepholeGate<L>(gi, u, L::Load(c + u), clip));
  });
  math::ApplyActivation(iGate, count, r.activationF, r.activationFAlpha, r.activationFBeta);

  // 2. Forget gate, coupled to the activated input gate or its own.
  if (r.inputForget) {
    ForEachUnit(count, [&](auto lanes, int32_t u) {
      using L = decltype(lanes);
      L::Store(fGate + u, L::Sub(L::Set(1.0f), L::Load(iGate + u)));
    });
  } else {
    ForEachUnit(count, [&](auto lanes, int32_t u) {
      using L = decltype(lanes);
      L::Store(fGate + u, PeepholeGate<L>(gf, u, L::Load(c + u), clip));
    });
    math::ApplyActivation(fGate, count, r.activationF, r.activationFAlpha, r.activationFBeta);
  }

  // 3. Cell candidate: no peephole.
  ForEachUnit(count, [&](auto lanes, int32_t u) {
    using L = decltype(lanes);
    L::Store(cGate + u, Clamp<L>(GateSum<L>(gc, u), clip));
  });
  math::ApplyActivation(cGate, count, r.activationG, r.activationGAlpha, r.activationGBeta);

  // 4. New cell state (C * f rounded before the fma), then the output
  // gate's pre-activation from it.
  ForEachUnit(count, [&](auto lanes, int32_t u) {
    using L = decltype(lanes);
    const typename L::V cNew = L::Fma(L::Load(iGate + u), L::Load(cGate + u), L::Mul(L::Load(c + u), L::Load(fGate + u)));
    L::Store(c + u, cNew);
    L::Store(oGate + u, PeepholeGate<L>(go, u, cNew, clip));
  });

  // 5. H takes the new cell values.
  float* h = RowAt(hidden, s, 1);
  gemm::CopyBlockGuarded(h, c, static_cast<uint64_t>(count) * sizeof(float));

  // 6. Output gate activation.
  math::ApplyActivation(oGate, count, r.activationF, r.activationFAlpha, r.activationFBeta);

  // 7. H = Hf(C) * o.
  math::ApplyActivation(h, count, r.activationH, r.activationHAlpha, r.activationHBeta);
  ForEachUnit(count, [&](auto lanes, int32_t u) {
    using L = decltype(lanes);
    L::Store(h + u, L::Mul(L::Load(h + u), L::Load(oGate + u)));
  });

  // 8. The step's output row.
  float* y = RowAt(outputRow, s, 1);
  gemm::CopyBlockGuarded(y, h, static_cast<uint64_t>(count) * sizeof(float));
}

// Units per pass of DefaultBlocks: long passes, so that the latency of the
// last blocks' activations, which nothing overlaps, is paid on few of them.
constexpr int64_t kBlockPassUnits = 256;

// The default activations (F Sigmoid, G Tanh, Hf Tanh) over the item's
// units in blocks of 8, [0, n rounded down to 8), the gates in registers:
// the same operations per element as GeneralUnits, the activations those
// ApplyActivation gives a span's blocks of 8 (every chunk of GeneralUnits
// but the last is whole blocks, so these are the units it would give them
// to). The caller has checked the rows of H and Y. Returns the units done.
int64_t DefaultBlocks(const JkLSTMRecord& r, const ItemRows& item, float* cell, float* hidden, float* outputRow) {
  using L = Lanes8;
  using M = L::Math;
  const float clip = r.clip;
  const int64_t blocks = item.n / L::kCount * L::kCount;
  alignas(32) float o[kBlockPassUnits];
  for (int64_t s = 0; s < blocks; s += kBlockPassUnits) {
    const int32_t count = static_cast<int32_t>(blocks - s < kBlockPassUnits ? blocks - s : kBlockPassUnits);
    const GateRows gi = item.Gate(0, 0, s), go = item.Gate(1, 1, s), gf = item.Gate(2, 2, s), gc = item.Gate(3, 0, s);
    float* c = cell + s;
    float* h = hidden + s;
    float* y = outputRow + s;
    // Two passes, so that each iteration holds independent activations
    // whose long chains overlap: first the gates i, f and c~, the new cell
    // state and the output gate's pre-activation (kept in o), then the
    // output gate and Hf of the new cell state.
    for (int32_t u = 0; u < count; u += L::kCount) {
      const __m256 cOld = L::Load(c + u);
      const __m256 i = math::SigmoidActivation<M>(PeepholeGate<L>(gi, u, cOld, clip));
      const __m256 f =
          r.inputForget ? L::Sub(L::Set(1.0f), i) : math::SigmoidActivation<M>(PeepholeGate<L>(gf, u, cOld, clip));
      const __m256 g = math::TanhActivation<M>(Clamp<L>(GateSum<L>(gc, u), clip));
      const __m256 cNew = L::Fma(i, g, L::Mul(cOld, f));
      L::Store(c + u, cNew);
      L::Store(o + u, PeepholeGate<L>(go, u, cNew, clip));
    }
    for (int32_t u = 0; u < count; u += L::kCount) {
      const __m256 hNew = L::Mul(math::TanhActivation<M>(L::Load(c + u)), math::SigmoidActivation<M>(L::Load(o + u)));
      L::Store(h + u, hNew);
      L::Store(y + u, hNew);
    }
  }
  return blocks;
}

void StepItem(const JkLSTMRecord& r, int32_t b) {
  const int64_t n = r.hiddenSize;
  float* outputRow = RowAt(r.output, b, r.outputStride);
  if (r.timeStep >= r.sequenceLengths[b]) {
    gemm::ClearBlockGuarded(outputRow, static_cast<uint64_t>(n) * sizeof(float));
    return;
  }
  const ItemRows item{r.inputProjection + b * 4 * n,
                      r.recurrentProjection + b * static_cast<int64_t>(r.recurrentProjectionStride), r.bias,
                      r.peepholes, n};
  float* cell = r.cellState + b * n;
  float* hidden = RowAt(r.hiddenState, b, n);
  const bool defaults = r.activationF == math::kActivationSigmoid && r.activationG == math::kActivationTanh &&
                        r.activationH == math::kActivationTanh;
  // With null H or Y rows every unit takes the steps of GeneralUnits, whose
  // guarded copies raise.
  const int64_t done = defaults && hidden && outputRow ? DefaultBlocks(r, item, cell, hidden, outputRow) : 0;
  for (int64_t s = done; s < n; s += kChunkUnits)
    GeneralUnits(r, item, cell, hidden, outputRow, s, static_cast<int32_t>(n - s < kChunkUnits ? n - s : kChunkUnits));
}

}  // namespace

void LSTMJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkLSTMRecord& r = *static_cast<const JkLSTMRecord*>(jobRecord);
  if (r.hiddenSize <= 0) return;
  for (int32_t b = begin; b < end; ++b) StepItem(r, b);
}

}  // namespace jk::recurrent

#define JK_RECURRENT_EXPORT(job, record, op) JK_EXPORT_PARALLEL_JOB(job, ::jk::recurrent::job##Batch)
JK_RECURRENT_JOBS(JK_RECURRENT_EXPORT)
#undef JK_RECURRENT_EXPORT
