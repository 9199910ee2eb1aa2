// The recurrent family: LSTMJob through the module's exported entry, held
// bit for bit to its per-step contract, and the LSTM operator against a
// double-precision evaluation of the ONNX formulas.
//
// Job: the reference below evaluates the contract one unit at a time in
// float (each sum rounded in the contract's order, the peephole term and the
// cell update as single fmas) and calls the library's own activations on
// spans of 32 units; the job's chunks are longer (kChunkUnits), which must
// not change a bit. Every output must match bit for bit under any worker
// count and batch split.
//
// Operator: every element of Y, Y_h and Y_c must satisfy
//   |y - reference| <= 1e-6 + 1e-6 * |reference|
// against the ONNX formulas in double. The inputs keep |values| near 1 and
// depths at most 40 + 33, so float rounding in the products (fma chains)
// and the gates, and the activations' few ulp, stay near 2e-7 over up to 7
// steps (the worst seen is 1.7e-7); the bound leaves a factor of 5.
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "jkhost/ops/lstm.h"
#include "jobkernels/records/recurrent.h"
#include "kernels/recurrent/recurrent.h"
#include "math/activation.h"
#include "test_util.h"

namespace {

using jk::JobId;
using jkhost::LSTMAttributes;
using jkhost::Shape;
using jkhost::Tensor;
using jktest::Bits;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kGapFill = 1234.5f;  // output elements between rows, never written

// The family's members, from its one list.
struct Member {
  JobId job;
  const char* op;
};
const Member kMembers[] = {
#define JK_TEST_MEMBER(job, record, op) {JobId::job, op},
    JK_RECURRENT_JOBS(JK_TEST_MEMBER)
#undef JK_TEST_MEMBER
};

TEST(RecurrentFamily, EveryMemberIsBuiltUnderItsRegistryName) {
  for (const Member& m : kMembers) {
    EXPECT_TRUE(jktest::JobBuilt(m.job)) << jk::Info(m.job).name;
    EXPECT_NE(jkhost::Module::Shared().Symbol(jk::Info(m.job).id), nullptr) << jk::Info(m.job).name;
  }
}

// ---- one step: record, data and the contract's reference --------------------

struct Act {
  int32_t code = JkActivationSigmoid;
  float alpha = 0.0f;
  float beta = 0.0f;
};

struct StepCase {
  const char* name;
  int32_t hidden;
  int32_t batch;
  int32_t projectionGap = 0;  // recurrentProjectionStride - 4n
  int32_t outputGap = 0;      // outputStride - n
  int32_t timeStep = 0;
  float clip = kInf;
  bool inputForget = false;
  Act f{JkActivationSigmoid}, g{JkActivationTanh}, h{JkActivationTanh};
  // Lengths: item b gets lengths[b % 4]; a length of -1 stands for the
  // full run (timeStep + 1).
  int32_t lengths[4] = {-1, -1, -1, -1};
};
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

// The buffers of one step. Inputs are random in ranges that put the gates on
// every part of their activations; the states start random so that
// untouched rows show.
struct StepData {
  int32_t n, batch, projectionStride, outputStride;
  std::vector<float> xw, hr, bias, peepholes, cell, hidden;
  std::vector<int32_t> lengths;
};

StepData MakeData(const StepCase& c, uint32_t seed) {
  StepData d;
  d.n = c.hidden;
  d.batch = c.batch;
  d.projectionStride = 4 * c.hidden + c.projectionGap;
  d.outputStride = c.hidden + c.outputGap;
  d.xw = jktest::RandomFloats(size_t(c.batch) * 4 * c.hidden, seed, -2.0f, 2.0f);
  d.hr = jktest::RandomFloats(size_t(c.batch) * d.projectionStride, seed + 1, -2.0f, 2.0f);
  d.bias = jktest::RandomFloats(size_t(8) * c.hidden, seed + 2, -0.5f, 0.5f);
  d.peepholes = jktest::RandomFloats(size_t(3) * c.hidden, seed + 3, -1.0f, 1.0f);
  d.cell = jktest::RandomFloats(size_t(c.batch) * c.hidden, seed + 4, -2.0f, 2.0f);
  d.hidden = jktest::RandomFloats(size_t(c.batch) * c.hidden, seed + 5, -1.0f, 1.0f);
  for (int32_t b = 0; b < c.batch; ++b) {
    const int32_t l = c.lengths[b % 4];
    d.lengths.push_back(l < 0 ? c.timeStep + 1 : l);
  }
  return d;
}

JkLSTMRecord MakeRecord(const StepCase& c, const StepData& d, float* cell, float* hidden, float* output) {
  JkLSTMRecord r;
  std::memset(&r, 0, sizeof r);
  r.peepholes = d.peepholes.data();
  r.bias = d.bias.data();
  r.recurrentProjection = d.hr.data();
  r.inputProjection = d.xw.data();
  r.output = output;
  r.cellState = cell;
  r.hiddenState = hidden;
  r.sequenceLengths = d.lengths.data();
  r.timeStep = c.timeStep;
  r.recurrentProjectionStride = d.projectionStride;
  r.outputStride = d.outputStride;
  r.hiddenSize = c.hidden;
  r.inputForget = c.inputForget;
  r.clip = c.clip;
  r.activationF = c.f.code, r.activationFAlpha = c.f.alpha, r.activationFBeta = c.f.beta;
  r.activationG = c.g.code, r.activationGAlpha = c.g.alpha, r.activationGBeta = c.g.beta;
  r.activationH = c.h.code, r.activationHAlpha = c.h.alpha, r.activationHBeta = c.h.beta;
  return r;
}

// min(clip, a) then max(-clip, v), each keeping the value when either
// operand is NaN.
float Clamp(float a, float clip) {
  const float v = clip < a ? clip : a;
  return -clip > v ? -clip : v;
}

struct StepResult {
  std::vector<float> cell, hidden, output;
};

// The contract of one step, unit by unit in float.
StepResult ReferenceStep(const JkLSTMRecord& r, const StepData& d) {
  const int64_t n = d.n;
  StepResult res{d.cell, d.hidden, std::vector<float>(size_t(d.batch) * d.outputStride, kGapFill)};
  for (int32_t b = 0; b < d.batch; ++b) {
    float* y = res.output.data() + size_t(b) * d.outputStride;
    if (r.timeStep >= d.lengths[b]) {
      std::fill(y, y + n, 0.0f);
      continue;
    }
    const float* xw = d.xw.data() + b * 4 * n;
    const float* hr = d.hr.data() + size_t(b) * d.projectionStride;
    const float* B = d.bias.data();
    const float* P = d.peepholes.data();
    float* C = res.cell.data() + b * n;
    float* H = res.hidden.data() + b * n;
    auto sum = [&](int64_t g, int64_t u) { return ((xw[g * n + u] + hr[g * n + u]) + B[g * n + u]) + B[(4 + g) * n + u]; };
    for (int64_t s = 0; s < n; s += 32) {
      const int32_t L = static_cast<int32_t>(std::min<int64_t>(32, n - s));
      float i[32], f[32], o[32], c[32];
      for (int32_t k = 0; k < L; ++k) i[k] = Clamp(std::fma(C[s + k], P[s + k], sum(0, s + k)), r.clip);
      jk::math::ApplyActivation(i, L, r.activationF, r.activationFAlpha, r.activationFBeta);
      if (r.inputForget) {
        for (int32_t k = 0; k < L; ++k) f[k] = 1.0f - i[k];
      } else {
        for (int32_t k = 0; k < L; ++k) f[k] = Clamp(std::fma(C[s + k], P[2 * n + s + k], sum(2, s + k)), r.clip);
        jk::math::ApplyActivation(f, L, r.activationF, r.activationFAlpha, r.activationFBeta);
      }
      for (int32_t k = 0; k < L; ++k) c[k] = Clamp(sum(3, s + k), r.clip);
      jk::math::ApplyActivation(c, L, r.activationG, r.activationGAlpha, r.activationGBeta);
      for (int32_t k = 0; k < L; ++k) {
        const float cf = C[s + k] * f[k];
        C[s + k] = std::fma(i[k], c[k], cf);
        o[k] = Clamp(std::fma(C[s + k], P[n + s + k], sum(1, s + k)), r.clip);
        H[s + k] = C[s + k];
      }
      jk::math::ApplyActivation(o, L, r.activationF, r.activationFAlpha, r.activationFBeta);
      jk::math::ApplyActivation(H + s, L, r.activationH, r.activationHAlpha, r.activationHBeta);
      for (int32_t k = 0; k < L; ++k) H[s + k] = H[s + k] * o[k];
      std::copy(H + s, H + s + L, y + s);
    }
  }
  return res;
}

// Guarded state and output buffers, run through the exported entry.
struct StepRun {
  jktest::Guarded cell, hidden, output;
  StepRun(const StepData& d)
      : cell(d.cell.size()), hidden(d.hidden.size()), output(size_t(d.batch) * d.outputStride, kGapFill) {
    std::copy(d.cell.begin(), d.cell.end(), cell.data());
    std::copy(d.hidden.begin(), d.hidden.end(), hidden.data());
  }
};

::testing::AssertionResult SameBits(const std::vector<float>& expected, const jktest::Guarded& got, const char* what) {
  if (!got.GuardsIntact()) return got.GuardsIntact() << " (" << what << ")";
  for (size_t i = 0; i < expected.size(); ++i)
    if (Bits(expected[i]) != Bits(got[i]))
      return ::testing::AssertionFailure() << what << "[" << i << "]: got " << got[i] << " (0x" << std::hex
                                           << Bits(got[i]) << "), expected " << expected[i] << " (0x"
                                           << Bits(expected[i]) << ")" << std::dec;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Matches(const StepResult& e, const StepRun& run) {
  if (auto r = SameBits(e.cell, run.cell, "cellState"); !r) return r;
  if (auto r = SameBits(e.hidden, run.hidden, "hiddenState"); !r) return r;
  return SameBits(e.output, run.output, "output");
}

constexpr Act kHardSigmoid{JkActivationHardSigmoid, 0.2f, 0.5f};
constexpr Act kSoftsign{JkActivationSoftsign};
constexpr Act kElu{JkActivationElu, 0.7f};
constexpr Act kAffine{JkActivationAffine, 0.5f, 0.1f};
constexpr Act kScaledTanh{JkActivationScaledTanh, 1.5f, 0.7f};
constexpr Act kRelu{JkActivationRelu};
constexpr Act kLeakyRelu{JkActivationLeakyRelu, 0.1f};
constexpr Act kSoftplus{JkActivationSoftplus};
constexpr Act kThresholdedRelu{JkActivationThresholdedRelu, 0.2f};
constexpr Act kSigmoid{JkActivationSigmoid};
constexpr Act kTanh{JkActivationTanh};
constexpr Act kNone{11};  // outside the set: the gate keeps its clamped pre-activation

StepCase Case(const char* name, int32_t hidden, int32_t batch) {
  StepCase c;
  c.name = name;
  c.hidden = hidden;
  c.batch = batch;
  return c;
}
// A case with some of its fields changed by `fn`.
template <typename Case, typename Fn>
Case With(Case c, Fn fn) {
  fn(c);
  return c;
}

// Hidden sizes below, at and above the 8-lane bound and the 32- and 64-unit
// chunk bounds;
// strided rows; ragged lengths; clip, coupled forget gate and every
// activation code.
const StepCase kStepCases[] = {
    Case("n1_b1", 1, 1),
    Case("n7_b3", 7, 3),
    Case("n8_b2", 8, 2),
    Case("n9_b5", 9, 5),
    Case("n31_b4", 31, 4),
    Case("n32_b3", 32, 3),
    Case("n33_b6", 33, 6),
    Case("n40_b7_two_chunks", 40, 7),
    Case("n63_b2", 63, 2),
    Case("n64_b3", 64, 3),
    Case("n65_b2", 65, 2),
    Case("n100_b9", 100, 9),
    Case("n129_b2", 129, 2),
    With(Case("n37_b5_strided_rows", 37, 5), [](StepCase& c) { c.projectionGap = 11, c.outputGap = 5; }),
    With(Case("n45_b11_ragged_lengths", 45, 11),
         [](StepCase& c) {
           c.timeStep = 3, c.outputGap = 3;
           c.lengths[0] = 5, c.lengths[1] = 3, c.lengths[2] = 0, c.lengths[3] = 4;
         }),
    With(Case("n41_b4_clip", 41, 4), [](StepCase& c) { c.clip = 0.75f; }),
    With(Case("n41_b4_clip_nan", 41, 4), [](StepCase& c) { c.clip = kNaN; }),
    With(Case("n35_b3_input_forget", 35, 3), [](StepCase& c) { c.inputForget = true, c.clip = 1.5f; }),
    With(Case("n43_b3_hardsigmoid_softsign_elu", 43, 3), [](StepCase& c) { c.f = kHardSigmoid, c.g = kSoftsign, c.h = kElu; }),
    With(Case("n43_b3_affine_scaledtanh_relu", 43, 3), [](StepCase& c) { c.f = kAffine, c.g = kScaledTanh, c.h = kRelu; }),
    With(Case("n43_b3_leakyrelu_softplus_thresholded", 43, 3),
         [](StepCase& c) { c.f = kLeakyRelu, c.g = kSoftplus, c.h = kThresholdedRelu; }),
    With(Case("n19_b2_codes_outside_the_set", 19, 2), [](StepCase& c) { c.f = kNone, c.g = Act{-1}, c.h = kNone, c.clip = 1.0f; }),
};

class LSTMStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(LSTMStepTest, MatchesContractBitForBitUnderEverySplit) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  const StepCase& c = GetParam();
  const StepData d = MakeData(c, 1000 + c.hidden * 7 + c.batch);
  const StepResult expected = ReferenceStep(MakeRecord(c, d, nullptr, nullptr, nullptr), d);
  for (int workers : jktest::WorkerCounts()) {
    for (int split = 0; split < 3; ++split) {
      const jkhost::RunOptions options = split == 0   ? jktest::Split(workers, c.batch)
                                         : split == 1 ? jktest::Split(workers, 1)
                                                      : jktest::Split(workers, 2, true, 31 * workers + split);
      StepRun run(d);
      JkLSTMRecord r = MakeRecord(c, d, run.cell.data(), run.hidden.data(), run.output.data());
      const JkLSTMRecord before = r;
      jktest::HostWith(workers).Run(JobId::LSTMJob, r, c.batch, options);
      EXPECT_TRUE(Matches(expected, run)) << "workers " << workers << ", split " << split;
      EXPECT_EQ(std::memcmp(&before, &r, sizeof r), 0) << "the job wrote into its record";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LSTMStepTest, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// Special values in every input (NaN, infinities, signed zeros,
// subnormals, values past each default activation's bounds) give the bits
// of the contract's step-by-step order, whatever the split. With the
// default activations the job takes an item's whole blocks of 8 units
// through the gates in registers and the units after them step by step:
// 1 to 16 blocks per item, with and without units after them, the coupled
// forget gate and clips finite and NaN.
TEST(LSTMStep, SpecialValuesKeepTheContractsBits) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  const float special[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-40f, -1e-40f, 1e30f, -1e30f, 9.5f, -9.5f,
                           17.0f, -17.0f, 61.0f, -61.0f, 89.0f, -89.0f, 0.5f, -3.0f};
  const StepCase cases[] = {
      Case("n8_b3", 8, 3),
      With(Case("n24_b5_input_forget", 24, 5), [](StepCase& c) { c.inputForget = true; }),
      With(Case("n77_b4_clip", 77, 4), [](StepCase& c) { c.clip = 2.5f; }),
      With(Case("n130_b3_clip_nan_strided", 130, 3), [](StepCase& c) { c.clip = kNaN, c.projectionGap = 5, c.outputGap = 2; }),
  };
  uint32_t seed = 500;
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepData d = MakeData(c, seed++);
    // Every seventh value of each input special, at positions that move
    // from input to input.
    size_t next = 0;
    for (std::vector<float>* v : {&d.xw, &d.hr, &d.bias, &d.peepholes, &d.cell})
      for (size_t i = next % 7; i < v->size(); i += 7) (*v)[i] = special[next++ % (sizeof special / sizeof *special)];
    const StepResult expected = ReferenceStep(MakeRecord(c, d, nullptr, nullptr, nullptr), d);
    for (int workers : jktest::WorkerCounts())
      for (int split = 0; split < 2; ++split) {
        const jkhost::RunOptions options =
            split == 0 ? jktest::Split(workers, 1) : jktest::Split(workers, 2, true, 17 * workers + split);
        StepRun run(d);
        JkLSTMRecord r = MakeRecord(c, d, run.cell.data(), run.hidden.data(), run.output.data());
        jktest::HostWith(workers).Run(JobId::LSTMJob, r, c.batch, options);
        EXPECT_TRUE(Matches(expected, run)) << "workers " << workers << ", split " << split;
      }
  }
}

// ---- the contract's named edge cases -----------------------------------------

// One item of n units with every input given: the fixture of the cases below.
struct OneItem {
  int32_t n;
  std::vector<float> xw, hr, bias, peepholes, cell, hidden, output;
  int32_t length = 1;
  explicit OneItem(int32_t units)
      : n(units), xw(4 * units), hr(4 * units), bias(8 * units), peepholes(3 * units), cell(units), hidden(units),
        output(units, kGapFill) {}
  JkLSTMRecord Record() {
    JkLSTMRecord r;
    std::memset(&r, 0, sizeof r);
    r.peepholes = peepholes.data();
    r.bias = bias.data();
    r.recurrentProjection = hr.data();
    r.inputProjection = xw.data();
    r.output = output.data();
    r.cellState = cell.data();
    r.hiddenState = hidden.data();
    r.sequenceLengths = &length;
    r.recurrentProjectionStride = 4 * n;
    r.outputStride = n;
    r.hiddenSize = n;
    r.clip = kInf;
    r.activationF = JkActivationSigmoid;
    r.activationG = JkActivationTanh;
    r.activationH = JkActivationTanh;
    return r;
  }
  void Run(JkLSTMRecord& r) { jktest::HostWith(2).Run(JobId::LSTMJob, r, 1); }
};

TEST(LSTMStep, ZeroInputsGiveHalfGates) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  for (float previous : {0.0f, 1.0f}) {
    OneItem item(40);
    std::fill(item.cell.begin(), item.cell.end(), previous);
    JkLSTMRecord r = item.Record();
    item.Run(r);
    // i = f = o = 0.5, c~ = 0: C = 0.5 * C_prev, H = 0.5 * tanh(C).
    const double h = previous == 0 ? 0.0 : 0.5 * std::tanh(0.5);
    for (int u = 0; u < item.n; ++u) {
      EXPECT_NEAR(item.cell[u], 0.5f * previous, 1e-7) << u;
      EXPECT_NEAR(item.hidden[u], h, 2e-7) << u;
      EXPECT_EQ(Bits(item.output[u]), Bits(item.hidden[u])) << u;
    }
  }
  OneItem one(1);
  one.cell[0] = 1.0f;
  JkLSTMRecord r = one.Record();
  one.Run(r);
  EXPECT_NEAR(one.hidden[0], 0.2310585f, 2e-7);
}

TEST(LSTMStep, PastItsSequenceAnItemClearsItsOutputAndKeepsItsState) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  for (int32_t length : {0, 2}) {
    OneItem item(37);
    item.xw = jktest::RandomFloats(item.xw.size(), 5);
    item.cell = jktest::RandomFloats(item.cell.size(), 6);
    item.hidden = jktest::RandomFloats(item.hidden.size(), 7);
    const std::vector<float> cell = item.cell, hidden = item.hidden;
    item.length = length;
    JkLSTMRecord r = item.Record();
    r.timeStep = 2;  // equal to the length, or past a length of 0
    item.Run(r);
    for (int u = 0; u < item.n; ++u) {
      EXPECT_EQ(Bits(item.output[u]), Bits(0.0f)) << u;
      EXPECT_EQ(Bits(item.cell[u]), Bits(cell[u])) << u;
      EXPECT_EQ(Bits(item.hidden[u]), Bits(hidden[u])) << u;
    }
  }
}

