// Single-precision elementary functions shared by every kernel.
//
// Each primitive exists in the forms the kernels call (scalar, 4-lane __m128,
// 8-lane __m256); all are inline so that the kernels inline them into their
// loops. They are pure, branch-free in every lane form (special values are
// resolved by compare-and-select after the main computation), use no table,
// call nothing and never touch the rounding mode or MXCSR.
//
// One algorithm serves every form of a primitive: the scalar form runs the
// 4-lane code on a broadcast value and returns lane 0. Scalar, 4-lane and
// 8-lane forms of a primitive therefore give identical bits for every input,
// so a kernel may walk one axis with the scalar form and vectorise another
// with a lane form without changing a result. (The estimate instructions
// behind SqrtF32, RsqrtF32 and RcpF32 are identical across widths on one
// processor but not across processor vendors.)
//
// Accuracy, measured over every float input by `jobkernels mathcheck`
// (figures in docs/math-accuracy.md):
//   ExpF32   within 1 ulp; e^0 = 1 exactly; x > 88.7228 gives +inf; results
//            below 2^-126 are subnormal, rounded once; NaN -> NaN,
//            +inf -> +inf, -inf -> +0.
//   LogF32   within 3.5 ulp; ln 1 = 0 exactly; subnormals accurate;
//            +-0 -> -inf, x < 0 (and -inf) -> NaN, +inf -> +inf, NaN -> NaN.
//   PowF32   within 1 ulp, with the special values of IEEE 754 pow (listed
//            at PowF32 below).
//   TanhF32  within 3.5 ulp; odd symmetry exact (tanh -0 = -0); exactly +-1
//            for |x| > 9; NaN -> NaN.
//   SqrtF32  relative error below 2^-21; |x| < 2^-126 (+-0, subnormals)
//            gives +0; negative normals, +inf and NaN give NaN.
//   RsqrtF32 relative error below 2^-21 for positive finite x (subnormals
//            included); +0, +inf, negatives and NaN give NaN.
//   RcpF32   relative error below 2^-21 for finite non-zero x (results below
//            2^-126 measured against 2^-126); +-0, +-inf and NaN give NaN.
//   FloorF32, CeilF32 exact, no inexact flag; -0 stays -0 and a negative x
//            that rounds up to zero gives -0.
#pragma once

#include <immintrin.h>
#include <stdint.h>

