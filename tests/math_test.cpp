// The math primitives and the activation set, through the internal library.
//
// The sampled accuracy check runs the model of `jobkernels mathcheck`
// (math_reference.h) on a few million inputs: every binade of both signs and
// the special values, each primitive in every form side by side. Then the
// edge cases of each primitive and each activation, the activation formulas
// bit for bit where they fix the operations, and the span handling of
// ApplyActivation (vector blocks, 4-lane steps, tails, guards).
#include <cmath>
#include <cstdint>
#include <limits>
#include <iterator>
#include <random>
#include <vector>

#include "jksupport/math_reference.h"
#include "math/activation.h"
#include "math/math.h"
#include "test_util.h"

namespace {

using jktest::Bits;
using jktest::FromBits;
using jkmathref::ErrorOf;
using jkmathref::Measure;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// Sampled accuracy check.

// Every sign and exponent field with random mantissas (the first ones fixed
// at 0, 1 and all ones), then the special values and the range edges of the
// primitives. The count is a multiple of 8.
std::vector<float> SampleInputs() {
  // Signs times exponent fields times mantissas gives 2 * 256 * 4096 = 2,097,152 values before the
  // edges are appended. Field 0 yields the zeros and subnormals, field 255 the infinities and
  // NaNs, so no separate loop is needed for them.
  std::vector<float> v;
  // The fixed seed makes the generator's sequence the same in each run, so an input reported by a
  // failure comes back when the test is run again.
  std::mt19937 gen(20261220);
  constexpr int kPerBinade = 4096;
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t e = 0; e < 256; ++e) {
      for (int i = 0; i < kPerBinade; ++i) {
        // Mantissa 0 gives the exact power of two, or zero and infinity in the outer fields; all
        // ones gives the last value before the next binade, such as the largest finite float in
        // field 254. The generator is called only from i = 3 on.
        uint32_t mantissa = i == 0 ? 0 : i == 1 ? 1 : i == 2 ? 0x7fffff : gen() & 0x7fffff;
        v.push_back(FromBits(sign << 31 | e << 23 | mantissa));
      }
    }
  }
  const float edges[] = {0.0f, 1.0f, 0.5f, 2.0f, 88.72f, 88.7228394f, 88.72284f, 88.73f, 100.0f, 100.5f,
                         -87.33f, -87.34f, -100.0f, -103.97f, -103.98f, -104.0f, -104.5f, -105.0f, 9.0f, 9.01f,
                         9.02f, 9.1f, 8.66f, 16.0f, 60.0f, 0x1p-126f, 0x1.fffffep-127f, 0x1p-149f, 0x1p126f,
                         0x1p127f, std::numeric_limits<float>::max(), kInf, 1e-20f, 1e-45f, 1e-40f, 0.34657359f,
                         0.6931472f, 0.6666667f, 1.3333334f, 0.70710677f, 1.4142135f};
  for (float x : edges) {
    // Each edge brings its negation and its neighbours, because a range check written with the
    // wrong comparison differs only at the limit itself. Zero brings the smallest subnormal
    // through the last nextafter, and infinity brings the largest finite float through the one
    // towards zero.
    for (float s : {x, -x, std::nextafter(x, 0.0f), -std::nextafter(x, 0.0f), std::nextafter(x, kInf)}) v.push_back(s);
  }
  v.push_back(kNaN);
  v.push_back(-kNaN);
  v.push_back(FromBits(0x7f800001u));  // signalling NaN
  // A quiet NaN with the sign bit set and a payload, unlike the plain ones above.
  v.push_back(FromBits(0xffc12345u));
  while (v.size() % 8) v.push_back(1.0f);
  return v;
}