TEST(LSTMStep, CoupledForgetGateIgnoresItsOwnInputs) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  OneItem item(20);
  item.xw = jktest::RandomFloats(item.xw.size(), 8, -2.0f, 2.0f);
  item.cell = jktest::RandomFloats(item.cell.size(), 9, -2.0f, 2.0f);
  item.peepholes = jktest::RandomFloats(item.peepholes.size(), 10);
  OneItem noisy = item;
  for (int u = 0; u < item.n; ++u) {
    noisy.xw[2 * 20 + u] = 1e3f;        // forget-gate projection
    noisy.bias[2 * 20 + u] = -7.0f;     // and both of its biases
    noisy.bias[6 * 20 + u] = 9.0f;
    noisy.peepholes[2 * 20 + u] = 50.0f;  // and its peephole
  }
  JkLSTMRecord r = item.Record(), rn = noisy.Record();
  r.inputForget = rn.inputForget = 1;
  // i from the input gate's own formula: the coupled f is 1 - i.
  std::vector<float> i(item.n), c(item.n);
  for (int u = 0; u < item.n; ++u) {
    i[u] = std::fma(item.cell[u], item.peepholes[u], item.xw[u]);
    c[u] = item.xw[3 * 20 + u];
  }
  jk::math::ApplyActivation(i.data(), item.n, JkActivationSigmoid, 0, 0);
  jk::math::ApplyActivation(c.data(), item.n, JkActivationTanh, 0, 0);
  std::vector<float> expected(item.n);
  for (int u = 0; u < item.n; ++u) expected[u] = std::fma(i[u], c[u], item.cell[u] * (1.0f - i[u]));
  item.Run(r);
  noisy.Run(rn);
  for (int u = 0; u < item.n; ++u) {
    EXPECT_EQ(Bits(item.cell[u]), Bits(expected[u])) << u;
    EXPECT_EQ(Bits(noisy.cell[u]), Bits(expected[u])) << u;
    EXPECT_EQ(Bits(noisy.hidden[u]), Bits(item.hidden[u])) << u;
  }
}

