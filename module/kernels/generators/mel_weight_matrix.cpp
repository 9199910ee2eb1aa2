// MelWeightMatrixJob: the triangular filters of mel bands over the bins of a
// one-sided spectrum. Output [dftLength / 2 + 1][melBinCount]; work index i is
// mel band i, which writes column i inside its triangle only (the engine
// hands in a zero-filled matrix).
//
// Per batch: ratio = float(dftLength + 1) / float(sampleRate), one division;
// half = dftLength / 2. Per band i, for its edges k = 0, 1, 2 at once in the
// lanes of one 4-lane PowF32:
//   mel_k = fma(float(i + k), melStep, lowerEdgeMel)
//   hz_k  = fma(PowF32(10, mel_k * kMelToLog10), 700, -700)
//   b_k   = int(FloorF32(ratio * hz_k))       left, centre, right = b_0, b_1, b_2
// Rising edge: centre = left puts 1.0 at row left; centre > left writes
// (j - left) * (1 / (centre - left)) for j = left .. centre, so the peak is
// w * (1 / w), which is 0.99999994 for some widths w (41, 47, ...).
// Falling edge, when right - centre >= 2: (right - j) * (1 / (right - centre))
// for j = centre + 1 .. right - 1 (neither row centre nor row right).
// Every product and reciprocal is one rounded float operation. Rows outside
// [0, half] are skipped, never clamped: the loops run over the part of each
// ramp that lies inside the spectrum, which writes exactly what visiting
// every j and skipping the outside ones would. Edge differences are taken in
// 64 bits, so edges far outside the spectrum (an edge frequency beyond what
// 32 bits of bin number hold converts to -2^31) cannot wrap.
#include "kernels/generators/mel_weight_matrix.h"

#include <immintrin.h>

#include "jobkernels/records/mel.h"
#include "math/math.h"
#include "runtime/entry.h"

namespace jk::generators {

namespace {

// The spectrum bin of band edges i, i + 1 and i + 2, in lanes 0 to 2. Lane 3
// repeats edge i + 2.
inline void BandEdges(int32_t band, float melStep, float lowerEdgeMel, float ratio, int32_t edges[4]) {
  // i + k in 32-bit integers, then converted: each value rounded once.
  const __m128i index = _mm_add_epi32(_mm_set1_epi32(band), _mm_setr_epi32(0, 1, 2, 2));
  const __m128 mel = _mm_fmadd_ps(_mm_cvtepi32_ps(index), _mm_set1_ps(melStep), _mm_set1_ps(lowerEdgeMel));
  const __m128 power = math::PowF32(_mm_set1_ps(10.0f), _mm_mul_ps(mel, _mm_set1_ps(kMelToLog10)));
  const __m128 hz = _mm_fmadd_ps(power, _mm_set1_ps(700.0f), _mm_set1_ps(-700.0f));
  const __m128 bin = math::FloorF32(_mm_mul_ps(_mm_set1_ps(ratio), hz));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(edges), _mm_cvttps_epi32(bin));
}

inline int64_t Max(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t Min(int64_t a, int64_t b) { return a < b ? a : b; }

}  // namespace

void MelWeightMatrixJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const auto& r = *static_cast<const JkMelWeightMatrixRecord*>(jobRecord);
  float* const output = r.output;
  const int64_t columns = r.melBinCount;
  // dftLength + 1 wraps like every 32-bit sum of the module.
  const int32_t lengthPlusOne = static_cast<int32_t>(static_cast<uint32_t>(r.dftLength) + 1u);
  const float ratio = static_cast<float>(lengthPlusOne) / static_cast<float>(r.sampleRate);
  const int64_t half = r.dftLength / 2;

  for (int32_t i = begin; i < end; ++i) {
    int32_t edges[4];
    BandEdges(i, r.melStep, r.lowerEdgeMel, ratio, edges);
    const int64_t left = edges[0], centre = edges[1], right = edges[2];
    float* const column = output + i;

    if (centre == left) {
      if (left >= 0 && left <= half) column[left * columns] = 1.0f;
    } else if (centre > left) {
      const float step = 1.0f / static_cast<float>(centre - left);
      for (int64_t j = Max(left, 0), last = Min(centre, half); j <= last; ++j)
        column[j * columns] = static_cast<float>(j - left) * step;
    }

    if (right - centre >= 2) {
      const float step = 1.0f / static_cast<float>(right - centre);
      for (int64_t j = Max(centre + 1, 0), last = Min(right - 1, half); j <= last; ++j)
        column[j * columns] = static_cast<float>(right - j) * step;
    }
  }
}

}  // namespace jk::generators

JK_EXPORT_PARALLEL_JOB(MelWeightMatrixJob, ::jk::generators::MelWeightMatrixJobBatch)
