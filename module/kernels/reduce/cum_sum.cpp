// CumSumF32Job and CumSumI32Job: running sums along the axis, one column per
// work index. The walk visits p_j = j (or L - 1 - j in reverse); inclusive
// writes acc after adding input[p_j] to output[p_j]; exclusive writes 0 to
// output[p_0] and the sum of the first j + 1 inputs of the walk to
// output[p_{j+1}], never reading input[p_{L-1}]. Every column adds strictly
// in walk order in every path (F32 equals the sequential formula exactly; I32
// wraps), so 8-column vectors and single columns give the same bits.
#include "jobkernels/records/reduce.h"
#include "kernels/reduce/axis_view.h"
#include "kernels/reduce/reduce.h"
#include "runtime/entry.h"

namespace jk::reduce {
namespace {

inline float Add(float a, float b) { return a + b; }
inline int32_t Add(int32_t a, int32_t b) { return WrapAdd(a, b); }
inline __m256 Add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }

// 32 adjacent columns as four 8-lane vectors.
template <typename T>
struct Wide {
  typename Lanes<T>::V v[4];
};
template <typename T>
inline Wide<T> Add(const Wide<T>& a, const Wide<T>& b) {
  return Wide<T>{{Add(a.v[0], b.v[0]), Add(a.v[1], b.v[1]), Add(a.v[2], b.v[2]), Add(a.v[3], b.v[3])}};
}

// One pass over adjacent columns: 32 (four vectors), 8 (a vector) or 1.
// first: offset of p_0; step: offset from p_j to p_{j+1} (+-innerLength).
template <typename T, typename Load, typename Store, typename Zero>
inline void Walk(const T* in, T* out, int32_t length, ptrdiff_t step, bool exclusive, Load load, Store store,
                 Zero zero) {
  auto acc = zero();
  ptrdiff_t at = 0;
  if (exclusive) {
    store(out, acc);
    for (int32_t j = 0; j + 1 < length; ++j) {
      acc = Add(acc, load(in + at));
      at += step;
      store(out + at, acc);
    }
  } else {
    for (int32_t j = 0; j < length; ++j, at += step) {
      acc = Add(acc, load(in + at));
      store(out + at, acc);
    }
  }
}

template <typename T>
void CumSumBatch(void* jobRecord, int32_t begin, int32_t end) {
  using L = Lanes<T>;
  const JkCumSumRecord* record = static_cast<const JkCumSumRecord*>(jobRecord);
  const int32_t length = record->axisLength;
  const int32_t innerLength = record->innerLength;
  if (end <= begin || EmptyView(length, innerLength)) return;
  const T* input = static_cast<const T*>(record->input);
  T* output = static_cast<T*>(record->output);
  const bool reverse = record->reverse != 0;
  const bool exclusive = record->exclusive != 0;
  const ptrdiff_t step = reverse ? -static_cast<ptrdiff_t>(innerLength) : innerLength;
  const ptrdiff_t first = reverse ? static_cast<ptrdiff_t>(length - 1) * innerLength : 0;

  auto scalarLoad = [](const T* p) { return *p; };
  auto scalarStore = [](T* p, T v) { *p = v; };
  auto scalarZero = [] { return T(0); };
  auto vectorLoad = [](const T* p) { return L::Load(p); };
  auto vectorStore = [](T* p, typename L::V v) { L::Store(p, v); };
  auto vectorZero = [] { return L::Splat(T(0)); };
  // Four groups of 8 columns walked together, so that each step moves 128
  // contiguous bytes; each lane still adds its own column in walk order.
  auto wideLoad = [](const T* p) { return Wide<T>{{L::Load(p), L::Load(p + 8), L::Load(p + 16), L::Load(p + 24)}}; };
  auto wideStore = [](T* p, const Wide<T>& v) {
    for (int g = 0; g < 4; ++g) L::Store(p + 8 * g, v.v[g]);
  };
  auto wideZero = [] { return Wide<T>{{L::Splat(T(0)), L::Splat(T(0)), L::Splat(T(0)), L::Splat(T(0))}}; };

  ForEachRun(length, innerLength, begin, end, [&](ptrdiff_t columnOffset, int32_t, int32_t m) {
    const T* in = input + columnOffset + first;
    T* out = output + columnOffset + first;
    int32_t j = 0;
    for (; j + 32 <= m; j += 32) Walk(in + j, out + j, length, step, exclusive, wideLoad, wideStore, wideZero);
    for (; j + 8 <= m; j += 8) Walk(in + j, out + j, length, step, exclusive, vectorLoad, vectorStore, vectorZero);
    for (; j < m; ++j) Walk(in + j, out + j, length, step, exclusive, scalarLoad, scalarStore, scalarZero);
  });
}

}  // namespace

void CumSumF32JobBatch(void* jobRecord, int32_t begin, int32_t end) { CumSumBatch<float>(jobRecord, begin, end); }
void CumSumI32JobBatch(void* jobRecord, int32_t begin, int32_t end) { CumSumBatch<int32_t>(jobRecord, begin, end); }

}  // namespace jk::reduce

JK_EXPORT_PARALLEL_JOB(CumSumF32Job, ::jk::reduce::CumSumF32JobBatch)
JK_EXPORT_PARALLEL_JOB(CumSumI32Job, ::jk::reduce::CumSumI32JobBatch)