// With the identity (Affine 1, 0) for F and G each gate shows its clamped
// pre-activation.
TEST(LSTMStep, ClipBoundsTheGatesButNotTheCellState) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  OneItem item(11);
  std::fill(item.xw.begin(), item.xw.end(), 5.0f);  // every gate's pre-activation is 5
  std::fill(item.cell.begin(), item.cell.end(), 2.0f);
  item.peepholes.assign(item.peepholes.size(), 0.0f);
  JkLSTMRecord r = item.Record();
  r.clip = 1.0f;
  r.activationF = r.activationG = JkActivationAffine;
  r.activationFAlpha = r.activationGAlpha = 1.0f;
  r.activationH = 11;  // leaves H = C
  item.Run(r);
  for (int u = 0; u < item.n; ++u) {
    EXPECT_EQ(item.cell[u], 3.0f) << u;    // i * c~ + f * C = 1 * 1 + 1 * 2
    EXPECT_EQ(item.hidden[u], 3.0f) << u;  // Hf(C) * o = 3 * 1
  }
  // A negative pre-activation is held at -clip; NaN passes the clamp.
  OneItem low(3);
  std::fill(low.xw.begin(), low.xw.end(), -5.0f);
  low.xw[0] = kNaN;  // input gate of unit 0
  JkLSTMRecord rl = low.Record();
  rl.clip = 1.0f;
  rl.activationF = rl.activationG = JkActivationAffine;
  rl.activationFAlpha = rl.activationGAlpha = 1.0f;
  rl.activationH = 11;
  low.Run(rl);
  EXPECT_TRUE(std::isnan(low.cell[0]));
  EXPECT_EQ(low.cell[1], 1.0f);   // (-1) * (-1) + (-1) * 0
  EXPECT_EQ(low.hidden[1], -1.0f);  // C * o = 1 * -1
}

