// The accuracy model of the math primitives, shared by `jobkernels
// mathcheck` (every input) and the test suite (a sample): the reference of
// each one-argument primitive, the inputs whose result is fixed exactly, the
// error measure and the bound, and the evaluation of every form over arrays.
//
// Error measures. ExpF32, LogF32, TanhF32, PowF32: ulps of the exact result
// rounded to float (the spacing 2^-149 for subnormal results). SqrtF32,
// RsqrtF32, RcpF32: relative error, where a result below 2^-126 is measured
// against 2^-126. FloorF32, CeilF32: ulps, required to be 0. A NaN or
// infinite result where the reference is finite counts as an infinite error.
//
// Fixed results: NaN, the infinities, zeros, exp 0 = 1, log 1 = 0, exp
// overflow to +inf, results far below 2^-149 (+-0), the saturation of tanh
// at +-1, the zero of sqrt below 2^-126, every case of the pow list, ... must
// be exactly that result (any NaN for NaN). The references are the C
// library's double functions, whose error is below 2^-52 relative, far below
// a float ulp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// The primitives are AVX2 + FMA code; the command is built for the baseline
// instruction set, so its copies of them are compiled for AVX2 + FMA here.
#include <immintrin.h>
#if !defined(__AVX2__) || !defined(__FMA__)
#define JK_MATH_REFERENCE_TARGET
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#endif
#include "jksupport/bits.h"
#include "math/math.h"

