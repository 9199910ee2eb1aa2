// Job record of the recurrent family: one LSTM time step for a batch.
#pragma once

#include "jobkernels/records/common.h"

// The members of the recurrent family, written once: the module exports one
// entry per row, and the tests, the benchmarks and the host's operators walk
// the same rows. X(job, record, ONNX operator the host builds on the job).
#define JK_RECURRENT_JOBS(X) X(LSTMJob, JkLSTMRecord, "LSTM")

#ifdef __cplusplus
extern "C" {
#endif

// The activation functions a gate role can select, by the value stored in
// the activation fields of the record (codes 0 to 10; any other code leaves
// the gate at its clamped pre-activation). X(code, name).
#define JK_ACTIVATION_CODES(X)                                                                         \
  X(0, Relu) X(1, Tanh) X(2, Sigmoid) X(3, Affine) X(4, LeakyRelu) X(5, ThresholdedRelu) X(6, ScaledTanh) \
  X(7, HardSigmoid) X(8, Elu) X(9, Softsign) X(10, Softplus)

enum JkActivationCode {
#define JK_ACTIVATION_ENUM(code, name) JkActivation##name = (code),
  JK_ACTIVATION_CODES(JK_ACTIVATION_ENUM)
#undef JK_ACTIVATION_ENUM
};

// LSTMJob: advances an LSTM layer by one time step of one direction. Work
// index: batch item b in [0, batch). n is hiddenSize. Gates are laid out
// i (input), o (output), f (forget), c (cell candidate): gate g occupies
// elements g * n .. g * n + n - 1 of every 4n row and of each half of bias.
//
// Per item whose sequence still runs (timeStep < sequenceLengths[b]), per
// unit, each sum rounded in the order written and then clamped to
// [-clip, clip] (a NaN clip clamps nothing):
//   i  = F(fma(C, P_i, ((XW_i + HR_i) + Wb_i) + Rb_i))
//   f  = 1 - i                                        when inputForget
//      = F(fma(C, P_f, ((XW_f + HR_f) + Wb_f) + Rb_f)) otherwise
//   c~ = G(((XW_c + HR_c) + Wb_c) + Rb_c)
//   C' = fma(i, c~, C * f)                  (cellState, in place, not clipped)
//   o  = F(fma(C', P_o, ((XW_o + HR_o) + Wb_o) + Rb_o))
//   H  = Hf(C') * o                          (hiddenState and output row)
// Past its sequence an item's output row is cleared and its cellState and
// hiddenState rows keep their contents. The record is not written.
typedef struct JkLSTMRecord {
  const float* peepholes;            // 3n: P_i, P_o, P_f, shared by every item (zeros for none)
  const float* bias;                 // 8n: Wb_i, Wb_o, Wb_f, Wb_c, Rb_i, Rb_o, Rb_f, Rb_c (zeros for none)
  const float* recurrentProjection;  // H_(t-1) * R^T: 4n per item, row b at b * recurrentProjectionStride
  const float* inputProjection;      // X_t * W^T: 4n per item, row b at b * 4n
  float* output;                     // Y_t: n per item, row b at b * outputStride
  float* cellState;                  // C: n per item, row b at b * n; C_(t-1) in, C_t out
  float* hiddenState;                // H: n per item, row b at b * n; receives H_t
  const int32_t* sequenceLengths;    // one length per item (the full length for none)
  int32_t timeStep;                  // t, the step's index within the sequence
  int32_t recurrentProjectionStride; // elements between recurrentProjection rows
  int32_t outputStride;              // elements between output rows
  int32_t hiddenSize;                // n >= 0; 0 makes the job a no-op
  uint8_t inputForget;               // nonzero: f = 1 - i
  uint8_t padding0[3];
  float clip;                        // gate pre-activation bound; +inf or NaN: none
  int32_t activationF;               // activation code of gates i, o, f
  float activationFAlpha;
  float activationFBeta;
  int32_t activationG;               // activation code of the cell candidate
  float activationGAlpha;
  float activationGBeta;
  int32_t activationH;               // activation code applied to the new cell state
  float activationHAlpha;
  float activationHBeta;
  uint8_t padding1[4];               // the job reads bytes 0 to 123
} JkLSTMRecord;

#ifdef __cplusplus
}  // extern "C"
#endif

JK_ASSERT_OFFSET(JkLSTMRecord, peepholes, 0);
JK_ASSERT_OFFSET(JkLSTMRecord, bias, 8);
JK_ASSERT_OFFSET(JkLSTMRecord, recurrentProjection, 16);
JK_ASSERT_OFFSET(JkLSTMRecord, inputProjection, 24);
JK_ASSERT_OFFSET(JkLSTMRecord, output, 32);
JK_ASSERT_OFFSET(JkLSTMRecord, cellState, 40);
JK_ASSERT_OFFSET(JkLSTMRecord, hiddenState, 48);
JK_ASSERT_OFFSET(JkLSTMRecord, sequenceLengths, 56);
JK_ASSERT_OFFSET(JkLSTMRecord, timeStep, 64);
JK_ASSERT_OFFSET(JkLSTMRecord, recurrentProjectionStride, 68);
JK_ASSERT_OFFSET(JkLSTMRecord, outputStride, 72);
JK_ASSERT_OFFSET(JkLSTMRecord, hiddenSize, 76);
JK_ASSERT_OFFSET(JkLSTMRecord, inputForget, 80);
JK_ASSERT_OFFSET(JkLSTMRecord, padding0, 81);
JK_ASSERT_OFFSET(JkLSTMRecord, clip, 84);
JK_ASSERT_OFFSET(JkLSTMRecord, activationF, 88);
JK_ASSERT_OFFSET(JkLSTMRecord, activationFAlpha, 92);
JK_ASSERT_OFFSET(JkLSTMRecord, activationFBeta, 96);
JK_ASSERT_OFFSET(JkLSTMRecord, activationG, 100);
JK_ASSERT_OFFSET(JkLSTMRecord, activationGAlpha, 104);
JK_ASSERT_OFFSET(JkLSTMRecord, activationGBeta, 108);
JK_ASSERT_OFFSET(JkLSTMRecord, activationH, 112);
JK_ASSERT_OFFSET(JkLSTMRecord, activationHAlpha, 116);
JK_ASSERT_OFFSET(JkLSTMRecord, activationHBeta, 120);
JK_ASSERT_OFFSET(JkLSTMRecord, padding1, 124);
static_assert(sizeof(JkLSTMRecord) == 128, "JkLSTMRecord size");