TEST(LSTMStep, OutputGateSeesTheUpdatedCellState) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  OneItem item(9);
  for (int u = 0; u < item.n; ++u) {
    item.xw[3 * 9 + u] = 0.25f * (u + 1);  // cell candidate input
    item.peepholes[9 + u] = 1.0f;           // P_o
  }
  JkLSTMRecord r = item.Record();
  r.activationF = r.activationG = JkActivationAffine;  // identity: i = 0, o = C_t
  r.activationFAlpha = r.activationGAlpha = 1.0f;
  r.activationH = 11;
  // i = 0 would leave C_t = 0; give the input gate a fixed 0.5 through its bias.
  for (int u = 0; u < item.n; ++u) item.bias[u] = 0.5f;
  item.Run(r);
  for (int u = 0; u < item.n; ++u) {
    const float ct = 0.5f * 0.25f * (u + 1);
    EXPECT_EQ(item.cell[u], ct) << u;
    EXPECT_EQ(item.hidden[u], ct * ct) << u;  // o = P_o * C_t, not P_o * C_(t-1) = 0
  }
}

TEST(LSTMStep, NaNClipClampsNothingLikeInfinity) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  StepCase c = Case("clip", 45, 5);
  StepData d = MakeData(c, 77);
  for (float& v : d.xw) v *= 40.0f;  // pre-activations far past the activations' own bounds
  StepRun withInf(d), withNaN(d);
  JkLSTMRecord a = MakeRecord(c, d, withInf.cell.data(), withInf.hidden.data(), withInf.output.data());
  c.clip = kNaN;
  JkLSTMRecord b = MakeRecord(c, d, withNaN.cell.data(), withNaN.hidden.data(), withNaN.output.data());
  jktest::HostWith(2).Run(JobId::LSTMJob, a, c.batch);
  jktest::HostWith(2).Run(JobId::LSTMJob, b, c.batch);
  EXPECT_TRUE(SameBits(std::vector<float>(withInf.cell.data(), withInf.cell.data() + d.cell.size()), withNaN.cell, "cellState"));
  EXPECT_TRUE(SameBits(std::vector<float>(withInf.output.data(), withInf.output.data() + withInf.output.size()),
                       withNaN.output, "output"));
}

TEST(LSTMStep, HiddenSizeZeroTouchesNothing) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  JkLSTMRecord r;
  std::memset(&r, 0, sizeof r);  // every pointer null
  r.timeStep = 5;
  jktest::HostWith(2).Run(JobId::LSTMJob, r, 4);
}

void ExpectDestinationError(JkLSTMRecord& r, int32_t count) {
  try {
    jktest::HostWith(2).Run(JobId::LSTMJob, r, count);
    ADD_FAILURE() << "no error raised";
  } catch (const jkhost::KernelError& e) {
    EXPECT_EQ(e.typeName(), "System.ArgumentNullException");
    EXPECT_EQ(e.message(), "destination");
  }
}

TEST(LSTMStep, NullRowsRaiseDestination) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  {
    // Output row of an item past its sequence: the clear raises.
    OneItem item(10);
    item.length = 0;
    JkLSTMRecord r = item.Record();
    r.output = nullptr;
    ExpectDestinationError(r, 1);
  }
  {
    // Output row of an item in its sequence: H and C are written first.
    OneItem item(10);
    std::fill(item.cell.begin(), item.cell.end(), 1.0f);
    JkLSTMRecord r = item.Record();
    r.output = nullptr;
    ExpectDestinationError(r, 1);
    EXPECT_NEAR(item.cell[0], 0.5f, 1e-7);
    EXPECT_NEAR(item.hidden[0], 0.2310585f, 2e-7);
  }
  {
    // Hidden-state row: the first chunk's cell state is already updated,
    // the second chunk's is not reached.
    const int32_t n = jk::recurrent::kChunkUnits + 8;
    OneItem item(n);
    std::fill(item.cell.begin(), item.cell.end(), 1.0f);
    JkLSTMRecord r = item.Record();
    r.hiddenState = nullptr;
    ExpectDestinationError(r, 1);
    for (int u = 0; u < n; ++u) {
      if (u < jk::recurrent::kChunkUnits) EXPECT_NEAR(item.cell[u], 0.5f, 1e-7) << u;
      else EXPECT_EQ(item.cell[u], 1.0f) << u;
    }
    for (int u = 0; u < n; ++u) EXPECT_EQ(item.output[u], kGapFill) << u;
  }
}

// ---- the LSTM operator --------------------------------------------------------

// A resolved activation for the reference: name and the parameters it gets.
struct RefAct {
  std::string name;
  double alpha = 0, beta = 0;
};

struct LayerCase {
  const char* name;
  int64_t seq, batch, input, hidden;
  std::string direction = "forward";
  int64_t layout = 0;
  bool bias = false, peepholes = false, initialH = false, initialC = false;
  std::vector<int64_t> lengths;  // empty: no sequence_lens
  bool lengths64 = false;
  std::optional<float> clip;
  bool inputForget = false;
  std::vector<std::string> activations;  // as given to the operator
  std::vector<float> alpha, beta;
  std::vector<RefAct> resolved;  // what the reference applies, 3 per direction; empty: the defaults
  int64_t Dirs() const { return direction == "bidirectional" ? 2 : 1; }
};
void PrintTo(const LayerCase& c, std::ostream* out) { *out << c.name; }

struct LayerData {
  Tensor x, w, r, b, lengths, h0, c0, p;
};

LayerData MakeLayer(const LayerCase& c, uint32_t seed) {
  const int64_t D = c.Dirs(), H = c.hidden;
  auto random = [&](Shape shape, uint32_t s, float lo, float hi) {
    const int64_t n = jkhost::ElementCount(shape);
    return Tensor::F32(std::move(shape), jktest::RandomFloats(size_t(n), s, lo, hi));
  };
  LayerData d;
  d.x = random(c.layout ? Shape{c.batch, c.seq, c.input} : Shape{c.seq, c.batch, c.input}, seed, -1.0f, 1.0f);
  d.w = random({D, 4 * H, c.input}, seed + 1, -0.4f, 0.4f);
  d.r = random({D, 4 * H, H}, seed + 2, -0.4f, 0.4f);
  if (c.bias) d.b = random({D, 8 * H}, seed + 3, -0.5f, 0.5f);
  if (c.peepholes) d.p = random({D, 3 * H}, seed + 4, -0.8f, 0.8f);
  const Shape state = c.layout ? Shape{c.batch, D, H} : Shape{D, c.batch, H};
  if (c.initialH) d.h0 = random(state, seed + 5, -1.0f, 1.0f);
  if (c.initialC) d.c0 = random(state, seed + 6, -1.5f, 1.5f);
  if (!c.lengths.empty()) {
    if (c.lengths64) {
      d.lengths = Tensor::I64({c.batch}, c.lengths);
    } else {
      d.lengths = Tensor::I32({c.batch}, std::vector<int32_t>(c.lengths.begin(), c.lengths.end()));
    }
  }
  return d;
}

// The operator on the layer's data; with `prepared` the weights go through
// PrepareLSTMWeights first (few rows then read W^T in place).
jkhost::LSTMOutputs RunLayer(jkhost::Host& host, const LayerCase& c, const LayerData& d, bool prepared = false) {
  LSTMAttributes a;
  a.activations = c.activations;
  a.activationAlpha = c.alpha;
  a.activationBeta = c.beta;
  a.clip = c.clip;
  a.direction = c.direction;
  a.inputForget = c.inputForget;
  a.layout = c.layout;
  a.hiddenSize = c.hidden;
  auto opt = [](const Tensor& t) { return t.shape().empty() ? nullptr : &t; };
  if (prepared)
    return jkhost::LSTM(host, d.x, jkhost::PrepareLSTMWeights(d.w, d.r), opt(d.b), opt(d.lengths), opt(d.h0),
                        opt(d.c0), opt(d.p), a);
  return jkhost::LSTM(host, d.x, d.w, d.r, opt(d.b), opt(d.lengths), opt(d.h0), opt(d.c0), opt(d.p), a);
}