namespace jkmathref {

using namespace jk::math;

using jksupport::FromBits;
using jksupport::Bits;

// ---------------------------------------------------------------------------
// Evaluation of each form over an array (n a multiple of 8).

using EvalFn = void (*)(const float* in, float* out, size_t n);
using Eval2Fn = void (*)(const float* x, const float* y, float* out, size_t n);

template <float (*F)(float)>
inline void EvalScalar(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = F(in[i]);
}
template <__m128 (*F)(__m128)>
inline void Eval4(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; i += 4) _mm_storeu_ps(out + i, F(_mm_loadu_ps(in + i)));
}
template <__m256 (*F)(__m256)>
inline void Eval8(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) _mm256_storeu_ps(out + i, F(_mm256_loadu_ps(in + i)));
}
inline void PowScalar(const float* x, const float* y, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = PowF32(x[i], y[i]);
}
inline void Pow4(const float* x, const float* y, float* out, size_t n) {
  for (size_t i = 0; i < n; i += 4) _mm_storeu_ps(out + i, PowF32(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
}

#ifdef JK_MATH_REFERENCE_TARGET
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// ---------------------------------------------------------------------------
// Error measures.

enum class Measure { kUlp, kRelative };

inline double UlpOf(float v) {
  float a = std::fabs(v);
  if (!(a >= 0x1p-126f)) return 0x1p-149;
  if (std::isinf(a)) a = std::numeric_limits<float>::max();
  int e;
  std::frexp(a, &e);
  return std::ldexp(1.0, e - 24);
}

// Error of result against the exact value ref, in the given measure.
inline double ErrorOf(float result, double ref, Measure measure) {
  if (std::isnan(ref)) return std::isnan(result) ? 0.0 : HUGE_VAL;
  if (std::isnan(result)) return HUGE_VAL;
  const float expected = static_cast<float>(ref);
  if (std::isinf(result)) return result == expected ? 0.0 : HUGE_VAL;
  if (std::isinf(ref)) return HUGE_VAL;
  const double diff = std::fabs(static_cast<double>(result) - ref);
  if (measure == Measure::kUlp) return diff / UlpOf(expected);
  return diff / std::max(std::fabs(ref), 0x1p-126);
}

inline bool SameResult(float result, float required) {
  if (std::isnan(required)) return std::isnan(result);
  return Bits(result) == Bits(required);
}

// ---------------------------------------------------------------------------
// The one-argument primitives: reference, exactly fixed results, bound.

struct Form {
  const char* name;
  EvalFn eval;
};

struct OneArg {
  const char* name;
  double (*reference)(float x);
  // Sets *out and returns true where the result is fixed exactly.
  bool (*required)(float x, double ref, float* out);
  Measure measure;
  double bound;
  bool boundInclusive;  // "within" (<=) or "below" (<)
  bool oddSymmetric;
  std::vector<Form> forms;
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kFloatMax = std::numeric_limits<float>::max();

inline bool ExpRequired(float x, double ref, float* out) {
  if (std::isnan(x)) return *out = kNaN, true;
  if (x == 0.0f) return *out = 1.0f, true;
  if (ref > kFloatMax) return *out = kInf, true;  // every x above ln(FLT_MAX), +inf included
  if (ref < 0x1p-151) return *out = 0.0f, true;   // far below 2^-149: +0, -inf included
  return false;
}
inline bool LogRequired(float x, double, float* out) {
  if (std::isnan(x) || x < 0.0f) return *out = kNaN, true;
  if (x == 0.0f) return *out = -kInf, true;
  if (x == kInf) return *out = kInf, true;
  if (x == 1.0f) return *out = 0.0f, true;
  return false;
}
inline bool TanhRequired(float x, double ref, float* out) {
  if (std::isnan(x)) return *out = kNaN, true;
  if (x == 0.0f) return *out = x, true;
  const float rounded = static_cast<float>(ref);
  if (std::fabs(rounded) == 1.0f) return *out = rounded, true;  // saturation, infinities included
  return false;
}
inline bool SqrtRequired(float x, double, float* out) {
  if (std::isnan(x)) return *out = kNaN, true;
  if (std::fabs(x) < 0x1p-126f) return *out = 0.0f, true;
  if (x < 0.0f || x == kInf) return *out = kNaN, true;
  return false;
}
inline bool RsqrtRequired(float x, double, float* out) {
  if (std::isnan(x) || x <= 0.0f || x == kInf) return *out = kNaN, true;
  return false;
}
inline bool RcpRequired(float x, double ref, float* out) {
  if (std::isnan(x) || x == 0.0f || std::isinf(x)) return *out = kNaN, true;
  // 1/x overflows so far that the largest float would miss the bound; at
  // the edge both it and the correctly rounded inf are accepted.
  if (std::fabs(ref) >= kFloatMax * (1.0 + 0x1p-21)) return *out = static_cast<float>(ref), true;
  return false;
}
inline bool RoundingRequired(float x, double ref, float* out) {
  *out = std::isnan(x) ? kNaN : static_cast<float>(ref);
  return true;
}

inline std::vector<OneArg> OneArgPrimitives() {
  return {
      {"ExpF32", [](float x) { return std::exp(static_cast<double>(x)); }, ExpRequired, Measure::kUlp, 1.0, true,
       false, {{"scalar", EvalScalar<ExpF32>}, {"8-lane", Eval8<ExpF32>}}},
      {"LogF32", [](float x) { return std::log(static_cast<double>(x)); }, LogRequired, Measure::kUlp, 3.5, true,
       false, {{"scalar", EvalScalar<LogF32>}, {"8-lane", Eval8<LogF32>}}},
      {"TanhF32", [](float x) { return std::tanh(static_cast<double>(x)); }, TanhRequired, Measure::kUlp, 3.5, true,
       true, {{"scalar", EvalScalar<TanhF32>}, {"4-lane", Eval4<TanhF32>}, {"8-lane", Eval8<TanhF32>}}},
      {"SqrtF32", [](float x) { return std::sqrt(static_cast<double>(x)); }, SqrtRequired, Measure::kRelative,
       0x1p-21, false, false, {{"scalar", EvalScalar<SqrtF32>}, {"8-lane", Eval8<SqrtF32>}}},
      {"RsqrtF32", [](float x) { return 1.0 / std::sqrt(static_cast<double>(x)); }, RsqrtRequired,
       Measure::kRelative, 0x1p-21, false, false, {{"scalar", EvalScalar<RsqrtF32>}}},
      {"RcpF32", [](float x) { return 1.0 / static_cast<double>(x); }, RcpRequired, Measure::kRelative, 0x1p-21,
       false, false, {{"4-lane", Eval4<RcpF32>}, {"8-lane", Eval8<RcpF32>}}},
      {"FloorF32", [](float x) { return std::floor(static_cast<double>(x)); }, RoundingRequired, Measure::kUlp, 0.0,
       true, false, {{"scalar", EvalScalar<FloorF32>}, {"4-lane", Eval4<FloorF32>}, {"8-lane", Eval8<FloorF32>}}},
      {"CeilF32", [](float x) { return std::ceil(static_cast<double>(x)); }, RoundingRequired, Measure::kUlp, 0.0,
       true, false, {{"scalar", EvalScalar<CeilF32>}, {"4-lane", Eval4<CeilF32>}, {"8-lane", Eval8<CeilF32>}}},
  };
}

// PowF32: the fixed results are the special cases of its list, the NaN of
// a negative base with a non-integer exponent, and results far beyond the
// float range (+-0 below 2^-151, +-inf from 2^128); nearer the edges the ulp
// measure holds. The C library's pow follows the same list (every float of
// magnitude 2^24 and above is an even integer), so its double result rounded
// to float is the required value.
inline bool PowRequired(float x, float y, double ref, float* out) {
  const double aref = std::fabs(ref);
  const bool fixed = std::isnan(x) || std::isnan(y) || std::isinf(x) || std::isinf(y) || x == 0.0f || x == 1.0f ||
                     y == 0.0f || std::isnan(ref) || aref < 0x1p-151 || aref >= 0x1p128;
  if (fixed) *out = static_cast<float>(ref);
  return fixed;
}

// ---------------------------------------------------------------------------
// The designed set of PowF32 pairs.

struct SplitMix {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t Bits() { return static_cast<uint32_t>(Next() >> 32); }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }  // [0, 1)
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Unit(); }
};

// A finite non-zero float of random sign, with its exponent uniform over
// every binade (subnormals included).
inline float RandomFinite(SplitMix& g) {
  uint32_t u;
  do u = g.Bits();
  while ((u & 0x7f800000u) == 0x7f800000u || (u & 0x7fffffffu) == 0);
  return FromBits(u);
}

// y for base x so that y ln|x| is about t (t in natural-log units).
inline float ExponentFor(float x, double t) {
  double l = std::log(std::fabs(static_cast<double>(x)));
  return static_cast<float>(t / l);
}

inline const std::vector<float>& PowSpecialValues() {
  static const std::vector<float> values = [] {
    std::vector<float> v = {0.0f, 1.0f, 2.0f, 3.0f, 0.5f, 1.5f, 8.0f, 10.0f, 1.0f / 3.0f, 0x1p-149f, 0x1p-126f,
                            0x1.fffffcp-127f, std::numeric_limits<float>::max(), kInf, 0x1p24f, 0x1p24f + 2.0f,
                            0x1p24f - 1.0f, 0x1p23f + 1.0f, 0x1p31f, 0x1p32f, 0x1.fffffep-1f, 0x1.000002p+0f,
                            127.0f, 128.0f, 149.0f, 150.0f, 1e-7f, 0.25f, 100.0f, 4.5f};
    std::vector<float> all;
    for (float a : v) {
      all.push_back(a);
      all.push_back(-a);
    }
    all.push_back(kNaN);
    all.push_back(-kNaN);
    return all;
  }();
  return values;
}

// Fills chunk c of the pair set. Category by chunk: random bit patterns;
// random bases with exponents placing y ln|x| uniformly in [-110, 95];
// integer and half-integer exponents; bases within 2^-10 of 1 with large
// exponents; results near overflow, near underflow and subnormal; and the
// full product of the special-value list with itself.
inline void PowPairs(uint64_t c, float* x, float* y, size_t n) {
  SplitMix g{0x5eed0000ull + c * 0x100000001ull};
  const int category = static_cast<int>(c % 6);
  for (size_t i = 0; i < n; ++i) {
    float a = RandomFinite(g);
    switch (category) {
      case 0:
        x[i] = FromBits(g.Bits());
        y[i] = FromBits(g.Bits());
        break;
      case 1:
        x[i] = a;
        y[i] = ExponentFor(a, g.Uniform(-110.0, 95.0));
        break;
      case 2: {
        // |x| so that results stay mostly in range for exponents up to 300.
        int k = static_cast<int>(g.Next() % 601) - 300;
        x[i] = static_cast<float>(std::copysign(std::exp(g.Uniform(-88.0, 88.0) / std::max(1, std::abs(k))), a));
        if (g.Next() & 1) x[i] = a;
        y[i] = static_cast<float>(k) + ((g.Next() & 1) ? 0.5f : 0.0f);
        break;
      }
      case 3: {
        const float base = (g.Next() & 1) ? 1.0f : -1.0f;
        const float step = (g.Next() & 1) ? 0x1p-24f : 0x1p-23f;
        x[i] = base + step * static_cast<float>(static_cast<int>(g.Next() % 16384) - 8192);
        if (x[i] == base) x[i] = base + step;
        y[i] = ExponentFor(x[i], g.Uniform(-105.0, 90.0));
        break;
      }
      case 4: {
        x[i] = a;
        const double u = g.Unit();
        const double t = u < 0.4 ? g.Uniform(86.0, 89.5) : u < 0.7 ? g.Uniform(-88.5, -86.0) : g.Uniform(-104.5, -87.3);
        y[i] = ExponentFor(a, t);
        break;
      }
      default: {
        const auto& s = PowSpecialValues();
        const uint64_t k = (c / 6) * n + i;
        x[i] = s[(k / s.size()) % s.size()];
        y[i] = s[k % s.size()];
        break;
      }
    }
  }
}

}  // namespace jkmathref
