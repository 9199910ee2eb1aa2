// PadJob: every element of an output tensor of up to eight dimensions is
// taken from the input at a mapped position, or is a constant word.
//
// One work index is one flat output index. Dimension arrays list the
// innermost dimension first. With x = output coordinate - padsBegin[d],
// S = inputShape[d] and L = S - 1, a coordinate outside 0..L becomes
//   Constant   none: the element is constantValue
//   Reflect    x < 0: min(-x, L);     x > L: max(0, 2L - x)
//   Edge       x < 0: 0;              x > L: L
//   Symmetric  x < 0: min(-x - 1, L); x > L: max(0, 2L - x + 1)
//   Wrap       ((x rem S) + S) rem S
// Reflect and Symmetric clamp rather than fold again when a pad exceeds the
// input; Wrap is fully periodic. Any other mode, or a rank outside 1..8,
// leaves the range unwritten.
//
// A range is walked as runs that end at the end of an output row. The outer
// coordinates of a run are resolved once (an odometer carried from run to
// run); in Constant mode a run whose outer coordinate lies in the padding is
// filled whole. Along the row, the in-range stretch is one guarded block
// copy, Constant borders are filled with 8-lane stores and the border
// elements of the other modes are copied one at a time.
//
// Null checks: every block copy is the guarded CopyBlock (a null output
// position raises "System.ArgumentNullException" with "destination", then a
// null input position with "source"); the constant fills and the single
// border elements are checked the same way, so that no write or read of the
// job goes through a null address without the error.
#include <immintrin.h>

#include "kernels/gemm/gemm_core.h"
#include "jobkernels/records/selection.h"
#include "runtime/entry.h"
#include "kernels/selection/selection.h"

namespace jk::selection {
namespace {

[[noreturn]] void RaiseNull(const char* parameter) { rt::RaiseError("System.ArgumentNullException", parameter); }

// Writes n >= 1 copies of `word` from out on: 32 words per step (four 8-lane
// stores), then 8, then single words.
inline void FillWords(uint32_t* out, uint32_t word, int64_t n) {
  if (!out) RaiseNull("destination");
  const __m256i v = _mm256_set1_epi32(static_cast<int32_t>(word));
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 24), v);
  }
  for (; i + 8 <= n; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  for (; i < n; ++i) out[i] = word;
}

inline void CopyWord(uint32_t* out, const uint32_t* in) {
  if (!out) RaiseNull("destination");
  if (!in) RaiseNull("source");
  *out = *in;
}

// The source coordinate of x, which lies outside 0..size-1, in each
// non-constant mode.
template <uint32_t kMode>
inline int64_t MapOutside(int64_t x, int64_t size) {
  const int64_t last = size - 1;
  if constexpr (kMode == JK_PAD_REFLECT) {
    if (x < 0) return -x < last ? -x : last;
    return 2 * last - x > 0 ? 2 * last - x : 0;
  } else if constexpr (kMode == JK_PAD_EDGE) {
    return x < 0 ? 0 : last;
  } else if constexpr (kMode == JK_PAD_SYMMETRIC) {
    if (x < 0) return -x - 1 < last ? -x - 1 : last;
    return 2 * last - x + 1 > 0 ? 2 * last - x + 1 : 0;
  } else {
    static_assert(kMode == JK_PAD_WRAP);
    return ((x % size) + size) % size;
  }
}

// The output indices [begin, begin + count) in mode kMode.
template <uint32_t kMode>
void PadRange(const JkPadRecord& r, int32_t begin, int32_t count) {
  const int32_t rank = r.rank;
  const int32_t width = r.outputShape[0];
  const int64_t inputWidth = r.inputShape[0];
  const int64_t padWidth = r.padsBegin[0];
  const auto* input = static_cast<const uint32_t*>(r.input);
  uint32_t* out = static_cast<uint32_t*>(r.output) + begin;

  // Output coordinates of dimensions 1..rank-1 of the first index.
  int32_t coord[8] = {};
  int32_t column = begin % width;
  {
    int32_t rest = begin / width;
    for (int32_t d = 1; d < rank; ++d) {
      coord[d] = rest % r.outputShape[d];
      rest /= r.outputShape[d];
    }
  }

  int64_t left = count;
  while (left > 0) {
    const int64_t run = left < width - column ? left : width - column;
    // The input row of this output row, or none in Constant mode.
    bool padding = false;
    int64_t rowOffset = 0;
    for (int32_t d = 1; d < rank; ++d) {
      int64_t x = static_cast<int64_t>(coord[d]) - r.padsBegin[d];
      if (x < 0 || x >= r.inputShape[d]) {
        if constexpr (kMode == JK_PAD_CONSTANT) {
          padding = true;
          break;
        } else {
          x = MapOutside<kMode>(x, r.inputShape[d]);
        }
      }
      rowOffset += x * r.inputStrides[d];
    }

    if (padding) {
      FillWords(out, r.constantValue, run);
      out += run;
    } else {
      const uint32_t* row = input + rowOffset;
      int64_t x = column - padWidth;
      int64_t n = run;
      while (n > 0) {
        int64_t m;
        if (x >= 0 && x < inputWidth) {
          m = inputWidth - x < n ? inputWidth - x : n;
          gemm::CopyBlockGuarded(out, row + x, static_cast<uint64_t>(m) * 4);
        } else if constexpr (kMode == JK_PAD_CONSTANT) {
          m = x < 0 && -x < n ? -x : n;
          FillWords(out, r.constantValue, m);
        } else {
          m = 1;
          CopyWord(out, row + MapOutside<kMode>(x, inputWidth));
        }
        out += m;
        x += m;
        n -= m;
      }
    }

    left -= run;
    column = 0;
    for (int32_t d = 1; d < rank; ++d) {
      if (++coord[d] < r.outputShape[d]) break;
      coord[d] = 0;
    }
  }
}

}  // namespace

void PadJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  if (begin >= end) return;
  const JkPadRecord& r = *static_cast<const JkPadRecord*>(jobRecord);
  // The record holds eight dimensions: another rank is treated like an
  // unknown mode (nothing written), never read or written past the arrays.
  if (r.rank < 1 || r.rank > 8) return;
  const int32_t count = end - begin;
  switch (r.mode) {
    case JK_PAD_CONSTANT: return PadRange<JK_PAD_CONSTANT>(r, begin, count);
    case JK_PAD_REFLECT: return PadRange<JK_PAD_REFLECT>(r, begin, count);
    case JK_PAD_EDGE: return PadRange<JK_PAD_EDGE>(r, begin, count);
    case JK_PAD_SYMMETRIC: return PadRange<JK_PAD_SYMMETRIC>(r, begin, count);
    case JK_PAD_WRAP: return PadRange<JK_PAD_WRAP>(r, begin, count);
    default: return;  // an unknown mode writes nothing and raises nothing
  }
}

}  // namespace jk::selection

JK_EXPORT_PARALLEL_JOB(PadJob, ::jk::selection::PadJobBatch)