// The ONNX activation functions.
double Activate(const RefAct& a, double x) {
  const std::string& n = a.name;
  if (n == "Relu") return x > 0 ? x : 0;
  if (n == "Tanh") return std::tanh(x);
  if (n == "Sigmoid") return 1 / (1 + std::exp(-x));
  if (n == "Affine") return a.alpha * x + a.beta;
  if (n == "LeakyRelu") return x < 0 ? a.alpha * x : x;
  if (n == "ThresholdedRelu") return x > a.alpha ? x : 0;
  if (n == "ScaledTanh") return a.alpha * std::tanh(a.beta * x);
  if (n == "HardSigmoid") return std::max(0.0, std::min(1.0, a.alpha * x + a.beta));
  if (n == "Elu") return x < 0 ? a.alpha * (std::exp(x) - 1) : x;
  if (n == "Softsign") return x / (1 + std::fabs(x));
  if (n == "Softplus") return std::log1p(std::exp(x));
  ADD_FAILURE() << "no reference for " << n;
  return 0;
}

struct LayerResult {
  std::vector<double> y, yH, yC;
};

// The ONNX LSTM in double: per direction and item, its own steps (forward
// 0 .. len - 1, reverse len - 1 .. 0); Y is zero past an item's length.
LayerResult ReferenceLayer(const LayerCase& c, const LayerData& d) {
  const int64_t S = c.seq, N = c.batch, I = c.input, H = c.hidden, D = c.Dirs();
  std::vector<RefAct> acts = c.resolved;
  if (acts.empty())
    for (int64_t k = 0; k < D; ++k) acts.insert(acts.end(), {{"Sigmoid"}, {"Tanh"}, {"Tanh"}});
  LayerResult res;
  res.y.assign(size_t(S * D * N * H), 0.0);
  res.yH.assign(size_t(D * N * H), 0.0);
  res.yC.assign(size_t(D * N * H), 0.0);
  const float* x = d.x.data<float>();
  auto X = [&](int64_t t, int64_t b, int64_t j) { return double(x[c.layout ? (b * S + t) * I + j : (t * N + b) * I + j]); };
  auto yAt = [&](int64_t t, int64_t dir, int64_t b) { return c.layout ? ((b * S + t) * D + dir) * H : ((t * D + dir) * N + b) * H; };
  auto stateAt = [&](int64_t dir, int64_t b) { return c.layout ? (b * D + dir) * H : (dir * N + b) * H; };
  const double clip = c.clip ? double(*c.clip) : INFINITY;
  auto clamp = [&](double v) { return std::max(-clip, std::min(clip, v)); };
  for (int64_t dir = 0; dir < D; ++dir) {
    const bool reverse = c.direction == "reverse" || dir == 1;
    const RefAct &F = acts[size_t(3 * dir)], &G = acts[size_t(3 * dir + 1)], &Hf = acts[size_t(3 * dir + 2)];
    const float* W = d.w.data<float>() + dir * 4 * H * I;
    const float* R = d.r.data<float>() + dir * 4 * H * H;
    for (int64_t b = 0; b < N; ++b) {
      std::vector<double> h(size_t(H), 0.0), cs(size_t(H), 0.0);
      for (int64_t u = 0; u < H; ++u) {
        if (c.initialH) h[u] = d.h0.data<float>()[stateAt(dir, b) + u];
        if (c.initialC) cs[u] = d.c0.data<float>()[stateAt(dir, b) + u];
      }
      const int64_t len = c.lengths.empty() ? S : c.lengths[size_t(b)];
      for (int64_t k = 0; k < len; ++k) {
        const int64_t t = reverse ? len - 1 - k : k;
        std::vector<double> pre(size_t(4 * H));
        for (int64_t row = 0; row < 4 * H; ++row) {
          double v = 0;
          for (int64_t j = 0; j < I; ++j) v += X(t, b, j) * W[row * I + j];
          for (int64_t j = 0; j < H; ++j) v += h[j] * R[row * H + j];
          if (c.bias) v += double(d.b.data<float>()[dir * 8 * H + row]) + d.b.data<float>()[dir * 8 * H + 4 * H + row];
          pre[row] = v;
        }
        auto P = [&](int64_t gate, int64_t u) { return c.peepholes ? double(d.p.data<float>()[dir * 3 * H + gate * H + u]) : 0.0; };
        for (int64_t u = 0; u < H; ++u) {
          const double i = Activate(F, clamp(pre[u] + P(0, u) * cs[u]));
          const double f = c.inputForget ? 1 - i : Activate(F, clamp(pre[2 * H + u] + P(2, u) * cs[u]));
          const double g = Activate(G, clamp(pre[3 * H + u]));
          cs[u] = f * cs[u] + i * g;
          const double o = Activate(F, clamp(pre[H + u] + P(1, u) * cs[u]));
          h[u] = o * Activate(Hf, cs[u]);
          res.y[size_t(yAt(t, dir, b) + u)] = h[u];
        }
      }
      for (int64_t u = 0; u < H; ++u) {
        res.yH[size_t(stateAt(dir, b) + u)] = h[u];
        res.yC[size_t(stateAt(dir, b) + u)] = cs[u];
      }
    }
  }
  return res;
}

::testing::AssertionResult Near(const std::vector<double>& expected, const Tensor& got, const Shape& shape,
                                const char* what) {
  if (got.shape() != shape)
    return ::testing::AssertionFailure() << what << " shape " << jkhost::ShapeString(got.shape()) << ", expected "
                                         << jkhost::ShapeString(shape);
  double worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const double v = got.data<float>()[i], e = expected[i];
    const double err = std::fabs(v - e);
    if (!(err <= 1e-6 + 1e-6 * std::fabs(e)))
      return ::testing::AssertionFailure() << what << "[" << i << "]: got " << v << ", expected " << e;
    worst = std::max(worst, err);
  }
  return ::testing::AssertionSuccess() << what << " max error " << worst;
}

LayerCase Layer(const char* name, int64_t seq, int64_t batch, int64_t input, int64_t hidden) {
  LayerCase c;
  c.name = name;
  c.seq = seq, c.batch = batch, c.input = input, c.hidden = hidden;
  return c;
}

const LayerCase kLayerCases[] = {
    Layer("forward_defaults", 5, 3, 7, 10),
    Layer("one_step_one_unit", 1, 1, 1, 1),
    With(Layer("reverse_bias_initial_states", 6, 4, 9, 13),
         [](LayerCase& c) { c.direction = "reverse", c.bias = c.initialH = c.initialC = true; }),
    With(Layer("bidirectional_ragged_peepholes", 7, 5, 33, 40),
         [](LayerCase& c) {
           c.direction = "bidirectional";
           c.bias = c.peepholes = c.initialH = c.initialC = true;
           c.lengths = {7, 3, 0, 5, 1};
         }),
    With(Layer("bidirectional_ragged_batch_major", 6, 4, 12, 9),
         [](LayerCase& c) {
           c.direction = "bidirectional", c.layout = 1;
           c.bias = c.peepholes = c.initialH = c.initialC = true;
           c.lengths = {2, 6, 4, 0};
           c.lengths64 = true;
         }),
    With(Layer("clip_and_input_forget", 6, 3, 10, 35),
         [](LayerCase& c) {
           c.bias = c.peepholes = c.initialC = true;
           c.clip = 0.6f, c.inputForget = true;
         }),
    With(Layer("reverse_clip_ragged", 5, 6, 8, 17),
         [](LayerCase& c) {
           c.direction = "reverse", c.clip = 0.9f, c.peepholes = true;
           c.lengths = {5, 1, 4, 2, 3, 5};
         }),
    With(Layer("bidirectional_other_activations", 5, 3, 11, 21),
         [](LayerCase& c) {
           c.direction = "bidirectional", c.bias = c.peepholes = c.initialH = true;
           c.activations = {"HardSigmoid", "Softsign", "Elu", "Sigmoid", "ScaledTanh", "LeakyRelu"};
           c.alpha = {0.3f, 0.8f, 1.2f, 0.05f};  // HardSigmoid, Elu, ScaledTanh, LeakyRelu
           c.beta = {0.45f, 0.9f};               // HardSigmoid, ScaledTanh
           c.resolved = {{"HardSigmoid", 0.3f, 0.45f}, {"Softsign"}, {"Elu", 0.8f}, {"Sigmoid"},
                         {"ScaledTanh", 1.2f, 0.9f},   {"LeakyRelu", 0.05f}};
         }),
    With(Layer("defaults_of_parameters_and_names_in_any_case", 4, 2, 6, 12),
         [](LayerCase& c) {
           c.bias = true;
           c.activations = {"sigmoid", "AFFINE", "LeakyRelu"};
           c.resolved = {{"Sigmoid"}, {"Affine", 1.0, 0.0}, {"LeakyRelu", 0.01f}};
         }),
    With(Layer("two_chunks_of_units", 3, 5, 7, 70),
         [](LayerCase& c) {
           c.bias = c.peepholes = c.initialH = c.initialC = true;
           c.clip = 1.2f;
           c.lengths = {3, 2, 3, 1, 0};
         }),
    With(Layer("three_names_serve_both_directions", 5, 2, 6, 9),
         [](LayerCase& c) {
           c.direction = "bidirectional", c.bias = true;
           c.activations = {"HardSigmoid", "Softsign", "Tanh"};
           c.resolved = {{"HardSigmoid", 0.2f, 0.5f}, {"Softsign"}, {"Tanh"},
                         {"HardSigmoid", 0.2f, 0.5f}, {"Softsign"}, {"Tanh"}};
         }),
    With(Layer("affine_thresholded_softplus_relu", 4, 2, 5, 14),
         [](LayerCase& c) {
           c.direction = "bidirectional", c.initialC = true;
           c.activations = {"Affine", "Softplus", "ThresholdedRelu", "Sigmoid", "Relu", "Tanh"};
           c.alpha = {0.4f, 0.1f};
           c.beta = {0.3f};
           c.resolved = {{"Affine", 0.4f, 0.3f}, {"Softplus"}, {"ThresholdedRelu", 0.1f}, {"Sigmoid"}, {"Relu"}, {"Tanh"}};
         }),
};

