// The elementwise activation set of the recurrent layer: eleven functions,
// each applied in place to a span of floats, selected by an ActivationCode.
//
// Every function maps each element x to y independently (the span is read
// and overwritten in place; a count of 0 or less does nothing). Vector blocks
// of 8 lanes run first and a scalar loop takes the remainder; Sigmoid and
// Softsign form their reciprocal with RcpF32 in the 8-lane blocks and divide
// exactly in the remainder, so equal inputs at different positions of a span
// may differ in the last bits there. Every other function gives the same
// bits at every position.
//
// clamp(v, lo, hi) is max(min(v, hi), lo) where min and max return their
// second operand for NaN, so a NaN argument becomes hi.
//
//  0 Relu            (|x| + x) * 0.5        NaN -> NaN, -0 -> +0, -inf -> NaN
//  1 Tanh            TanhF32(clamp(x, -16, 16))               NaN -> 1
//  2 Sigmoid         1 / (1 + ExpF32(clamp(-x, -60, 60)))     NaN -> 8.7565e-27
//  3 Affine          fma(x, alpha, beta)
//  4 LeakyRelu       fma(|x|, 0.5 - 0.5 alpha, x * (0.5 + 0.5 alpha))
//  5 ThresholdedRelu x < alpha ? +0 : x
//  6 ScaledTanh      alpha * TanhF32(clamp(beta * x, -16, 16)) NaN -> alpha
//  7 HardSigmoid     max(0, min(1, fma(x, alpha, beta)))      NaN -> NaN
//  8 Elu             x < 0 ? fma(alpha, ExpF32(max(x, -60)), -alpha) : x
//  9 Softsign        x / (1 + |x|)          +-inf -> +-1, NaN -> NaN
// 10 Softplus        LogF32(1 + ExpF32(clamp(x, -60, 60)))    NaN -> Softplus(60)
#pragma once

#include <immintrin.h>
#include <stdint.h>

#include "math/math.h"

namespace jk::math {

// The activation selector as stored in job records (a signed 32-bit field).
enum ActivationCode : int32_t {
  kActivationRelu = 0,
  kActivationTanh = 1,
  kActivationSigmoid = 2,
  kActivationAffine = 3,
  kActivationLeakyRelu = 4,
  kActivationThresholdedRelu = 5,
  kActivationScaledTanh = 6,
  kActivationHardSigmoid = 7,
  kActivationElu = 8,
  kActivationSoftsign = 9,
  kActivationSoftplus = 10,
};

// Applies the function selected by code to data[0, count) in place, passing
// alpha and beta to the functions that take them. A code outside 0..10 leaves
// the span untouched.
void ApplyActivation(float* data, int32_t count, int32_t code, float alpha, float beta);

// Tanh and the 8-lane blocks of Sigmoid written over a set of lane
// operations L (those of math.h, or any set with the same operations on
// more lanes), for kernels that apply them to values in registers: the span
// functions compute their blocks with these, so a kernel that calls them
// gets the bits ApplyActivation gives the same elements (for Sigmoid, those
// of a span's blocks of 8).
template <class L>
inline typename L::V TanhActivation(typename L::V x) {
  return detail::TanhLanes<L>(L::Max(L::Min(x, L::Set(16.0f)), L::Set(-16.0f)));
}
template <class L>
inline typename L::V SigmoidActivation(typename L::V x) {
  const typename L::V t = L::Max(L::Min(L::Xor(x, L::Set(-0.0f)), L::Set(60.0f)), L::Set(-60.0f));
  return detail::RcpLanes<L>(L::Add(L::Set(1.0f), detail::ExpLanes<L>(t)));
}

void Relu(float* data, int32_t count);
void Tanh(float* data, int32_t count);
void Sigmoid(float* data, int32_t count);
void Affine(float* data, int32_t count, float alpha, float beta);
void LeakyRelu(float* data, int32_t count, float alpha);
void ThresholdedRelu(float* data, int32_t count, float alpha);
void ScaledTanh(float* data, int32_t count, float alpha, float beta);
void HardSigmoid(float* data, int32_t count, float alpha, float beta);
void Elu(float* data, int32_t count, float alpha);
void Softsign(float* data, int32_t count);
void Softplus(float* data, int32_t count);

}  // namespace jk::math
