#include "math/activation.h"

#include "math/math.h"

namespace jk::math {

namespace {

using detail::LanesFor;

template <class V>
inline V Load(const float* p);
template <>
inline __m256 Load<__m256>(const float* p) { return _mm256_loadu_ps(p); }
template <>
inline __m128 Load<__m128>(const float* p) { return _mm_loadu_ps(p); }
inline void Store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
inline void Store(float* p, __m128 v) { _mm_storeu_ps(p, v); }

// max(min(v, hi), lo); min and max return their second operand for NaN, so
// a NaN argument becomes hi.
template <class V>
inline V Clamp(V v, float lo, float hi) {
  using L = decltype(LanesFor(v));
  return L::Max(L::Min(v, L::Set(hi)), L::Set(lo));
}

template <class V>
inline V Abs(V v) {
  using L = decltype(LanesFor(v));
  return L::AndNot(L::Set(-0.0f), v);
}

// The cheap functions: 32 elements per step as four 8-lane blocks, then
// 4-lane steps, then single elements through the 4-lane code on lane 0 (the
// same operations, hence the same bits).
template <class Fn>
inline void RunCheap(float* data, int32_t count, const Fn& fn) {
  int32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256 a = fn(Load<__m256>(data + i));
    const __m256 b = fn(Load<__m256>(data + i + 8));
    const __m256 c = fn(Load<__m256>(data + i + 16));
    const __m256 d = fn(Load<__m256>(data + i + 24));
    Store(data + i, a);
    Store(data + i + 8, b);
    Store(data + i + 16, c);
    Store(data + i + 24, d);
  }
  for (; i + 4 <= count; i += 4) Store(data + i, fn(Load<__m128>(data + i)));
  for (; i < count; ++i) data[i] = _mm_cvtss_f32(fn(_mm_set_ss(data[i])));
}

// The functions built on ExpF32 and LogF32: 8-lane blocks, then the scalar
// form for the remainder.
template <class LaneFn, class ScalarFn>
inline void RunBlocks(float* data, int32_t count, const LaneFn& lanes, const ScalarFn& scalar) {
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) Store(data + i, lanes(Load<__m256>(data + i)));
  for (; i < count; ++i) data[i] = scalar(data[i]);
}

}  // namespace

void Relu(float* data, int32_t count) {
  RunCheap(data, count, [](auto x) {
    using L = decltype(LanesFor(x));
    return L::Mul(L::Add(Abs(x), x), L::Set(0.5f));
  });
}

void Tanh(float* data, int32_t count) {
  RunCheap(data, count, [](auto x) { return TanhActivation<decltype(LanesFor(x))>(x); });
}

void Sigmoid(float* data, int32_t count) {
  RunBlocks(
      data, count,
      [](__m256 x) { return SigmoidActivation<detail::Lanes8>(x); },
      [](float x) {
        const float t = _mm_cvtss_f32(Clamp(_mm_set_ss(-x), -60.0f, 60.0f));
        return 1.0f / (1.0f + ExpF32(t));
      });
}

void Affine(float* data, int32_t count, float alpha, float beta) {
  RunCheap(data, count, [alpha, beta](auto x) {
    using L = decltype(LanesFor(x));
    return L::Fma(x, L::Set(alpha), L::Set(beta));
  });
}

// Branch-free: |x| (0.5 - 0.5 alpha) + x (0.5 + 0.5 alpha) is x for x >= 0
// and alpha x for x < 0; the product x (0.5 + 0.5 alpha) is rounded before
// the fused step.
void LeakyRelu(float* data, int32_t count, float alpha) {
  const float absFactor = 0.5f - 0.5f * alpha;
  const float linearFactor = 0.5f + 0.5f * alpha;
  RunCheap(data, count, [absFactor, linearFactor](auto x) {
    using L = decltype(LanesFor(x));
    return L::Fma(Abs(x), L::Set(absFactor), L::Mul(x, L::Set(linearFactor)));
  });
}