class LSTMOperatorTest : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LSTMOperatorTest, MatchesOnnxFormulasInDouble) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const LayerCase& c = GetParam();
  const LayerData d = MakeLayer(c, 300 + uint32_t(c.hidden));
  const LayerResult e = ReferenceLayer(c, d);
  const int64_t D = c.Dirs();
  const Shape yShape = c.layout ? Shape{c.batch, c.seq, D, c.hidden} : Shape{c.seq, D, c.batch, c.hidden};
  const Shape sShape = c.layout ? Shape{c.batch, D, c.hidden} : Shape{D, c.batch, c.hidden};
  const jkhost::LSTMOutputs first = RunLayer(jktest::HostWith(1), c, d);
  EXPECT_TRUE(Near(e.y, first.y, yShape, "Y"));
  EXPECT_TRUE(Near(e.yH, first.yH, sShape, "Y_h"));
  EXPECT_TRUE(Near(e.yC, first.yC, sShape, "Y_c"));
  // Rows past an item's length are exact zeros.
  if (!c.lengths.empty()) {
    for (size_t i = 0; i < e.y.size(); ++i)
      if (e.y[i] == 0.0) {
        EXPECT_EQ(Bits(first.y.data<float>()[i]), 0u) << i;
      }
  }
  // Every element is computed in a fixed order: the same bits on any number
  // of workers, and on prepared weights (which products of few rows read in
  // place rather than packed).
  for (int workers : jktest::WorkerCounts()) {
    for (bool prepared : {false, true}) {
      const jkhost::LSTMOutputs again = RunLayer(jktest::HostWith(workers), c, d, prepared);
      for (auto [a, b] : {std::pair{&first.y, &again.y}, {&first.yH, &again.yH}, {&first.yC, &again.yC}})
        EXPECT_EQ(std::memcmp(a->raw(), b->raw(), a->bytes()), 0) << workers << " workers, prepared " << prepared;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, LSTMOperatorTest, ::testing::ValuesIn(kLayerCases),
                         [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

TEST(LSTMOperator, EmptySequenceGivesTheInitialStates) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  LayerCase c = With(Layer("empty", 0, 3, 4, 5), [](LayerCase& k) { k.initialH = k.initialC = true; });
  const LayerData d = MakeLayer(c, 9);
  const jkhost::LSTMOutputs out = RunLayer(jktest::HostWith(2), c, d);
  EXPECT_EQ(out.y.shape(), (Shape{0, 1, 3, 5}));
  EXPECT_EQ(std::memcmp(out.yH.raw(), d.h0.raw(), d.h0.bytes()), 0);
  EXPECT_EQ(std::memcmp(out.yC.raw(), d.c0.raw(), d.c0.bytes()), 0);
  // No input features: the projections of X are zero, the layer still runs.
  LayerCase noInput = With(Layer("no_input", 3, 2, 0, 6), [](LayerCase& k) { k.bias = true; });
  const LayerData dn = MakeLayer(noInput, 10);
  const LayerResult e = ReferenceLayer(noInput, dn);
  const jkhost::LSTMOutputs on = RunLayer(jktest::HostWith(2), noInput, dn);
  EXPECT_TRUE(Near(e.y, on.y, {3, 1, 2, 6}, "Y"));
}

TEST(LSTMOperator, PreparedWeightsGiveTheSameBits) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  const LayerCase c = kLayerCases[3];  // bidirectional, ragged, every optional input
  const LayerData d = MakeLayer(c, 21);
  const jkhost::LSTMOutputs plain = RunLayer(jktest::HostWith(2), c, d);
  const jkhost::LSTMWeights weights = jkhost::PrepareLSTMWeights(d.w, d.r);
  LSTMAttributes a;
  a.direction = c.direction;
  const jkhost::LSTMOutputs prepared =
      jkhost::LSTM(jktest::HostWith(2), d.x, weights, &d.b, &d.lengths, &d.h0, &d.c0, &d.p, a);
  EXPECT_EQ(std::memcmp(plain.y.raw(), prepared.y.raw(), plain.y.bytes()), 0);
  EXPECT_EQ(std::memcmp(plain.yH.raw(), prepared.yH.raw(), plain.yH.bytes()), 0);
  EXPECT_EQ(std::memcmp(plain.yC.raw(), prepared.yC.raw(), plain.yC.bytes()), 0);
  // Few rows read W^T in place when it is prepared, and pack W when it is
  // not: every product element is the same fma chain either way.
  const LayerCase few = kLayerCases[7];  // bidirectional, 15 rows
  const LayerData f = MakeLayer(few, 22);
  const jkhost::LSTMOutputs inPlace = RunLayer(jktest::HostWith(2), few, f, true);
  jkhost::LSTMWeights packedOnly = jkhost::PrepareLSTMWeights(f.w, f.r);
  packedOnly.wT = Tensor();
  LSTMAttributes fa;
  fa.direction = few.direction;
  fa.activations = few.activations;
  fa.activationAlpha = few.alpha;
  fa.activationBeta = few.beta;
  const jkhost::LSTMOutputs packed =
      jkhost::LSTM(jktest::HostWith(2), f.x, packedOnly, &f.b, nullptr, &f.h0, nullptr, &f.p, fa);
  EXPECT_EQ(std::memcmp(inPlace.y.raw(), packed.y.raw(), packed.y.bytes()), 0);
  EXPECT_EQ(std::memcmp(inPlace.yC.raw(), packed.yC.raw(), packed.yC.bytes()), 0);
  // Weights of two directions do not serve a one-direction layer.
  a.direction = "forward";
  EXPECT_THROW(jkhost::LSTM(jktest::HostWith(2), d.x, weights, nullptr, nullptr, nullptr, nullptr, nullptr, a),
               jkhost::ShapeError);
}

// Many rows with W prepared: the input projection runs one product per
// panel of 24 gate columns, reading the panel in place, instead of packing
// W per band. Every product element is the same fma chain either way, so
// the layer gives the same bits as with W packed, whatever the workers:
// rows more or fewer than the gate columns, depths of one and of several
// depth blocks (600 and 2100 deep), a last panel 16 wide (in place), 4 wide
// (ragged: the job pads it) and full.
TEST(LSTMOperator, ManyRowsReadPanelsOfWWithTheSameBits) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const LayerCase cases[] = {
      With(Layer("rows_beyond_gates", 20, 7, 600, 13), [](LayerCase& c) { c.bias = c.peepholes = true; }),
      With(Layer("gates_beyond_rows", 6, 5, 129, 40),
           [](LayerCase& c) {
             c.direction = "bidirectional", c.bias = c.initialH = c.initialC = true;
             c.lengths = {6, 2, 5, 0, 4};
           }),
      With(Layer("batch_major_one_block_deep", 4, 9, 64, 30), [](LayerCase& c) { c.layout = 1, c.bias = true; }),
      With(Layer("full_panels_24_rows", 3, 8, 17, 12), [](LayerCase& c) { c.initialC = true; }),
      // Rows beyond one slab of the input projection (X of 2 MiB per slab).
      With(Layer("two_slabs_of_rows", 30, 11, 2100, 7),
           [](LayerCase& c) { c.direction = "bidirectional", c.bias = true; }),
  };
  uint32_t seed = 40;
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LayerData d = MakeLayer(c, seed++);
    auto opt = [](const Tensor& t) { return t.shape().empty() ? nullptr : &t; };
    LSTMAttributes a;
    a.direction = c.direction;
    a.layout = c.layout;
    jkhost::LSTMWeights packedOnly = jkhost::PrepareLSTMWeights(d.w, d.r);
    packedOnly.wT = Tensor();
    packedOnly.wPanels = Tensor();
    const jkhost::LSTMOutputs packed = jkhost::LSTM(jktest::HostWith(1), d.x, packedOnly, opt(d.b), opt(d.lengths),
                                                    opt(d.h0), opt(d.c0), opt(d.p), a);
    const jkhost::LSTMWeights weights = jkhost::PrepareLSTMWeights(d.w, d.r);
    for (int workers : jktest::WorkerCounts()) {
      SCOPED_TRACE(workers);
      const jkhost::LSTMOutputs inPlace = jkhost::LSTM(jktest::HostWith(workers), d.x, weights, opt(d.b),
                                                       opt(d.lengths), opt(d.h0), opt(d.c0), opt(d.p), a);
      EXPECT_EQ(std::memcmp(packed.y.raw(), inPlace.y.raw(), packed.y.bytes()), 0);
      EXPECT_EQ(std::memcmp(packed.yH.raw(), inPlace.yH.raw(), packed.yH.bytes()), 0);
      EXPECT_EQ(std::memcmp(packed.yC.raw(), inPlace.yC.raw(), packed.yC.bytes()), 0);
    }
  }
}