// Works form by form for each primitive: a result that the model fixes must match it, and the rest
// feed a maximum error that is held against the primitive's bound. Form 0 is the yardstick for the
// later forms, so the forms have to be evaluated in order.
TEST(MathPrimitives, SampledAccuracyAndSpecialValuesInEveryForm) {
  const std::vector<float> in = SampleInputs();
  std::vector<float> neg(in.size());
  // Flipping the sign bit directly also turns 0 into -0 and changes the sign of a NaN without any
  // arithmetic on it.
  for (size_t i = 0; i < in.size(); ++i) neg[i] = FromBits(Bits(in[i]) ^ 0x80000000u);
  std::vector<double> ref(in.size());
  for (const jkmathref::OneArg& p : jkmathref::OneArgPrimitives()) {
    // The reference does not depend on the form, so it is computed once per primitive in double
    // and shared by all its forms.
    for (size_t i = 0; i < in.size(); ++i) ref[i] = p.reference(in[i]);
    std::vector<std::vector<float>> out(p.forms.size(), std::vector<float>(in.size()));
    for (size_t f = 0; f < p.forms.size(); ++f) {
      SCOPED_TRACE(std::string(p.name) + " " + p.forms[f].name);
      p.forms[f].eval(in.data(), out[f].data(), in.size());
      std::vector<float> outNeg(in.size());
      // outNeg stays zero for primitives without odd symmetry; the check below tests the same flag
      // before it reads the values.
      if (p.oddSymmetric) p.forms[f].eval(neg.data(), outNeg.data(), in.size());
      double maxError = 0.0;
      uint32_t worst = 0;
      int mismatches = 0;
      for (size_t i = 0; i < in.size(); ++i) {
        float required;
        // When required() returns true the result is prescribed and the error is not measured.
        // Otherwise the input counts towards the maximum error.
        if (p.required(in[i], ref[i], &required)) {
          // The increment sits behind the failed comparison, so mismatches counts failures only.
          // The first five in a form are printed and the rest are just counted, which keeps a
          // broken primitive from flooding the log with millions of lines. The two checks below
          // share this counter.
          if (!jkmathref::SameResult(out[f][i], required) && ++mismatches <= 5)
            ADD_FAILURE() << "x = " << in[i] << " (0x" << std::hex << Bits(in[i]) << std::dec << "): got "
                          << out[f][i] << ", required " << required;
        } else {
          double e = ErrorOf(out[f][i], ref[i], p.measure);
          // The comma joins both assignments under the one if, so worst remains the input that
          // produced maxError. It is kept as bits and turned back into a float for the message.
          if (e > maxError) maxError = e, worst = Bits(in[i]);
        }
        // For an odd function f(-x) is f(x) with the sign bit flipped, zeros included: if f(0) is
        // 0, f(-0) has to be -0. NaN inputs are left out because the bits of a NaN result are not
        // compared anywhere in this test.
        if (p.oddSymmetric && !std::isnan(in[i]) && Bits(outNeg[i]) != (Bits(out[f][i]) ^ 0x80000000u) &&
            ++mismatches <= 5)
          ADD_FAILURE() << "odd symmetry broken at x = " << in[i];
        // One algorithm gives every form: identical bits (any NaN for NaN).
        if (f > 0 && !(std::isnan(out[0][i]) && std::isnan(out[f][i])) && Bits(out[0][i]) != Bits(out[f][i]) &&
            ++mismatches <= 5)
          ADD_FAILURE() << "forms differ at x = " << in[i] << ": " << out[0][i] << " vs " << out[f][i];
      }
      // Catches the failures beyond the fifth as well, which were counted without a message.
      EXPECT_EQ(mismatches, 0);
      // The model says whether a primitive may reach its bound or has to stay below it, hence the
      // two comparisons.
      if (p.boundInclusive)
        EXPECT_LE(maxError, p.bound) << "at x = " << FromBits(worst);
      else
        EXPECT_LT(maxError, p.bound) << "at x = " << FromBits(worst);
    }
  }
}