void ThresholdedRelu(float* data, int32_t count, float alpha) {
  RunCheap(data, count, [alpha](auto x) {
    using L = decltype(LanesFor(x));
    return L::AndNot(L::template Cmp<_CMP_LT_OQ>(x, L::Set(alpha)), x);
  });
}

void ScaledTanh(float* data, int32_t count, float alpha, float beta) {
  RunCheap(data, count, [alpha, beta](auto x) {
    using L = decltype(LanesFor(x));
    return L::Mul(L::Set(alpha), detail::TanhLanes<L>(Clamp(L::Mul(L::Set(beta), x), -16.0f, 16.0f)));
  });
}

// min and max take the value as their second operand, so NaN propagates.
void HardSigmoid(float* data, int32_t count, float alpha, float beta) {
  RunCheap(data, count, [alpha, beta](auto x) {
    using L = decltype(LanesFor(x));
    const auto v = L::Fma(x, L::Set(alpha), L::Set(beta));
    return L::Max(L::Set(0.0f), L::Min(L::Set(1.0f), v));
  });
}

void Elu(float* data, int32_t count, float alpha) {
  RunBlocks(
      data, count,
      [alpha](__m256 x) {
        const __m256 e = ExpF32(_mm256_max_ps(x, _mm256_set1_ps(-60.0f)));
        const __m256 y = _mm256_fmadd_ps(_mm256_set1_ps(alpha), e, _mm256_set1_ps(-alpha));
        return _mm256_blendv_ps(x, y, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
      },
      [alpha](float x) {
        if (!(x < 0.0f)) return x;
        return __builtin_fmaf(alpha, ExpF32(x > -60.0f ? x : -60.0f), -alpha);
      });
}

// x / (1 + |x|). The 8-lane blocks divide through the RcpF32 reciprocal r of
// b = 1 + |x| as q = x r, q + r (x - b q); infinities select +-1.
void Softsign(float* data, int32_t count) {
  RunBlocks(
      data, count,
      [](__m256 x) {
        const __m256 a = Abs(x);
        const __m256 b = _mm256_add_ps(_mm256_set1_ps(1.0f), a);
        const __m256 r = RcpF32(b);
        const __m256 q = _mm256_mul_ps(x, r);
        const __m256 y = _mm256_fmadd_ps(r, _mm256_fnmadd_ps(b, q, x), q);
        const __m256 unit = _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(x, _mm256_set1_ps(-0.0f)));
        return _mm256_blendv_ps(y, unit, _mm256_cmp_ps(a, _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ));
      },
      [](float x) {
        const float a = __builtin_fabsf(x);
        if (a == __builtin_inff()) return __builtin_copysignf(1.0f, x);
        return x / (1.0f + a);
      });
}

// The sum 1 + e^t is rounded before the logarithm.
void Softplus(float* data, int32_t count) {
  RunBlocks(
      data, count,
      [](__m256 x) { return LogF32(_mm256_add_ps(_mm256_set1_ps(1.0f), ExpF32(Clamp(x, -60.0f, 60.0f)))); },
      [](float x) {
        const float t = _mm_cvtss_f32(Clamp(_mm_set_ss(x), -60.0f, 60.0f));
        return LogF32(1.0f + ExpF32(t));
      });
}

void ApplyActivation(float* data, int32_t count, int32_t code, float alpha, float beta) {
  switch (code) {
    case kActivationRelu: return Relu(data, count);
    case kActivationTanh: return Tanh(data, count);
    case kActivationSigmoid: return Sigmoid(data, count);
    case kActivationAffine: return Affine(data, count, alpha, beta);
    case kActivationLeakyRelu: return LeakyRelu(data, count, alpha);
    case kActivationThresholdedRelu: return ThresholdedRelu(data, count, alpha);
    case kActivationScaledTanh: return ScaledTanh(data, count, alpha, beta);
    case kActivationHardSigmoid: return HardSigmoid(data, count, alpha, beta);
    case kActivationElu: return Elu(data, count, alpha);
    case kActivationSoftsign: return Softsign(data, count);
    case kActivationSoftplus: return Softplus(data, count);
    default: return;
  }
}

}  // namespace jk::math