// A batch of four or more on one worker: the recurrent product of every
// step runs over the panels of R^T as a batch of matrices and its rows are
// copied into the gate rows. Every element is the same fma chain as from
// R^T in place, so the layer gives the same bits with the panels and
// without: batches below and beyond the panel width, a last panel 4 and
// 16 wide, a depth of two blocks of 256, both directions, ragged lengths.
TEST(LSTMOperator, RecurrentProductOverPanelsOfRGivesTheSameBits) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const LayerCase cases[] = {
      With(Layer("batch_4_ragged_panel", 5, 4, 7, 13), [](LayerCase& c) { c.bias = c.peepholes = true; }),
      With(Layer("batch_30_bidirectional", 4, 30, 6, 40),
           [](LayerCase& c) {
             c.direction = "bidirectional", c.initialH = c.initialC = true;
             c.lengths = std::vector<int64_t>(30, 4);
             c.lengths[3] = 0, c.lengths[17] = 2;
           }),
      With(Layer("depth_of_two_blocks", 2, 4, 5, 300), [](LayerCase& c) { c.bias = c.initialH = true; }),
  };
  uint32_t seed = 60;
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LayerData d = MakeLayer(c, seed++);
    auto opt = [](const Tensor& t) { return t.shape().empty() ? nullptr : &t; };
    LSTMAttributes a;
    a.direction = c.direction;
    const jkhost::LSTMWeights weights = jkhost::PrepareLSTMWeights(d.w, d.r);
    jkhost::LSTMWeights inPlace = weights;
    inPlace.rPanels = Tensor();
    const jkhost::LSTMOutputs plain = jkhost::LSTM(jktest::HostWith(1), d.x, inPlace, opt(d.b), opt(d.lengths),
                                                   opt(d.h0), opt(d.c0), opt(d.p), a);
    for (int workers : jktest::WorkerCounts()) {
      SCOPED_TRACE(workers);
      const jkhost::LSTMOutputs panels = jkhost::LSTM(jktest::HostWith(workers), d.x, weights, opt(d.b),
                                                      opt(d.lengths), opt(d.h0), opt(d.c0), opt(d.p), a);
      EXPECT_EQ(std::memcmp(plain.y.raw(), panels.y.raw(), plain.y.bytes()), 0);
      EXPECT_EQ(std::memcmp(plain.yH.raw(), panels.yH.raw(), plain.yH.bytes()), 0);
      EXPECT_EQ(std::memcmp(plain.yC.raw(), panels.yC.raw(), plain.yC.bytes()), 0);
    }
  }
}

// Layers whose R^T is large enough that the recurrent product takes more
// workers than its flops alone call for (down to a fixed share of R^T per
// worker, so that each keeps its columns of R^T in its own cache from step
// to step), its tiles narrower with fewer than four rows, and the gates
// their own number of workers: the layer gives the bits of one worker under
// any workers and any split. Batches of 1 (narrow tiles) and 6 (the wider
// tiles of four rows or more), a gate row of 520 (a ragged last tile), a
// depth of two blocks, ragged lengths, both directions.
TEST(LSTMOperator, WideLayersGiveTheBitsOfOneWorkerUnderEverySplit) {
  JK_REQUIRE_JOB(JobId::LSTMJob);
  JK_REQUIRE_JOB(JobId::MatMulJob);
  const LayerCase cases[] = {
      With(Layer("batch_1_256_units", 4, 1, 24, 256), [](LayerCase& c) { c.bias = c.initialH = c.initialC = true; }),
      With(Layer("batch_6_256_units", 3, 6, 9, 256),
           [](LayerCase& c) {
             c.bias = c.peepholes = c.initialC = true;
             c.lengths = {3, 1, 0, 3, 2, 3};
           }),
      With(Layer("bidirectional_130_units", 3, 2, 7, 130),
           [](LayerCase& c) { c.direction = "bidirectional", c.bias = c.peepholes = c.initialH = true; }),
      // Two depth blocks of the recurrent product (256 + 44).
      With(Layer("batch_4_300_units", 3, 4, 5, 300), [](LayerCase& c) { c.bias = c.initialH = c.initialC = true; }),
      // An input projection of 72 rows worth several workers: prepared, the
      // panels of W^T run together as one run of many records (one worker
      // runs them one after another); 400 gates end in a panel of 16.
      With(Layer("projection_72_rows_on_panels", 12, 6, 100, 100),
           [](LayerCase& c) {
             c.direction = "bidirectional", c.bias = c.initialH = true;
             c.lengths = {12, 5, 12, 0, 9, 12};
           }),
  };
  uint32_t seed = 80;
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LayerData d = MakeLayer(c, seed++);
    // On one worker with prepared weights: below four rows the one widest
    // tile, from four rows on the panels of R^T, neither of which the
    // wider layers' tiling touches.
    const jkhost::LSTMOutputs one = RunLayer(jktest::HostWith(1), c, d, true);
    for (int workers : jktest::WorkerCounts()) {
      for (bool random : {false, true}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers, random " << random);
        jkhost::Host& host = jktest::HostWith(workers);
        const jkhost::RunOptions saved = host.defaults();
        host.defaults() = jktest::Split(workers, random ? 3 : 0, random, 11u + uint32_t(workers));
        for (bool prepared : {false, true}) {
          const jkhost::LSTMOutputs again = RunLayer(host, c, d, prepared);
          for (auto [a, b] : {std::pair{&one.y, &again.y}, {&one.yH, &again.yH}, {&one.yC, &again.yC}})
            EXPECT_EQ(std::memcmp(a->raw(), b->raw(), a->bytes()), 0) << "prepared " << prepared;
        }
        host.defaults() = saved;
      }
    }
  }
}