// The scalar form is measured against the double reference, and the 4-lane form is tied to it by
// comparing bits. That is why only the scalar results go through PowRequired and ErrorOf below.
TEST(MathPrimitives, PowSampledDesignedSetInBothForms) {
  constexpr size_t kChunk = 1u << 13;
  std::vector<float> x(kChunk), y(kChunk), scalar(kChunk), lanes(kChunk);
  double maxError = 0.0;
  float worstX = 0, worstY = 0;
  int mismatches = 0;
  // 6 * 24 = 144 chunks of 8192 pairs make 1,179,648 pairs. The chunk number is what PowPairs
  // receives to choose the pairs.
  for (uint64_t c = 0; c < 6 * 24; ++c) {  // every category of the set, 24 chunks each
    jkmathref::PowPairs(c, x.data(), y.data(), kChunk);
    jkmathref::PowScalar(x.data(), y.data(), scalar.data(), kChunk);
    jkmathref::Pow4(x.data(), y.data(), lanes.data(), kChunk);
    for (size_t i = 0; i < kChunk; ++i) {
      const double ref = std::pow(static_cast<double>(x[i]), static_cast<double>(y[i]));
      // Two NaNs count as equal whatever their bits. Any other difference fails, even 0 against
      // -0, which == would let through.
      if (!(std::isnan(scalar[i]) && std::isnan(lanes[i])) && Bits(scalar[i]) != Bits(lanes[i]) && ++mismatches <= 5)
        ADD_FAILURE() << "forms differ at (" << x[i] << ", " << y[i] << ")";
      float required;
      if (jkmathref::PowRequired(x[i], y[i], ref, &required)) {
        if (!jkmathref::SameResult(scalar[i], required) && ++mismatches <= 5)
          ADD_FAILURE() << "pow(" << x[i] << ", " << y[i] << ") = " << scalar[i] << ", required " << required;
      } else {
        double e = ErrorOf(scalar[i], ref, Measure::kUlp);
        if (e > maxError) maxError = e, worstX = x[i], worstY = y[i];
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // One ulp is allowed inclusively, and it covers only the pairs whose result PowRequired leaves
  // open.
  EXPECT_LE(maxError, 1.0) << "at (" << worstX << ", " << worstY << ")";
}

// ---------------------------------------------------------------------------
// Edge cases, each in every form of its primitive.

// Results of x in every form of the named primitive.
std::vector<float> AllForms(const char* name, float x) {
  // Holds one entry per form, in the order of the model's list.
  std::vector<float> results;
  for (const jkmathref::OneArg& p : jkmathref::OneArgPrimitives()) {
    if (std::string(p.name) != name) continue;
    for (const jkmathref::Form& f : p.forms) {
      float in[8], out[8];
      // The whole block of eight gets the same x, so reading element 0 is enough; whether
      // positions agree is not examined here.
      for (float& v : in) v = x;
      f.eval(in, out, 8);
      results.push_back(out[0]);
    }
  }
  // A misspelt name would match no primitive and the caller's loop would then check nothing, so an
  // empty result is a failure. EXPECT is used because the fatal ASSERT macros cannot be used in a
  // function that returns a value.
  EXPECT_FALSE(results.empty()) << name;
  return results;
}

// The bound doubles as the selector: 0 compares with expected and ignores reference, anything else
// compares with reference and ignores expected, which the table then fills with 0.
struct EdgeCase {
  const char* primitive;
  float x;
  float expected;   // bit-exact (any NaN for NaN) when bound is 0
  double bound;     // else: ulps (ulp primitives) or relative error of `reference`
  double reference;
};

TEST(MathPrimitives, EdgeCases) {
  const float max = std::numeric_limits<float>::max();
  // Several rows sit right at a limit. 0x1.fffffep22 is 8388607.5, the largest float that still
  // has a fraction, so its floor is 8388607. The reciprocal of 2^-140 would be 2^140, beyond the
  // float range, while that of -1.5 * 2^-127 still fits. The subnormal 1e-40 gives 0 in SqrtF32
  // but a finite, bounded result in RsqrtF32.
  const EdgeCase cases[] = {
      {"ExpF32", 0.0f, 1.0f, 0, 0},
      {"ExpF32", -0.0f, 1.0f, 0, 0},
      {"ExpF32", 88.73f, kInf, 0, 0},
      {"ExpF32", -105.0f, 0.0f, 0, 0},
      {"ExpF32", -kInf, 0.0f, 0, 0},
      {"ExpF32", kInf, kInf, 0, 0},
      {"ExpF32", kNaN, kNaN, 0, 0},
      {"ExpF32", 88.72f, 0, 1.0, std::exp(static_cast<double>(88.72f))},  // finite, near the top
      {"ExpF32", -100.0f, 0, 1.0, std::exp(-100.0)},   // subnormal 3.78e-44, not 0
      {"ExpF32", 1.0f, 0, 1.0, std::exp(1.0)},
      {"LogF32", 1.0f, 0.0f, 0, 0},
      {"LogF32", 0.0f, -kInf, 0, 0},
      {"LogF32", -0.0f, -kInf, 0, 0},
      {"LogF32", -1.0f, kNaN, 0, 0},
      {"LogF32", -kInf, kNaN, 0, 0},
      {"LogF32", kInf, kInf, 0, 0},
      {"LogF32", kNaN, kNaN, 0, 0},
      {"LogF32", 1e-45f, 0, 3.5, std::log(static_cast<double>(1e-45f))},  // -103.28
      {"LogF32", max, 0, 3.5, std::log(static_cast<double>(max))},
      {"TanhF32", -0.0f, -0.0f, 0, 0},
      {"TanhF32", 1e-20f, 1e-20f, 0, 0},
      {"TanhF32", 9.1f, 1.0f, 0, 0},
      {"TanhF32", -20.0f, -1.0f, 0, 0},
      {"TanhF32", kInf, 1.0f, 0, 0},
      {"TanhF32", -kInf, -1.0f, 0, 0},
      {"TanhF32", kNaN, kNaN, 0, 0},
      {"TanhF32", 0.5f, 0, 3.5, std::tanh(0.5)},
      {"SqrtF32", 4.0f, 0, 0x1p-21, 2.0},
      {"SqrtF32", 0.0f, 0.0f, 0, 0},
      {"SqrtF32", -0.0f, 0.0f, 0, 0},
      {"SqrtF32", 1e-40f, 0.0f, 0, 0},
      {"SqrtF32", -1e-40f, 0.0f, 0, 0},
      {"SqrtF32", -4.0f, kNaN, 0, 0},
      {"SqrtF32", kInf, kNaN, 0, 0},  // the Newton step forms inf * 0
      {"SqrtF32", max, 0, 0x1p-21, std::sqrt(static_cast<double>(max))},
      {"RsqrtF32", 4.0f, 0, 0x1p-21, 0.5},
      {"RsqrtF32", 0.0f, kNaN, 0, 0},
      {"RsqrtF32", kInf, kNaN, 0, 0},
      {"RsqrtF32", -1.0f, kNaN, 0, 0},
      {"RsqrtF32", 1e-40f, 0, 0x1p-21, 1.0 / std::sqrt(static_cast<double>(1e-40f))},
      {"RcpF32", 3.0f, 0, 0x1p-21, 1.0 / 3.0},
      {"RcpF32", 0.0f, kNaN, 0, 0},
      {"RcpF32", -0.0f, kNaN, 0, 0},
      {"RcpF32", kInf, kNaN, 0, 0},
      {"RcpF32", -kInf, kNaN, 0, 0},
      {"RcpF32", max, 0, 0x1p-21, 1.0 / static_cast<double>(max)},  // subnormal result
      {"RcpF32", 0x1p-140f, kInf, 0, 0},                            // reciprocal overflows
      {"RcpF32", -0x1.8p-127f, 0, 0x1p-21, 1.0 / static_cast<double>(-0x1.8p-127f)},
      {"FloorF32", -0.5f, -1.0f, 0, 0},
      {"FloorF32", -0.0f, -0.0f, 0, 0},
      {"FloorF32", 2.5f, 2.0f, 0, 0},
      {"FloorF32", 0x1.fffffep22f, 8388607.0f, 0, 0},
      {"FloorF32", -kInf, -kInf, 0, 0},
      {"FloorF32", kNaN, kNaN, 0, 0},
      {"CeilF32", -0.5f, -0.0f, 0, 0},
      {"CeilF32", 0.25f, 1.0f, 0, 0},
      {"CeilF32", -2.5f, -2.0f, 0, 0},
      {"CeilF32", kInf, kInf, 0, 0},
      {"CeilF32", kNaN, kNaN, 0, 0},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(std::string(c.primitive) + "(" + std::to_string(c.x) + ")");
    // The measure is chosen by name here and not taken from the model's entry. A bounded case for
    // another primitive is read as a relative error, where 1.0 would allow 100 percent, so a new
    // primitive measured in ulps has to be added to this condition.
    const bool ulps = std::string(c.primitive) == "ExpF32" || std::string(c.primitive) == "LogF32" ||
                      std::string(c.primitive) == "TanhF32";
    for (float r : AllForms(c.primitive, c.x)) {
      // SameResult takes any NaN for an expected NaN, which a plain == would reject.
      if (c.bound == 0) {
        EXPECT_TRUE(jkmathref::SameResult(r, c.expected)) << r << " vs " << c.expected;
      } else {
        EXPECT_LE(ErrorOf(r, c.reference, ulps ? Measure::kUlp : Measure::kRelative), c.bound) << r;
      }
    }
  }
}

TEST(MathPrimitives, PowEdgeCases) {
  struct Case {
    float x, y, expected;
  };
  // The sign for a negative base depends on whether y is an odd integer. 2^24 - 1 is odd, so -2
  // gives -infinity; 2^24 + 2 is even and gives +infinity. The same rule sets the sign of a zero:
  // -2 to the power -201 underflows to -0. A base of -8 with the float nearest 1/3 gives NaN, as
  // that exponent is not an integer.
  const Case cases[] = {
      {1.0f, kNaN, 1.0f},           {kNaN, 0.0f, 1.0f},         {kNaN, -0.0f, 1.0f},
      {-8.0f, 3.0f, -512.0f},       {-8.0f, 1.0f / 3.0f, kNaN}, {-2.0f, 0x1p24f + 2.0f, kInf},
      {-0.0f, -3.0f, -kInf},        {-0.0f, 3.0f, -0.0f},       {-0.0f, 2.0f, 0.0f},
      {0.0f, -2.0f, kInf},          {-kInf, -3.0f, -0.0f},      {-kInf, 3.0f, -kInf},
      {kInf, -0.5f, 0.0f},          {0.5f, kInf, 0.0f},         {0.5f, -kInf, kInf},
      {-1.0f, kInf, 1.0f},          {-1.0f, -kInf, 1.0f},       {2.0f, kInf, kInf},
      {-2.0f, -kInf, 0.0f},         {2.0f, 200.0f, kInf},       {2.0f, -200.0f, 0.0f},
      {-2.0f, -201.0f, -0.0f},      {kNaN, 1.0f, kNaN},         {2.0f, kNaN, kNaN},
      {-2.0f, 3.0f, -8.0f},         {-2.0f, 0x1p24f - 1.0f, -kInf}, {2.0f, -149.0f, 0x1p-149f},
  };
  for (const Case& c : cases) {
    const float scalar = jk::math::PowF32(c.x, c.y);
    float lanes[4];
    // Both arguments are spread over the four lanes, so lane 0 stands for the call. The unaligned
    // store is needed because lanes is a plain float array without 16-byte alignment.
    _mm_storeu_ps(lanes, jk::math::PowF32(_mm_set1_ps(c.x), _mm_set1_ps(c.y)));
    EXPECT_TRUE(jkmathref::SameResult(scalar, c.expected)) << "pow(" << c.x << ", " << c.y << ") = " << scalar;
    EXPECT_TRUE(jkmathref::SameResult(lanes[0], c.expected)) << "4-lane pow(" << c.x << ", " << c.y << ")";
  }
  // The exact root is irrational, so this one is checked by error and not by bits.
  EXPECT_LE(ErrorOf(jk::math::PowF32(10.0f, 0.5f), std::sqrt(10.0), Measure::kUlp), 1.0);  // 3.1622777
  // Lanes are independent: four different pairs in one call.
  float out[4];
  // setr puts its first argument in lane 0, so out[i] belongs to the i-th pair. Special cases sit
  // beside ordinary ones: a negative base, a NaN exponent and a zero base share the call with
  // 2^10, and a special path that leaked into a neighbour would change one of the four results.
  _mm_storeu_ps(out, jk::math::PowF32(_mm_setr_ps(-8.0f, 1.0f, 0.0f, 2.0f), _mm_setr_ps(3.0f, kNaN, -1.0f, 10.0f)));
  EXPECT_EQ(out[0], -512.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], kInf);
  EXPECT_EQ(out[3], 1024.0f);
}

// ---------------------------------------------------------------------------
// Activation set.

using jk::math::ApplyActivation;
namespace act = jk::math;

// Span lengths that reach every path: one element, a 4-lane step, one
// 8-lane block, a 32-element group, and groups plus steps plus a tail.
constexpr int32_t kLengths[] = {1, 3, 4, 7, 8, 13, 32, 37, 45};

// Runs the activation in place on a guarded copy, so the caller's input survives for comparison
// and a write beyond the span shows up in the guards. The other activation tests go through here,
// except for the empty spans, which need a count that differs from the buffer size.
std::vector<float> Apply(int32_t code, float alpha, float beta, const std::vector<float>& in) {
  jktest::Guarded buf(in.size());
  for (size_t i = 0; i < in.size(); ++i) buf.data()[i] = in[i];
  ApplyActivation(buf.data(), static_cast<int32_t>(in.size()), code, alpha, beta);
  EXPECT_TRUE(buf.GuardsIntact());
  return std::vector<float>(buf.data(), buf.data() + in.size());
}

TEST(Activation, UnknownCodesAndEmptySpansLeaveDataUntouched) {
  const std::vector<float> in = {1.5f, -2.0f, kNaN, 0.0f, -kInf, 3.0f, 7.0f, -0.0f, 100.0f};
  // The codes lie just outside 0 to 10 on both sides and far from it, down to the most negative
  // int32_t.
  for (int32_t code : {11, -1, 1000, std::numeric_limits<int32_t>::min()}) {
    std::vector<float> out = Apply(code, 0.5f, 0.5f, in);
    // Bits are compared because the input holds a NaN, which is not equal to itself, and a -0,
    // which == cannot tell from 0.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(Bits(out[i]), Bits(in[i])) << "code " << code;
  }
  for (int32_t code = 0; code <= 10; ++code) {
    // A negative count has to act like an empty span. A loop that tested only for a count other
    // than zero would run on with -5.
    for (int32_t count : {0, -5}) {
      jktest::Guarded buf(8, 3.0f);
      ApplyActivation(buf.data(), count, code, 0.5f, 0.5f);
      for (size_t i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 3.0f) << "code " << code << " count " << count;
      EXPECT_TRUE(buf.GuardsIntact());
    }
  }
}

// As in EdgeCase, a zero tolerance selects expected and a positive one selects reference, but the
// error is always relative here.
struct ActivationCase {
  int32_t code;
  float alpha, beta, x;
  float expected;  // bit-exact (any NaN for NaN) when tolerance is 0
  double tolerance;  // else relative error allowed against `reference`
  double reference;
};

TEST(Activation, EdgeCasesAtEveryPosition) {
  // Sigmoid limits its exponent to 60, so -100, -infinity and NaN all end at this value instead of
  // approaching 0.
  const double sigmoidFloor = 1.0 / (1.0 + std::exp(60.0));  // 8.7565e-27
  // Built from the library's own primitives so that Softplus can be compared bit for bit at its
  // upper limit, whatever rounding those primitives have.
  const float softplus60 = jk::math::LogF32(1.0f + jk::math::ExpF32(60.0f));
  // Some rows follow from how the formulas are evaluated. Relu of -infinity is NaN because |x| + x
  // becomes infinity minus infinity. LeakyRelu with alpha 0.01 uses the factors 0.495 and 0.505,
  // so -2 gives 0.99 - 1.01 = -0.02. Softplus of -20 is exactly 0, since adding e^-20, about 2e-9,
  // to 1 rounds back to 1.
  const ActivationCase cases[] = {
      {act::kActivationRelu, 0, 0, -3.0f, 0.0f, 0, 0},
      {act::kActivationRelu, 0, 0, 2.5f, 2.5f, 0, 0},
      {act::kActivationRelu, 0, 0, -0.0f, 0.0f, 0, 0},
      {act::kActivationRelu, 0, 0, -kInf, kNaN, 0, 0},
      {act::kActivationRelu, 0, 0, kInf, kInf, 0, 0},
      {act::kActivationRelu, 0, 0, kNaN, kNaN, 0, 0},
      {act::kActivationTanh, 0, 0, kNaN, 1.0f, 0, 0},
      {act::kActivationTanh, 0, 0, 20.0f, 1.0f, 0, 0},
      {act::kActivationTanh, 0, 0, -0.0f, -0.0f, 0, 0},
      {act::kActivationTanh, 0, 0, -kInf, -1.0f, 0, 0},
      {act::kActivationTanh, 0, 0, 0.5f, 0, 4e-7, std::tanh(0.5)},
      {act::kActivationSigmoid, 0, 0, 0.0f, 0, 1e-6, 0.5},
      {act::kActivationSigmoid, 0, 0, -100.0f, 0, 1e-6, sigmoidFloor},  // not 3.7e-44
      {act::kActivationSigmoid, 0, 0, -kInf, 0, 1e-6, sigmoidFloor},
      {act::kActivationSigmoid, 0, 0, kNaN, 0, 1e-6, sigmoidFloor},
      {act::kActivationSigmoid, 0, 0, kInf, 0, 1e-6, 1.0},
      {act::kActivationSigmoid, 0, 0, 2.0f, 0, 1e-6, 1.0 / (1.0 + std::exp(-2.0))},
      {act::kActivationAffine, 2, 1, 3.0f, 7.0f, 0, 0},
      {act::kActivationLeakyRelu, 0.01f, 0, -2.0f, 0, 1e-6, -0.02},
      {act::kActivationLeakyRelu, 0.01f, 0, 2.0f, 2.0f, 0, 0},
      {act::kActivationLeakyRelu, 0.01f, 0, -kInf, kNaN, 0, 0},
      {act::kActivationThresholdedRelu, 1, 0, 1.0f, 1.0f, 0, 0},
      {act::kActivationThresholdedRelu, 1, 0, 0.999f, 0.0f, 0, 0},
      {act::kActivationThresholdedRelu, 1, 0, -5.0f, 0.0f, 0, 0},
      {act::kActivationThresholdedRelu, 1, 0, kNaN, kNaN, 0, 0},
      {act::kActivationScaledTanh, 2, 0.5f, 2.0f, 0, 4e-7, 2.0 * std::tanh(1.0)},  // 1.5231884
      {act::kActivationScaledTanh, 2, 0.5f, kNaN, 2.0f, 0, 0},
      {act::kActivationHardSigmoid, 0.2f, 0.5f, 10.0f, 1.0f, 0, 0},
      {act::kActivationHardSigmoid, 0.2f, 0.5f, -10.0f, 0.0f, 0, 0},
      {act::kActivationHardSigmoid, 0.2f, 0.5f, 0.0f, 0.5f, 0, 0},
      {act::kActivationHardSigmoid, 0.2f, 0.5f, kNaN, kNaN, 0, 0},
      {act::kActivationElu, 1, 0, -1000.0f, -1.0f, 0, 0},
      {act::kActivationElu, 1, 0, 3.0f, 3.0f, 0, 0},
      {act::kActivationElu, 1, 0, -0.0f, -0.0f, 0, 0},
      {act::kActivationElu, 1, 0, -1.0f, 0, 4e-7, std::expm1(-1.0)},
      {act::kActivationSoftsign, 0, 0, 0.0f, 0.0f, 0, 0},
      {act::kActivationSoftsign, 0, 0, 1.0f, 0, 1e-6, 0.5},
      {act::kActivationSoftsign, 0, 0, -1.0f, 0, 1e-6, -0.5},
      {act::kActivationSoftsign, 0, 0, 3.0f, 0, 1e-6, 0.75},
      {act::kActivationSoftsign, 0, 0, kInf, 1.0f, 0, 0},
      {act::kActivationSoftsign, 0, 0, -kInf, -1.0f, 0, 0},
      {act::kActivationSoftsign, 0, 0, 1e38f, 0, 1e-6, 1.0},
      {act::kActivationSoftsign, 0, 0, -3e38f, 0, 1e-6, -1.0},
      {act::kActivationSoftsign, 0, 0, kNaN, kNaN, 0, 0},
      {act::kActivationSoftplus, 0, 0, 0.0f, 0, 4e-7, std::log(2.0)},
      {act::kActivationSoftplus, 0, 0, 100.0f, softplus60, 0, 0},
      {act::kActivationSoftplus, 0, 0, kNaN, softplus60, 0, 0},
      {act::kActivationSoftplus, 0, 0, -20.0f, 0.0f, 0, 0},
  };
  // Anchors softplus60 to the true value; otherwise an error in ExpF32 or LogF32 would move both
  // sides of the Softplus cases alike. Floats near 60 are about 3.8e-6 apart, so the margin is
  // roughly two steps.
  EXPECT_NEAR(softplus60, 60.0f, 1e-5f);
  for (const ActivationCase& c : cases) {
    // The same x fills spans of each length, so a case meets the wide blocks, the 4-lane steps and
    // the single elements. For example 45 splits into 32 + 8 + 4 + 1.
    for (int32_t n : kLengths) {
      SCOPED_TRACE("code " + std::to_string(c.code) + " x " + std::to_string(c.x) + " length " + std::to_string(n));
      for (float y : Apply(c.code, c.alpha, c.beta, std::vector<float>(n, c.x))) {
        if (c.tolerance == 0) {
          EXPECT_TRUE(jkmathref::SameResult(y, c.expected)) << y << " vs " << c.expected;
        } else {
          // The bound scales with the reference, which matters for the Sigmoid floor near 1e-26:
          // an absolute tolerance of 1e-6 would accept 0 there.
          EXPECT_LE(std::fabs(y - c.reference), c.tolerance * std::fabs(c.reference)) << y;
        }
      }
    }
  }
}

// Inputs over the interesting range with the special values mixed in.
std::vector<float> MixedInputs(size_t n, uint32_t seed) {
  // With one standard library a seed gives the same inputs in each run. The distributions are not
  // specified bit for bit, so another library may draw other values.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> wide(-80.0f, 80.0f), narrow(-3.0f, 3.0f);
  // 60 and 16 are the clamp limits in the formulas below. 3e38 makes sums overflow: Relu's |x| + x
  // becomes infinity before it is halved, and the formula expects exactly that.
  const float specials[] = {0.0f, -0.0f, kInf, -kInf, kNaN, 1e-30f, -1e-30f, 60.0f, -60.0f, 16.0f, -16.0f, 3e38f};
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t pick = gen() % 8;
    // Of the eight picks, 0 takes a special value, 1 to 3 the wide range and 4 to 7 the narrow
    // one. Most draws therefore land where the curves bend.
    v[i] = pick == 0 ? specials[gen() % std::size(specials)] : pick < 4 ? wide(gen) : narrow(gen);
  }
  return v;
}

// max(min(v, hi), lo) with the NaN rule of the lane min and max: NaN -> hi.
float Clamp(float v, float lo, float hi) {
  // The operand order carries the NaN rule. NaN < hi is false, so m becomes hi, and Clamp(NaN,
  // -16, 16) is 16, which makes Tanh of NaN 1. std::min(v, hi) would return the NaN instead.
  const float m = v < hi ? v : hi;
  return m > lo ? m : lo;
}

// The functions whose contract fixes every operation, bit for bit against
// that formula at every position of the span.
TEST(Activation, ExactFormulasBitForBit) {
  const float alpha = 0.37f, beta = -0.21f;
  // For positive x the factors add up to 1, for negative x their difference is alpha: with 0.37
  // they are 0.315 and 0.685. This gives both slopes without a branch.
  const float absFactor = 0.5f - 0.5f * alpha, linearFactor = 0.5f + 0.5f * alpha;
  // A plain function pointer works because the lambdas capture nothing; alpha and beta reach them
  // as arguments.
  struct Formula {
    int32_t code;
    float (*f)(float x, float alpha, float beta);
  };
  const Formula formulas[] = {
      {act::kActivationRelu, [](float x, float, float) { return (std::fabs(x) + x) * 0.5f; }},
      {act::kActivationAffine, [](float x, float a, float b) { return __builtin_fmaf(x, a, b); }},
      {act::kActivationThresholdedRelu, [](float x, float a, float) { return x < a ? 0.0f : x; }},
      {act::kActivationHardSigmoid,
       [](float x, float a, float b) {
         // The fused operation rounds once. A separate multiply and add could differ in the last
         // bit and fail the comparison.
         const float v = __builtin_fmaf(x, a, b);
         // The constant stands on the left so that a NaN v fails the test and is passed on; the
         // next line keeps it in the same way. This is the opposite of Clamp, which replaces NaN
         // by its upper limit.
         const float m = 1.0f < v ? 1.0f : v;  // NaN stays
         return 0.0f > m ? 0.0f : m;
       }},
      {act::kActivationTanh, [](float x, float, float) { return jk::math::TanhF32(Clamp(x, -16.0f, 16.0f)); }},
      {act::kActivationScaledTanh,
       [](float x, float a, float b) { return a * jk::math::TanhF32(Clamp(b * x, -16.0f, 16.0f)); }},
      {act::kActivationElu,
       [](float x, float a, float) {
         // A NaN fails x < 0 and is returned as it is. Below -60 the exponent is held at -60,
         // where a * e^-60 - a rounds to -a.
         return x < 0.0f ? __builtin_fmaf(a, jk::math::ExpF32(x > -60.0f ? x : -60.0f), -a) : x;
       }},
      {act::kActivationSoftplus,
       [](float x, float, float) { return jk::math::LogF32(1.0f + jk::math::ExpF32(Clamp(x, -60.0f, 60.0f))); }},
  };
  for (const Formula& f : formulas) {
    // The seed depends on the code, so each activation gets its own inputs. The length 77 is 2 *
    // 32 + 8 + 4 + 1 and thus reaches groups, a block, a step and a tail element in one span.
    const std::vector<float> in = MixedInputs(77, 1000 + f.code);
    const std::vector<float> out = Apply(f.code, alpha, beta, in);
    for (size_t i = 0; i < in.size(); ++i) {
      const float want = f.f(in[i], alpha, beta);
      EXPECT_TRUE(jkmathref::SameResult(out[i], want))
          << "code " << f.code << " at " << i << ": x " << in[i] << " got " << out[i] << " want " << want;
    }
  }
  // LeakyRelu's two factors are formed once per call.
  const std::vector<float> in = MixedInputs(77, 2000);
  const std::vector<float> out = Apply(act::kActivationLeakyRelu, alpha, 0.0f, in);
  for (size_t i = 0; i < in.size(); ++i) {
    // Only the product with absFactor is fused; x * linearFactor is rounded first. Swapping the
    // two would be the same in exact arithmetic but could change the last bit.
    const float want = __builtin_fmaf(std::fabs(in[i]), absFactor, in[i] * linearFactor);
    EXPECT_TRUE(jkmathref::SameResult(out[i], want)) << "LeakyRelu at " << i << ": x " << in[i];
  }
}

// Sigmoid and Softsign: the remainder after the 8-lane blocks divides
// exactly (bit for bit), the blocks through RcpF32 (within 2^-20 of it).
TEST(Activation, SigmoidAndSoftsignBlocksAndExactTail) {
  struct Divider {
    int32_t code;
    float (*exact)(float x);
  };
  // Softsign treats infinity apart because infinity / (1 + infinity) is NaN, while the limit is 1
  // with the sign of x. In Sigmoid a NaN is clamped to 60 and so ends at the floor value.
  const Divider dividers[] = {
      {act::kActivationSigmoid,
       [](float x) { return 1.0f / (1.0f + jk::math::ExpF32(Clamp(-x, -60.0f, 60.0f))); }},
      {act::kActivationSoftsign,
       [](float x) { return std::isinf(x) ? std::copysign(1.0f, x) : x / (1.0f + std::fabs(x)); }},
  };
  for (const Divider& d : dividers) {
    // The length is tied to the 40 tested below: 5 * 8 = 40 elements go through the blocks, and
    // indices 40 to 44 are the tail. Change both together.
    const std::vector<float> in = MixedInputs(45, 3000 + d.code);  // 5 blocks and a tail of 5
    const std::vector<float> out = Apply(d.code, 0.0f, 0.0f, in);
    for (size_t i = 0; i < in.size(); ++i) {
      const float want = d.exact(in[i]);
      // A NaN also takes the exact branch when it lies inside a block, because any comparison with
      // NaN is false and the tolerance check would fail even for a correct result.
      if (i >= 40 || std::isnan(want)) {
        EXPECT_TRUE(jkmathref::SameResult(out[i], want)) << "code " << d.code << " at " << i << ": x " << in[i];
      } else {
        // The tolerance is relative, so an expected 0 leaves no room and has to come out as 0.
        EXPECT_LE(std::fabs(out[i] - want), 0x1p-20f * std::fabs(want)) << "code " << d.code << " x " << in[i];
      }
    }
  }
}

// Every element's result depends only on the element: a span of one value
// gives one value at every position, for every code whose lane and scalar
// steps compute the same operations.
TEST(Activation, SameValueAtEveryPosition) {
  // Codes 2 and 9 are not in the list, so a difference between positions in those two goes
  // unnoticed here.
  for (int32_t code : {0, 1, 3, 4, 5, 6, 7, 8, 10}) {
    // With alpha 0.3 the values lie on both sides of ThresholdedRelu's threshold and of the zero
    // where Elu and LeakyRelu change slope.
    for (float x : {-2.5f, -0.3f, 0.7f, 12.0f}) {
      const std::vector<float> out = Apply(code, 0.3f, 0.6f, std::vector<float>(45, x));
      // Position 0 is the yardstick, so this shows agreement between positions and not
      // correctness; the tests above check the values themselves.
      for (size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(Bits(out[i]), Bits(out[0])) << "code " << code << " x " << x << " position " << i;
    }
  }
}

}  // namespace