namespace jk::math {

namespace detail {

// The lane operations the algorithms below are written in, for 4 and 8
// lanes. Blend(a, b, mask) takes b where mask is set. LanesFor(v) names the
// set that fits a vector type.
struct Lanes4 {
  using V = __m128;
  using I = __m128i;
  static V Set(float v) { return _mm_set1_ps(v); }
  static I SetI(int32_t v) { return _mm_set1_epi32(v); }
  static V Add(V a, V b) { return _mm_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V Div(V a, V b) { return _mm_div_ps(a, b); }
  static V Fma(V a, V b, V c) { return _mm_fmadd_ps(a, b, c); }
  static V Fnma(V a, V b, V c) { return _mm_fnmadd_ps(a, b, c); }
  static V Min(V a, V b) { return _mm_min_ps(a, b); }
  static V Max(V a, V b) { return _mm_max_ps(a, b); }
  static V And(V a, V b) { return _mm_and_ps(a, b); }
  static V Or(V a, V b) { return _mm_or_ps(a, b); }
  static V Xor(V a, V b) { return _mm_xor_ps(a, b); }
  static V AndNot(V a, V b) { return _mm_andnot_ps(a, b); }
  static V Blend(V a, V b, V mask) { return _mm_blendv_ps(a, b, mask); }
  template <int kPredicate>
  static V Cmp(V a, V b) { return _mm_cmp_ps(a, b, kPredicate); }
  static V Rcp(V a) { return _mm_rcp_ps(a); }
  static V Rsqrt(V a) { return _mm_rsqrt_ps(a); }
  static V Floor(V a) { return _mm_round_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static V Ceil(V a) { return _mm_round_ps(a, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
  static I AsInt(V a) { return _mm_castps_si128(a); }
  static V AsFloat(I a) { return _mm_castsi128_ps(a); }
  static I AddI(I a, I b) { return _mm_add_epi32(a, b); }
  static I SubI(I a, I b) { return _mm_sub_epi32(a, b); }
  static I AndI(I a, I b) { return _mm_and_si128(a, b); }
  static I MaxI(I a, I b) { return _mm_max_epi32(a, b); }
  template <int kBits>
  static I Shl(I a) { return _mm_slli_epi32(a, kBits); }
  template <int kBits>
  static I Sra(I a) { return _mm_srai_epi32(a, kBits); }
  static V ToFloat(I a) { return _mm_cvtepi32_ps(a); }
};

struct Lanes8 {
  using V = __m256;
  using I = __m256i;
  static V Set(float v) { return _mm256_set1_ps(v); }
  static I SetI(int32_t v) { return _mm256_set1_epi32(v); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V Div(V a, V b) { return _mm256_div_ps(a, b); }
  static V Fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V Fnma(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
  static V Min(V a, V b) { return _mm256_min_ps(a, b); }
  static V Max(V a, V b) { return _mm256_max_ps(a, b); }
  static V And(V a, V b) { return _mm256_and_ps(a, b); }
  static V Or(V a, V b) { return _mm256_or_ps(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_ps(a, b); }
  static V AndNot(V a, V b) { return _mm256_andnot_ps(a, b); }
  static V Blend(V a, V b, V mask) { return _mm256_blendv_ps(a, b, mask); }
  template <int kPredicate>
  static V Cmp(V a, V b) { return _mm256_cmp_ps(a, b, kPredicate); }
  static V Rcp(V a) { return _mm256_rcp_ps(a); }
  static V Rsqrt(V a) { return _mm256_rsqrt_ps(a); }
  static V Floor(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static V Ceil(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
  static I AsInt(V a) { return _mm256_castps_si256(a); }
  static V AsFloat(I a) { return _mm256_castsi256_ps(a); }
  static I AddI(I a, I b) { return _mm256_add_epi32(a, b); }
  static I SubI(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I AndI(I a, I b) { return _mm256_and_si256(a, b); }
  static I MaxI(I a, I b) { return _mm256_max_epi32(a, b); }
  template <int kBits>
  static I Shl(I a) { return _mm256_slli_epi32(a, kBits); }
  template <int kBits>
  static I Sra(I a) { return _mm256_srai_epi32(a, kBits); }
  static V ToFloat(I a) { return _mm256_cvtepi32_ps(a); }
};

Lanes4 LanesFor(__m128);
Lanes8 LanesFor(__m256);

// ln 2 split so that k * kLn2Hi is exact for |k| < 2^8 (kLn2Hi has 16
// significant bits); kLn2Lo is the float nearest ln 2 - kLn2Hi.
constexpr float kLn2Hi = 0x1.62e4p-1f;
constexpr float kLn2Lo = 0x1.7f7d1cp-20f;
constexpr float kLn2 = 0x1.62e430p-1f;
constexpr float kLog2e = 0x1.715476p+0f;
// Adding 1.5 * 2^23 rounds a float of magnitude below 2^22 to an integer
// (half to even) and leaves that integer in the low mantissa bits.
constexpr float kRoundShifter = 0x1.8p23f;

// q(r), a degree-4 fit of (e^r - 1 - r) / r^2 for |r| <= ln(2)/2: the
// error of r + r^2 q(r) is below 2^-27 relative to e^r.
template <class L>
inline typename L::V ExpPolyReduced(typename L::V r) {
  typename L::V q = L::Set(0x1.6d10fcp-10f);  // 1.39261761e-3
  q = L::Fma(q, r, L::Set(0x1.120b62p-7f));   // 8.36317307e-3
  q = L::Fma(q, r, L::Set(0x1.55551ap-5f));   // 4.16665547e-2
  q = L::Fma(q, r, L::Set(0x1.5554dep-3f));   // 1.66665770e-1
  return L::Fma(q, r, L::Set(0.5f));
}

// The steps of ExpLanes (below) before its scaling by 2^k, for x already
// clamped: returns p, e^r rounded once, and sets `shifted`, whose bits
// carry k.
template <class L>
inline typename L::V ExpMantissa(typename L::V x, typename L::V* shifted) {
  using V = typename L::V;
  *shifted = L::Fma(x, L::Set(kLog2e), L::Set(kRoundShifter));
  const V k = L::Sub(*shifted, L::Set(kRoundShifter));
  const V r1 = L::Fnma(k, L::Set(kLn2Hi), x);  // exact
  const V r = L::Fnma(k, L::Set(kLn2Lo), r1);
  const V dr = L::Fnma(k, L::Set(kLn2Lo), L::Sub(r1, r));
  const V one = L::Set(1.0f);
  const V s = L::Add(one, r);
  const V e1 = L::Add(L::Sub(one, s), r);
  const V u = L::Fma(ExpPolyReduced<L>(r), L::Mul(r, r), dr);
  return L::Add(s, L::Add(e1, u));
}

// e^x: x = k ln 2 + r with k the nearest integer of x log2(e) (half to
// even); e^r = 1 + r + r^2 q(r), summed so that neither the rounding of r nor
// that of 1 + r reaches the result: dr is the rounding error of r and e1
// that of 1 + r, both exact, and p = (1 + r) + (e1 + (r^2 q + dr)) rounds
// once. The result is p * 2^(k>>1) * 2^(k-(k>>1)): clamping x to [-104, 100]
// keeps k in [-150, 145], so both factors are normal; the first product is
// exact and the second rounds once, also into the subnormal range. Beyond
// the clamp the result is already +inf or +0. NaN passes through the clamp
// (min and max return their second operand for NaN) and the arithmetic, so
// no special value needs a select.
// With kNonPositive the caller guarantees x <= 0 or NaN, where the upper
// clamp changes nothing (min(100, x) is x, NaN included), and it is left out.
template <class L, bool kNonPositive = false>
inline typename L::V ExpLanes(typename L::V x) {
  using V = typename L::V;
  x = kNonPositive ? L::Max(L::Set(-104.0f), x) : L::Max(L::Set(-104.0f), L::Min(L::Set(100.0f), x));
  V shifted;
  const V p = ExpMantissa<L>(x, &shifted);
  // The bits of `shifted` are 0x4b400000 + k, and 0x4b400000 is even with
  // its low 9 bits clear: shifted left by 23 they give k << 23, and halved
  // then shifted they give (k >> 1) << 23.
  const auto kBits = L::template Shl<23>(L::AsInt(shifted));
  const auto k1Bits = L::template Shl<23>(L::template Sra<1>(L::AsInt(shifted)));
  const V s1 = L::AsFloat(L::AddI(k1Bits, L::SetI(0x3f800000)));
  const V s2 = L::AsFloat(L::AddI(L::SubI(kBits, k1Bits), L::SetI(0x3f800000)));
  return L::Mul(L::Mul(p, s1), s2);
}

// Lanes at or above this bound (and at most 0) have normal exponentials,
// with k at least round(-86 log2 e) = -124.
constexpr float kExpNormalFloor = -86.0f;

// ln x: x = m * 2^e with m in [2/3, 4/3), f = m - 1 (exact);
// ln(1 + f) = f + f^2 * P(f) with P a degree-8 fit; result
// = fma(e, ln2, ln(1 + f)), where the fused step rounds once and the float
// ln 2 adds at most |e| * 1.9e-9, below 0.07 ulp of the result. Subnormal x
// is scaled by 2^64 first.
template <class L>
inline typename L::V LogLanes(typename L::V x) {
  using V = typename L::V;
  const V tiny = L::template Cmp<_CMP_LT_OQ>(x, L::Set(0x1p-126f));
  const V xs = L::Blend(x, L::Mul(x, L::Set(0x1p64f)), tiny);
  const V eBias = L::And(tiny, L::Set(-64.0f));
  const auto ix = L::SubI(L::AsInt(xs), L::SetI(0x3f2aaaab));  // bits of 2/3 (rounded up)
  const auto e = L::template Sra<23>(ix);
  const V m = L::AsFloat(L::SubI(L::AsInt(xs), L::template Shl<23>(e)));
  const V f = L::Sub(m, L::Set(1.0f));
  V p = L::Set(-0x1.fcd036p-4f);                   // -1.24222006e-1
  p = L::Fma(p, f, L::Set(0x1.1990bcp-3f));        //  1.37483091e-1
  p = L::Fma(p, f, L::Set(-0x1.f75896p-4f));       // -1.22887216e-1
  p = L::Fma(p, f, L::Set(0x1.1fdcf0p-3f));        //  1.40558127e-1
  p = L::Fma(p, f, L::Set(-0x1.557832p-3f));       // -1.66733163e-1
  p = L::Fma(p, f, L::Set(0x1.99bf86p-3f));        //  2.00072340e-1
  p = L::Fma(p, f, L::Set(-0x1.ffffb6p-3f));       // -2.49999442e-1
  p = L::Fma(p, f, L::Set(0x1.55552cp-2f));        //  3.33332726e-1
  p = L::Fma(p, f, L::Set(-0.5f));
  const V ef = L::Add(L::ToFloat(e), eBias);
  V y = L::Fma(ef, L::Set(kLn2), L::Fma(p, L::Mul(f, f), f));
  const V inf = L::Set(__builtin_inff());
  y = L::Blend(y, L::Set(-__builtin_inff()), L::template Cmp<_CMP_EQ_OQ>(x, L::Set(0.0f)));
  y = L::Blend(y, L::Set(__builtin_nanf("")), L::template Cmp<_CMP_LT_OQ>(x, L::Set(0.0f)));
  return L::Blend(y, x, L::template Cmp<_CMP_NLT_UQ>(x, inf));  // +inf and NaN pass through
}

// tanh |x| = d / (d + 2) with d = e^(2|x|) - 1 = p * 2^k + (2^k - 1), where
// p = expm1(r) after the reduction 2|x| = k ln 2 + r; one fused step forms d
// without cancellation (for k = 0 it is p itself). |x| > 9 saturates to 1
// (tanh rounds to 1 from 9.011 on); the sign of x is copied onto the result.
template <class L>
inline typename L::V TanhLanes(typename L::V x) {
  using V = typename L::V;
  const V signMask = L::Set(-0.0f);
  const V a = L::AndNot(signMask, x);
  const V z = L::Min(L::Set(9.125f), a);  // NaN stays NaN
  const V z2 = L::Add(z, z);
  const V shifted = L::Fma(z2, L::Set(kLog2e), L::Set(kRoundShifter));
  const V k = L::Sub(shifted, L::Set(kRoundShifter));
  V r = L::Fnma(k, L::Set(kLn2Hi), z2);
  r = L::Fnma(k, L::Set(kLn2Lo), r);
  const V p = L::Fma(ExpPolyReduced<L>(r), L::Mul(r, r), r);  // e^r - 1
  const auto ki = L::SubI(L::AsInt(shifted), L::AsInt(L::Set(kRoundShifter)));
  const V s = L::AsFloat(L::template Shl<23>(L::AddI(ki, L::SetI(127))));
  const V d = L::Fma(p, s, L::Sub(s, L::Set(1.0f)));
  V t = L::Div(d, L::Add(d, L::Set(2.0f)));
  t = L::Blend(t, L::Set(1.0f), L::template Cmp<_CMP_GT_OQ>(a, L::Set(9.0f)));
  return L::Or(t, L::And(x, signMask));
}

// sqrt x = 0.5 y (3 - y r) with y = x r, r the reciprocal-square-root
// estimate: one Newton step. |x| below 2^-126 selects +0.
template <class L>
inline typename L::V SqrtLanes(typename L::V x) {
  using V = typename L::V;
  const V r = L::Rsqrt(x);
  const V y = L::Mul(x, r);
  const V t = L::Fnma(y, r, L::Set(3.0f));
  const V s = L::Mul(L::Mul(y, L::Set(0.5f)), t);
  const V tiny = L::template Cmp<_CMP_LT_OQ>(L::AndNot(L::Set(-0.0f), x), L::Set(0x1p-126f));
  return L::AndNot(tiny, s);
}

// 1/sqrt x = 0.5 r (3 - x r^2), one Newton step on the estimate r. The
// estimate instruction treats subnormals as zero, so |x| < 2^-126 is scaled
// by 2^24 and the result by 2^12.
template <class L>
inline typename L::V RsqrtLanes(typename L::V x) {
  using V = typename L::V;
  const V tiny = L::template Cmp<_CMP_LT_OQ>(L::AndNot(L::Set(-0.0f), x), L::Set(0x1p-126f));
  const V xs = L::Blend(x, L::Mul(x, L::Set(0x1p24f)), tiny);
  const V post = L::Blend(L::Set(0.5f), L::Set(0x1p11f), tiny);  // 0.5 * 2^12
  const V r = L::Rsqrt(xs);
  const V t = L::Fnma(L::Mul(xs, r), r, L::Set(3.0f));
  return L::Mul(L::Mul(r, post), t);
}

// 1/x = s / (x s) with s = 2^(127 - exponent field of x), at least 2^-126:
// x s lies in [1, 2) for every normal x (in [2, 4) at the top binade, and
// scaled up into the normal range for subnormal x), where the estimate is
// valid. On it one Newton step r + r (1 - xs r), both fused; the final
// product by s is exact unless the result is subnormal or overflows.
template <class L>
inline typename L::V RcpLanes(typename L::V x) {
  using V = typename L::V;
  const auto expField = L::AndI(L::AsInt(x), L::SetI(0x7f800000));
  const V s = L::AsFloat(L::MaxI(L::SubI(L::SetI(0x7f000000), expField), L::SetI(0x00800000)));
  const V xs = L::Mul(x, s);
  const V r = L::Rcp(xs);
  const V e = L::Fnma(xs, r, L::Set(1.0f));
  return L::Mul(L::Fma(r, e, r), s);
}

// ---------------------------------------------------------------------------
// x^y for four lanes, evaluated in double precision: ln|x| (a t-series on
// m in [sqrt(1/2), sqrt(2))), the product with y, and e^(y ln|x|) are each
// good to about 2^-40 relative, so the one conversion back to float is the
// only rounding that matters (results within 0.51 ulp, subnormal results
// rounded once). The IEEE special cases are selected afterwards.
// The core: e^(y ln|x|) rounded to float, for |x| = ax and y widened to
// double in yd. Its sign and the special cases come from PowSelect. The
// template runs N independent groups of 4 lanes step by step together, so
// that their long dependency chains overlap; each group takes exactly the
// steps of one.
template <int N>
inline void PowCoreN(const __m128 (&ax)[N], __m256d yd, __m128 (&result)[N]) {
#define JK_POW_EACH _Pragma("GCC unroll 16") for (int i = 0; i < N; ++i)
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d t[N], e[N];
  JK_POW_EACH {
    const __m256d xd = _mm256_cvtps_pd(ax[i]);
    // ln|x| = e ln 2 + ln m, ln m = 2t + t^3 S(t^2), t = (m - 1) / (m + 1).
    const __m256i bits = _mm256_castpd_si256(xd);
    const __m256i ix = _mm256_add_epi64(bits, _mm256_set1_epi64x(0x3ff0000000000000 - 0x3fe6a09e667f3bcd));
    const __m256i expBits = _mm256_and_si256(ix, _mm256_set1_epi64x(static_cast<int64_t>(0xfff0000000000000ull)));
    const __m256d m = _mm256_castsi256_pd(
        _mm256_add_epi64(_mm256_sub_epi64(bits, expBits), _mm256_set1_epi64x(0x3ff0000000000000)));
    e[i] = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(ix, 52), _mm256_set1_epi64x(0x4330000000000000))),
        _mm256_set1_pd(0x1p52 + 1023.0));
    t[i] = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
  }
  __m256d u[N], sp[N];
  JK_POW_EACH {
    u[i] = _mm256_mul_pd(t[i], t[i]);
    sp[i] = _mm256_set1_pd(0x1.8c8c11e54d389p-3);  // 0.19362653714202008
  }
  JK_POW_EACH sp[i] = _mm256_fmadd_pd(sp[i], u[i], _mm256_set1_pd(0x1.c67ada017cf97p-3));  // 0.22191400830308504
  JK_POW_EACH sp[i] = _mm256_fmadd_pd(sp[i], u[i], _mm256_set1_pd(0x1.249323e4d7fc7p-2));  // 0.28571754535914489
  JK_POW_EACH sp[i] = _mm256_fmadd_pd(sp[i], u[i], _mm256_set1_pd(0x1.999998cafbf2ap-2));  // 0.39999998797337586
  JK_POW_EACH sp[i] = _mm256_fmadd_pd(sp[i], u[i], _mm256_set1_pd(0x1.5555555564e96p-1));  // 0.66666666667375090
  // e^a, a = y ln|x| clamped to [-200, 200] (beyond it the float result is
  // already 0 or inf): a = k ln 2 + r, e^r by a degree-8 fit, times 2^k.
  __m256d k[N], r[N];
  JK_POW_EACH {
    const __m256d lnm = _mm256_fmadd_pd(_mm256_mul_pd(t[i], u[i]), sp[i], _mm256_add_pd(t[i], t[i]));
    const __m256d lnx = _mm256_fmadd_pd(e[i], _mm256_set1_pd(0x1.62e42fefa39efp-1), lnm);
    __m256d a = _mm256_mul_pd(yd, lnx);
    a = _mm256_max_pd(_mm256_min_pd(a, _mm256_set1_pd(200.0)), _mm256_set1_pd(-200.0));
    k[i] = _mm256_round_pd(_mm256_mul_pd(a, _mm256_set1_pd(0x1.71547652b82fep+0)),
                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r[i] = _mm256_fnmadd_pd(k[i], _mm256_set1_pd(0x1.62e42fefa0000p-1), a);
    r[i] = _mm256_fnmadd_pd(k[i], _mm256_set1_pd(0x1.cf79abc9e3b3ap-40), r[i]);
  }
  __m256d ep[N];
  JK_POW_EACH ep[i] = _mm256_set1_pd(0x1.a15a4f98eb4a5p-16);                                // 2.4876164022625968e-5
  JK_POW_EACH ep[i] = _mm256_fmadd_pd(ep[i], r[i], _mm256_set1_pd(0x1.a1aa7f143c60ap-13));  // 1.9915866926782682e-4
  JK_POW_EACH ep[i] = _mm256_fmadd_pd(ep[i], r[i], _mm256_set1_pd(0x1.6c164df443c8cp-10));  // 1.3888821677630363e-3
  JK_POW_EACH ep[i] = _mm256_fmadd_pd(ep[i], r[i], _mm256_set1_pd(0x1.111080ae06089p-7));   // 8.3332660979496144e-3
  JK_POW_EACH ep[i] = _mm256_fmadd_pd(ep[i], r[i], _mm256_set1_pd(0x1.5555557428d91p-5));   // 4.1666666890957000e-2
  JK_POW_EACH ep[i] = _mm256_fmadd_pd(ep[i], r[i], _mm256_set1_pd(0x1.555555a26dedbp-3));   // 1.6666666891045777e-1
  JK_POW_EACH ep[i] = _mm256_fmadd_pd(ep[i], r[i], _mm256_set1_pd(0x1.fffffffff71cfp-2));   // 4.9999999999797934e-1
  JK_POW_EACH ep[i] = _mm256_fmadd_pd(ep[i], r[i], _mm256_set1_pd(0x1.ffffffffd38c1p-1));   // 9.9999999997978517e-1
  JK_POW_EACH ep[i] = _mm256_fmadd_pd(ep[i], r[i], one);
  JK_POW_EACH {
    const __m256d scale = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_castpd_si256(_mm256_add_pd(k[i], _mm256_set1_pd(0x1p52 + 1023.0))), 52));
    result[i] = _mm256_cvtpd_ps(_mm256_mul_pd(ep[i], scale));
  }
#undef JK_POW_EACH
}

inline __m128 PowCore(__m128 ax, __m256d yd) {
  const __m128 in[1] = {ax};
  __m128 out[1];
  PowCoreN<1>(in, yd, out);
  return out[0];
}

// The steps of the sign and special-case selects that depend on y alone.
struct PowExponent {
  __m128 y, ay, yInt, yOdd, yPos, yInfinite, yZero, yNaN;
  __m256d yd;
};

inline PowExponent PreparePowExponent(__m128 y) {
  PowExponent e;
  const __m128 signMask = _mm_set1_ps(-0.0f);
  e.y = y;
  e.yd = _mm256_cvtps_pd(y);
  e.ay = _mm_andnot_ps(signMask, y);
  e.yInt = _mm_cmp_ps(_mm_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), y, _CMP_EQ_OQ);
  const __m128 ySmall = _mm_cmp_ps(e.ay, _mm_set1_ps(0x1p24f), _CMP_LT_OQ);
  const __m128i lowBit = _mm_slli_epi32(_mm_cvttps_epi32(y), 31);
  e.yOdd = _mm_and_ps(_mm_and_ps(e.yInt, ySmall), _mm_castsi128_ps(_mm_srai_epi32(lowBit, 31)));
  e.yPos = _mm_cmp_ps(y, _mm_setzero_ps(), _CMP_GT_OQ);
  e.yInfinite = _mm_cmp_ps(e.ay, _mm_set1_ps(__builtin_inff()), _CMP_EQ_OQ);
  e.yZero = _mm_cmp_ps(y, _mm_setzero_ps(), _CMP_EQ_OQ);
  e.yNaN = _mm_cmp_ps(y, y, _CMP_UNORD_Q);
  return e;
}

// Sign and special cases on the core's result, the later selects taking
// precedence.
inline __m128 PowSelect(__m128 x, __m128 ax, __m128 res, const PowExponent& e) {
  const __m128 signMask = _mm_set1_ps(-0.0f);
  const __m128 xNeg = _mm_cmp_ps(x, _mm_setzero_ps(), _CMP_LT_OQ);
  res = _mm_or_ps(res, _mm_and_ps(_mm_and_ps(xNeg, e.yOdd), signMask));
  res = _mm_blendv_ps(res, _mm_set1_ps(__builtin_nanf("")), _mm_andnot_ps(e.yInt, xNeg));
  const __m128 inf = _mm_set1_ps(__builtin_inff());
  const __m128 one32 = _mm_set1_ps(1.0f);
  // y = +-inf with |x| = 1 (x = -1 here): 1.
  res = _mm_blendv_ps(res, one32, _mm_and_ps(e.yInfinite, _mm_cmp_ps(ax, one32, _CMP_EQ_OQ)));
  // x = +-0 or +-inf: s * inf when (x is infinite) == (y > 0), else s * 0,
  // with s the sign of x for odd integer y.
  const __m128 xInf = _mm_cmp_ps(ax, inf, _CMP_EQ_OQ);
  const __m128 xZeroOrInf = _mm_or_ps(xInf, _mm_cmp_ps(ax, _mm_setzero_ps(), _CMP_EQ_OQ));
  const __m128 magInf = _mm_xor_ps(_mm_xor_ps(xInf, e.yPos), _mm_castsi128_ps(_mm_set1_epi32(-1)));
  const __m128 edge = _mm_or_ps(_mm_and_ps(magInf, inf), _mm_and_ps(_mm_and_ps(x, signMask), e.yOdd));
  res = _mm_blendv_ps(res, edge, xZeroOrInf);
  // x or y NaN.
  res = _mm_blendv_ps(res, _mm_set1_ps(__builtin_nanf("")), _mm_or_ps(_mm_cmp_ps(x, x, _CMP_UNORD_Q), e.yNaN));
  const __m128 unit = _mm_or_ps(e.yZero, _mm_cmp_ps(x, one32, _CMP_EQ_OQ));
  return _mm_blendv_ps(res, one32, unit);
}

inline __m128 PowLanes(__m128 x, __m128 y) {
  const __m128 ax = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
  const PowExponent e = PreparePowExponent(y);
  return PowSelect(x, ax, PowCore(ax, e.yd), e);
}

}  // namespace detail

// e^x.
inline float ExpF32(float x) { return _mm_cvtss_f32(detail::ExpLanes<detail::Lanes4>(_mm_set1_ps(x))); }
inline __m256 ExpF32(__m256 x) { return detail::ExpLanes<detail::Lanes8>(x); }
// e^x for x <= 0 (or NaN) only, one clamp fewer: the same bits as ExpF32
// for every such x.
inline __m256 ExpF32NonPositive(__m256 x) { return detail::ExpLanes<detail::Lanes8, true>(x); }
// G vectors of ExpF32NonPositive at once (every lane <= 0 or NaN, as
// there), with the same bits as G calls.
// When every lane lies in [-86, 0] (the common case of softmax rows), the
// clamp at -104 changes nothing and every result is normal: k is in
// [-124, 0] and p in [0.7, 1.5), so p * 2^(k>>1) * 2^(k-(k>>1)) is exact at
// both steps and equals p with k added to its exponent field, which is how
// it is formed here. Any other group (a lane below -86, -inf or NaN) takes
// the full form lane by lane.
template <int G>
__attribute__((always_inline)) inline void ExpF32NonPositive(const __m256 (&x)[G], __m256 (&e)[G]) {
  using L = detail::Lanes8;
  __m256 normal = _mm256_cmp_ps(x[0], _mm256_set1_ps(detail::kExpNormalFloor), _CMP_GE_OQ);
#pragma GCC unroll 8
  for (int g = 1; g < G; ++g)
    normal = _mm256_and_ps(normal, _mm256_cmp_ps(x[g], _mm256_set1_ps(detail::kExpNormalFloor), _CMP_GE_OQ));
  if (_mm256_movemask_ps(normal) != 0xff) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) e[g] = ExpF32NonPositive(x[g]);
    return;
  }
  __m256 p[G], shifted[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) p[g] = detail::ExpMantissa<L>(x[g], &shifted[g]);
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
    e[g] = _mm256_castsi256_ps(
        _mm256_add_epi32(_mm256_castps_si256(p[g]), _mm256_slli_epi32(_mm256_castps_si256(shifted[g]), 23)));
}

// ln x.
inline float LogF32(float x) { return _mm_cvtss_f32(detail::LogLanes<detail::Lanes4>(_mm_set1_ps(x))); }
inline __m256 LogF32(__m256 x) { return detail::LogLanes<detail::Lanes8>(x); }

// x^y with the special values of IEEE 754 pow, decided in this order:
// x = 1 -> 1 (even for NaN y); y = +-0 -> 1 (even for NaN x); NaN -> NaN;
// x = +-0 or +-inf -> +-0 or +-inf (negative only for -0/-inf with odd
// integer y); y = +-inf -> 0, 1 (x = -1) or inf by |x| against 1; x < 0 with
// non-integer y -> NaN, with odd integer y -> -|x|^y. Every |y| >= 2^24 is an
// even integer.
inline float PowF32(float x, float y) {
  return _mm_cvtss_f32(detail::PowLanes(_mm_set1_ps(x), _mm_set1_ps(y)));
}
inline __m128 PowF32(__m128 x, __m128 y) { return detail::PowLanes(x, y); }

// x^y for many x and one y: PowF32's steps, with those that depend on y
// alone done once here. While y is finite and non-zero, a group of lanes
// whose x are all positive, finite and not 1 skips the sign and
// special-case selects: for such lanes none of them applies (x is not
// negative, zero, infinite, NaN or 1, y is not infinite, NaN or 0), so the
// core's rounded result is already PowF32's. Every result, in every form,
// has the bits of PowF32(x, y).
class PowF32WithExponent {
 public:
  explicit PowF32WithExponent(float y)
      : e_(detail::PreparePowExponent(_mm_set1_ps(y))), ordinaryY_(__builtin_isfinite(y) && y != 0.0f) {}

  __m128 operator()(__m128 x) const {
    const __m128 ax = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
    const __m128 res = detail::PowCore(ax, e_.yd);
    if (ordinaryY_ && _mm_movemask_ps(Ordinary(x)) == 0xf) return res;
    return detail::PowSelect(x, ax, res, e_);
  }

  __m256 operator()(__m256 x) const {
    const __m128 x0 = _mm256_castps256_ps128(x), x1 = _mm256_extractf128_ps(x, 1);
    const __m128 ax0 = _mm_andnot_ps(_mm_set1_ps(-0.0f), x0), ax1 = _mm_andnot_ps(_mm_set1_ps(-0.0f), x1);
    const __m128 ax[2] = {ax0, ax1};
    __m128 r[2];
    detail::PowCoreN<2>(ax, e_.yd, r);
    __m128 r0 = r[0], r1 = r[1];
    if (!(ordinaryY_ && _mm_movemask_ps(_mm_and_ps(Ordinary(x0), Ordinary(x1))) == 0xf)) {
      r0 = detail::PowSelect(x0, ax0, r0, e_);
      r1 = detail::PowSelect(x1, ax1, r1, e_);
    }
    return _mm256_insertf128_ps(_mm256_castps128_ps256(r0), r1, 1);
  }

  float operator()(float x) const { return _mm_cvtss_f32((*this)(_mm_set1_ps(x))); }

  // G groups of 8 lanes at once, with more chains in flight: the same bits
  // as G calls.
  template <int G>
  void Group(const __m256 (&x)[G], __m256 (&result)[G]) const {
    __m128 xs[2 * G], ax[2 * G], r[2 * G];
    __m128 ordinary = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (int g = 0; g < G; ++g) {
      xs[2 * g] = _mm256_castps256_ps128(x[g]);
      xs[2 * g + 1] = _mm256_extractf128_ps(x[g], 1);
    }
    for (int i = 0; i < 2 * G; ++i) {
      ax[i] = _mm_andnot_ps(_mm_set1_ps(-0.0f), xs[i]);
      ordinary = _mm_and_ps(ordinary, Ordinary(xs[i]));
    }
    detail::PowCoreN<2 * G>(ax, e_.yd, r);
    if (!(ordinaryY_ && _mm_movemask_ps(ordinary) == 0xf))
      for (int i = 0; i < 2 * G; ++i) r[i] = detail::PowSelect(xs[i], ax[i], r[i], e_);
    for (int g = 0; g < G; ++g) result[g] = _mm256_insertf128_ps(_mm256_castps128_ps256(r[2 * g]), r[2 * g + 1], 1);
  }

 private:
  // 0 < x < inf and x != 1, per lane.
  static __m128 Ordinary(__m128 x) {
    const __m128 positive = _mm_cmp_ps(x, _mm_setzero_ps(), _CMP_GT_OQ);
    const __m128 finite = _mm_cmp_ps(x, _mm_set1_ps(__builtin_inff()), _CMP_LT_OQ);
    const __m128 notOne = _mm_cmp_ps(x, _mm_set1_ps(1.0f), _CMP_NEQ_OQ);
    return _mm_and_ps(_mm_and_ps(positive, finite), notOne);
  }

  detail::PowExponent e_;
  bool ordinaryY_;
};

// tanh x.
inline float TanhF32(float x) { return _mm_cvtss_f32(detail::TanhLanes<detail::Lanes4>(_mm_set1_ps(x))); }
inline __m128 TanhF32(__m128 x) { return detail::TanhLanes<detail::Lanes4>(x); }
inline __m256 TanhF32(__m256 x) { return detail::TanhLanes<detail::Lanes8>(x); }

// sqrt x, approximate.
inline float SqrtF32(float x) { return _mm_cvtss_f32(detail::SqrtLanes<detail::Lanes4>(_mm_set1_ps(x))); }
inline __m256 SqrtF32(__m256 x) { return detail::SqrtLanes<detail::Lanes8>(x); }

// 1 / sqrt x, approximate.
inline float RsqrtF32(float x) { return _mm_cvtss_f32(detail::RsqrtLanes<detail::Lanes4>(_mm_set1_ps(x))); }

// 1 / x, approximate. Lane forms only: scalar code divides exactly.
inline __m128 RcpF32(__m128 x) { return detail::RcpLanes<detail::Lanes4>(x); }
inline __m256 RcpF32(__m256 x) { return detail::RcpLanes<detail::Lanes8>(x); }

// Rounding toward -inf and +inf.
inline float FloorF32(float x) { return _mm_cvtss_f32(detail::Lanes4::Floor(_mm_set_ss(x))); }
inline __m128 FloorF32(__m128 x) { return detail::Lanes4::Floor(x); }
inline __m256 FloorF32(__m256 x) { return detail::Lanes8::Floor(x); }
inline float CeilF32(float x) { return _mm_cvtss_f32(detail::Lanes4::Ceil(_mm_set_ss(x))); }
inline __m128 CeilF32(__m128 x) { return detail::Lanes4::Ceil(x); }
inline __m256 CeilF32(__m256 x) { return detail::Lanes8::Ceil(x); }

}  // namespace jk::math