struct Refusal {
  const char* name;
  void (*edit)(LayerCase&, LayerData&, LSTMAttributes&);
  bool unsupported;   // UnsupportedError; otherwise ShapeError
  const char* names;  // a piece of the message
};
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

const Refusal kRefusals[] = {
    {"unknown_activation", [](LayerCase&, LayerData&, LSTMAttributes& a) { a.activations = {"Sigmoid", "Gelu", "Tanh"}; },
     true, "'Gelu'"},
    {"activation_count", [](LayerCase&, LayerData&, LSTMAttributes& a) { a.activations = {"Sigmoid", "Tanh"}; }, false,
     "2 activations"},
    {"direction", [](LayerCase&, LayerData&, LSTMAttributes& a) { a.direction = "backward"; }, false, "'backward'"},
    {"layout", [](LayerCase&, LayerData&, LSTMAttributes& a) { a.layout = 2; }, false, "layout 2"},
    {"hidden_size", [](LayerCase&, LayerData&, LSTMAttributes& a) { a.hiddenSize = 7; }, false, "hidden_size 7"},
    {"recurrent_weights", [](LayerCase&, LayerData& d, LSTMAttributes&) { d.r = Tensor(jkhost::DType::F32, {1, 20, 4}); },
     false, "R of shape"},
    {"bias", [](LayerCase&, LayerData& d, LSTMAttributes&) { d.b = Tensor(jkhost::DType::F32, {1, 20}); }, false,
     "B of shape"},
    {"weights_not_four_gates", [](LayerCase&, LayerData& d, LSTMAttributes&) { d.w = Tensor(jkhost::DType::F32, {1, 18, 3}); },
     false, "W of shape"},
    {"sequence_length_past_the_sequence",
     [](LayerCase&, LayerData& d, LSTMAttributes&) { d.lengths = Tensor::I32({2}, {1, 5}); }, false, "sequence_lens[1] = 5"},
    {"negative_sequence_length",
     [](LayerCase&, LayerData& d, LSTMAttributes&) { d.lengths = Tensor::I32({2}, {-1, 2}); }, false, "sequence_lens[0] = -1"},
    {"counts_past_32_bits_without_elements",
     [](LayerCase&, LayerData& d, LSTMAttributes&) {
       d.x = Tensor(jkhost::DType::F32, {int64_t{3} << 30, 2, 0});
       d.w = Tensor(jkhost::DType::F32, {1, 20, 0});
       d.lengths = Tensor();
     },
     true, "the input projection has more elements"},
    {"integer_input", [](LayerCase&, LayerData& d, LSTMAttributes&) { d.x = Tensor(jkhost::DType::I32, {4, 2, 3}); }, true,
     "X of type int32"},
};

class LSTMRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(LSTMRefusalTest, NamesWhatIsWrong) {
  LayerCase c = Layer("refused", 4, 2, 3, 5);
  LayerData d = MakeLayer(c, 3);
  LSTMAttributes a;
  GetParam().edit(c, d, a);
  auto opt = [](const Tensor& t) { return t.shape().empty() ? nullptr : &t; };
  try {
    jkhost::LSTM(jktest::HostWith(1), d.x, d.w, d.r, opt(d.b), opt(d.lengths), opt(d.h0), opt(d.c0), opt(d.p), a);
    ADD_FAILURE() << "accepted";
  } catch (const jkhost::UnsupportedError& e) {
    EXPECT_TRUE(GetParam().unsupported) << e.what();
    EXPECT_THAT(e.what(), ::testing::HasSubstr(GetParam().names));
  } catch (const jkhost::ShapeError& e) {
    EXPECT_FALSE(GetParam().unsupported) << e.what();
    EXPECT_THAT(e.what(), ::testing::HasSubstr(GetParam().names));
  }
}

INSTANTIATE_TEST_SUITE_P(Attributes, LSTMRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// LSTMInto writes the given tensors with the bits of LSTM on the same
// prepared weights (rows past an item's length included, over outputs
// filled with NaN first), call after call as the per-thread projection
// buffer is reused by layers of other sizes, and refuses an output of the
// wrong shape or one that overlaps an input.
TEST(LSTMOperator, IntoGivesTheBitsOfTheAllocatingForm) {
  JK_REQUIRE_JOB(JobId::MatMulJob);
  auto random = [](const Shape& shape, uint32_t seed, float range) {
    return Tensor::F32(shape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(shape)), seed, -range, range));
  };
  auto filled = [](const Tensor& like) {
    return Tensor::F32(like.shape(), std::vector<float>(static_cast<size_t>(like.size()), std::nanf("")));
  };
  struct Case {
    int64_t seq, batch, input, hidden;
    int64_t layout;
    bool lengths;
  };
  for (const Case& c : {Case{9, 5, 33, 20, 0, true}, Case{3, 2, 7, 5, 1, false}, Case{40, 3, 64, 24, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << "seq " << c.seq << " batch " << c.batch << " layout " << c.layout);
    const Tensor x = random(c.layout ? Shape{c.batch, c.seq, c.input} : Shape{c.seq, c.batch, c.input}, 51, 1.0f);
    const Tensor w = random({2, 4 * c.hidden, c.input}, 52, 0.3f);
    const Tensor r = random({2, 4 * c.hidden, c.hidden}, 53, 0.3f);
    const Tensor b = random({2, 8 * c.hidden}, 54, 0.5f);
    std::vector<int32_t> lengthValues(static_cast<size_t>(c.batch));
    for (int64_t i = 0; i < c.batch; ++i) lengthValues[static_cast<size_t>(i)] = static_cast<int32_t>((i * 4) % (c.seq + 1));
    const Tensor lengths = Tensor::I32({c.batch}, lengthValues);
    LSTMAttributes a;
    a.direction = "bidirectional";
    a.layout = c.layout;
    const jkhost::LSTMWeights weights = jkhost::PrepareLSTMWeights(w, r);
    const Tensor* sequenceLens = c.lengths ? &lengths : nullptr;
    for (int workers : jktest::WorkerCounts()) {
      SCOPED_TRACE(::testing::Message() << workers << " workers");
      jkhost::Host& host = jktest::HostWith(workers);
      const jkhost::LSTMOutputs expected =
          jkhost::LSTM(host, x, weights, &b, sequenceLens, nullptr, nullptr, nullptr, a);
      jkhost::LSTMOutputs out{filled(expected.y), filled(expected.yH), filled(expected.yC)};
      jkhost::LSTMInto(host, x, weights, &b, sequenceLens, nullptr, nullptr, nullptr, a, out);
      for (const auto& [got, want] : {std::pair{&out.y, &expected.y}, {&out.yH, &expected.yH}, {&out.yC, &expected.yC}})
        for (int64_t i = 0; i < want->size(); ++i) ASSERT_EQ(Bits(got->data<float>()[i]), Bits(want->data<float>()[i])) << i;
    }
    jkhost::Host& host = jktest::HostWith(1);
    const jkhost::LSTMOutputs fresh = jkhost::LSTM(host, x, weights, &b, nullptr, nullptr, nullptr, nullptr, a);
    jkhost::LSTMOutputs wrong{fresh.yH, fresh.yH, fresh.yC};
    EXPECT_THROW(jkhost::LSTMInto(host, x, weights, &b, nullptr, nullptr, nullptr, nullptr, a, wrong), jkhost::ShapeError);
    // Y_h over initial_h, both of the state shape.
    const Tensor initialH = fresh.yH;
    jkhost::LSTMOutputs overlapping{fresh.y, initialH, fresh.yC};
    EXPECT_THROW(jkhost::LSTMInto(host, x, weights, &b, nullptr, &initialH, nullptr, nullptr, a, overlapping),
                 jkhost::ShapeError);
    // Y_h and Y_c one tensor.
    jkhost::LSTMOutputs shared{fresh.y, fresh.yH, fresh.yH};
    EXPECT_THROW(jkhost::LSTMInto(host, x, weights, &b, nullptr, nullptr, nullptr, nullptr, a, shared),
                 jkhost::ShapeError);
  }
}

}  // namespace
