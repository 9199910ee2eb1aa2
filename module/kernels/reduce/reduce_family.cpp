// The reduction family: sixteen jobs that reduce one axis of an
// [outer, reduceLength, innerLength] view, one output per work index, plus
// ReduceLogSumF32Job, which is the F32 sum followed by a logarithm.
//
// One routine serves every member; a member says only its element type,
// initial value (also the identity of its partial accumulations), step,
// combining operation and final step.
//
// Contiguous path (innerLength = 1), one output after another:
//   - ReduceMaxF32Job and ReduceMinF32Job: the result of the strictly
//     sequential rule (acc <- x unless acc > x, resp. acc < x).
//   - every other member: four 8-lane partial accumulators over the first
//     floor(n / 32) * 32 elements (lane l of accumulator a takes element
//     32i + 8a + l), combined into one scalar as (a0 + a1) + (a2 + a3) lane
//     by lane, then lanes ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7));
//     then one 4-lane accumulator seeded with (running total, identity,
//     identity, identity) over the groups of 4 before floor(n / 4) * 4,
//     combined as (h0 + h1) + (h2 + h3); then the last n % 4 one at a time.
//     ("+" is the member's combining operation.) Results are fixed to the bit.
//     (Computed by a vector pass that finds the extreme value, with the rows
//     holding a NaN or a zero extreme settled exactly afterwards.)
// Strided path: the batch in runs inside one outer block; within a run, 8
// adjacent outputs per vector (each lane accumulates its own column in
// increasing k; up to 8 vectors share one pass over k), then the last fewer
// than 8 one at a time.
//
// Both paths give each output exactly the sequential result for the max,
// min and integer members; F32 sums and products of the contiguous path are
// reassociated and may differ in the last bits.
#include "kernels/reduce/reduce.h"

#include "jobkernels/records/reduce.h"
#include "kernels/reduce/axis_view.h"
#include "math/math.h"
#include "runtime/entry.h"

namespace jk::reduce {
namespace {

enum class Final { None, Sqrt, Mean, Log };

// ---- members ----------------------------------------------------------------
// Step(acc, x) in scalar, 8-lane and 4-lane form; Combine(a, b) merges two
// partial accumulations of the contiguous path.

// Max and Min: IsMax picks the comparison, the identity and the instruction.
template <bool IsMax>
struct ExtremeF32 {
  using T = float;
  static constexpr bool kSequential = true;
  static constexpr Final kFinal = Final::None;
  static T Identity() { return IsMax ? kMostNegativeF32 : kMostPositiveF32; }
  // acc keeps its value only when strictly greater (Min: strictly less); a
  // NaN on either side takes x. MAXPS computes exactly "first > second ?
  // first : second", MINPS "first < second ? first : second".
  static T Step(T acc, T x) { return IsMax ? (acc > x ? acc : x) : (acc < x ? acc : x); }
  static __m256 Step(__m256 acc, __m256 x) { return IsMax ? _mm256_max_ps(acc, x) : _mm256_min_ps(acc, x); }
};
using MaxF32 = ExtremeF32<true>;
using MinF32 = ExtremeF32<false>;

template <bool IsMax>
struct ExtremeI32 {
  using T = int32_t;
  static constexpr bool kSequential = false;
  static constexpr Final kFinal = Final::None;
  static T Identity() { return IsMax ? INT32_MIN : INT32_MAX; }
  static T Step(T acc, T x) { return IsMax ? (acc > x ? acc : x) : (acc < x ? acc : x); }
  static __m256i Step(__m256i acc, __m256i x) { return IsMax ? _mm256_max_epi32(acc, x) : _mm256_min_epi32(acc, x); }
  static __m128i Step(__m128i acc, __m128i x) { return IsMax ? _mm_max_epi32(acc, x) : _mm_min_epi32(acc, x); }
  static T Combine(T a, T b) { return Step(a, b); }
  static __m256i Combine(__m256i a, __m256i b) { return Step(a, b); }
};
using MaxI32 = ExtremeI32<true>;
using MinI32 = ExtremeI32<false>;

// Sum-like F32 members: combined by addition.
template <Final F>
struct SumF32T {
  using T = float;
  static constexpr bool kSequential = false;
  static constexpr Final kFinal = F;
  static T Identity() { return 0.0f; }
  static T Step(T acc, T x) { return acc + x; }
  static __m256 Step(__m256 acc, __m256 x) { return _mm256_add_ps(acc, x); }
  static __m128 Step(__m128 acc, __m128 x) { return _mm_add_ps(acc, x); }
  static T Combine(T a, T b) { return a + b; }
  static __m256 Combine(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
};

// acc <- fma(x, x, acc), one rounding.
template <Final F>
struct SumSquareF32T : SumF32T<F> {
  static float Step(float acc, float x) { return __builtin_fmaf(x, x, acc); }
  static __m256 Step(__m256 acc, __m256 x) { return _mm256_fmadd_ps(x, x, acc); }
  static __m128 Step(__m128 acc, __m128 x) { return _mm_fmadd_ps(x, x, acc); }
};

// acc <- acc + |x|, the sign bit cleared.
struct L1F32 : SumF32T<Final::None> {
  static float Step(float acc, float x) { return acc + __builtin_fabsf(x); }
  static __m256 Step(__m256 acc, __m256 x) {
    return _mm256_add_ps(acc, _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x));
  }
  static __m128 Step(__m128 acc, __m128 x) { return _mm_add_ps(acc, _mm_andnot_ps(_mm_set1_ps(-0.0f), x)); }
};

struct ProdF32 {
  using T = float;
  static constexpr bool kSequential = false;
  static constexpr Final kFinal = Final::None;
  static T Identity() { return 1.0f; }
  static T Step(T acc, T x) { return acc * x; }
  static __m256 Step(__m256 acc, __m256 x) { return _mm256_mul_ps(acc, x); }
  static __m128 Step(__m128 acc, __m128 x) { return _mm_mul_ps(acc, x); }
  static T Combine(T a, T b) { return a * b; }
  static __m256 Combine(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
};

// Integer sums wrap on overflow.
struct SumI32 {
  using T = int32_t;
  static constexpr bool kSequential = false;
  static constexpr Final kFinal = Final::None;
  static T Identity() { return 0; }
  static T Step(T acc, T x) { return WrapAdd(acc, x); }
  static __m256i Step(__m256i acc, __m256i x) { return _mm256_add_epi32(acc, x); }
  static __m128i Step(__m128i acc, __m128i x) { return _mm_add_epi32(acc, x); }
  static T Combine(T a, T b) { return WrapAdd(a, b); }
  static __m256i Combine(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
};

struct L1I32 : SumI32 {
  static int32_t Step(int32_t acc, int32_t x) { return WrapAdd(acc, WrapAbs(x)); }
  static __m256i Step(__m256i acc, __m256i x) { return _mm256_add_epi32(acc, _mm256_abs_epi32(x)); }
  static __m128i Step(__m128i acc, __m128i x) { return _mm_add_epi32(acc, _mm_abs_epi32(x)); }
};

struct SumSquareI32 : SumI32 {
  static int32_t Step(int32_t acc, int32_t x) { return WrapAdd(acc, WrapMul(x, x)); }
  static __m256i Step(__m256i acc, __m256i x) { return _mm256_add_epi32(acc, _mm256_mullo_epi32(x, x)); }
  static __m128i Step(__m128i acc, __m128i x) { return _mm_add_epi32(acc, _mm_mullo_epi32(x, x)); }
};

struct ProdI32 {
  using T = int32_t;
  static constexpr bool kSequential = false;
  static constexpr Final kFinal = Final::None;
  static T Identity() { return 1; }
  static T Step(T acc, T x) { return WrapMul(acc, x); }
  static __m256i Step(__m256i acc, __m256i x) { return _mm256_mullo_epi32(acc, x); }
  static __m128i Step(__m128i acc, __m128i x) { return _mm_mullo_epi32(acc, x); }
  static T Combine(T a, T b) { return WrapMul(a, b); }
  static __m256i Combine(__m256i a, __m256i b) { return _mm256_mullo_epi32(a, b); }
};

// ---- final step ---------------------------------------------------------------
// The scalar and lane forms of SqrtF32 and LogF32 give identical bits, so a
// vector lane and a scalar tail of the same column agree.

template <typename M>
inline typename M::T Finish(typename M::T acc, float reciprocalLength) {
  if constexpr (M::kFinal == Final::Sqrt) return math::SqrtF32(acc);
  else if constexpr (M::kFinal == Final::Mean) return acc * reciprocalLength;
  else if constexpr (M::kFinal == Final::Log) return math::LogF32(acc);
  else return acc;
}

template <typename M>
inline void StoreFinished(typename M::T* out, typename Lanes<typename M::T>::V acc, float reciprocalLength) {
  using L = Lanes<typename M::T>;
  if constexpr (M::kFinal == Final::None) {
    L::Store(out, acc);
  } else if constexpr (M::kFinal == Final::Mean) {
    L::Store(out, _mm256_mul_ps(acc, _mm256_set1_ps(reciprocalLength)));
  } else if constexpr (M::kFinal == Final::Sqrt) {
    L::Store(out, math::SqrtF32(acc));
  } else {
    L::Store(out, math::LogF32(acc));
  }
}

// ---- contiguous path ----------------------------------------------------------

// The sequential F32 maximum (or minimum) of one contiguous run, from the
// most negative (positive) finite single. Without NaN the sequential rule
// ends on the extreme value, or on the initial value when every element lies
// beyond it; only a zero extreme has two bit patterns, and the rule keeps the
// last element equal to it. So a vector pass finds the value and the rare rows
// with a NaN or a zero extreme are settled exactly afterwards.
template <typename M>
float ContiguousExtremeF32(const float* p, int32_t n) {
  __m256 a0 = _mm256_set1_ps(M::Identity()), a1 = a0, a2 = a0, a3 = a0;
  __m256 unordered = _mm256_setzero_ps();
  int32_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256 x0 = _mm256_loadu_ps(p + k), x1 = _mm256_loadu_ps(p + k + 8);
    const __m256 x2 = _mm256_loadu_ps(p + k + 16), x3 = _mm256_loadu_ps(p + k + 24);
    a0 = M::Step(a0, x0);
    a1 = M::Step(a1, x1);
    a2 = M::Step(a2, x2);
    a3 = M::Step(a3, x3);
    unordered = _mm256_or_ps(unordered, _mm256_or_ps(_mm256_cmp_ps(x0, x1, _CMP_UNORD_Q),
                                                     _mm256_cmp_ps(x2, x3, _CMP_UNORD_Q)));
  }
  for (; k + 8 <= n; k += 8) {
    const __m256 x = _mm256_loadu_ps(p + k);
    a0 = M::Step(a0, x);
    unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, M::Step(M::Step(a0, a1), M::Step(a2, a3)));
  bool hasNaN = _mm256_movemask_ps(unordered) != 0;
  float extreme = lanes[0];
  for (int l = 1; l < 8; ++l) extreme = M::Step(extreme, lanes[l]);
  for (; k < n; ++k) {
    hasNaN |= p[k] != p[k];
    extreme = M::Step(extreme, p[k]);
  }
  if (hasNaN) {
    float acc = M::Identity();
    for (int32_t j = 0; j < n; ++j) acc = M::Step(acc, p[j]);
    return acc;
  }
  if (extreme == 0.0f) {
    for (int32_t j = n - 1; j >= 0; --j)
      if (p[j] == 0.0f) return p[j];
  }
  return extreme;
}

template <typename M>
typename M::T Horizontal(typename Lanes<typename M::T>::V v) {
  using T = typename M::T;
  alignas(32) T lanes[8];
  Lanes<T>::Spill(lanes, v);
  return M::Combine(M::Combine(M::Combine(lanes[0], lanes[4]), M::Combine(lanes[1], lanes[5])),
                    M::Combine(M::Combine(lanes[2], lanes[6]), M::Combine(lanes[3], lanes[7])));
}

template <typename M>
typename M::T ContiguousRow(const typename M::T* p, int32_t n) {
  using T = typename M::T;
  using L = Lanes<T>;
  if constexpr (M::kSequential) {
    return ContiguousExtremeF32<M>(p, n);
  } else {
    T acc = M::Identity();
    int32_t k = 0;
    const int32_t n32 = n & ~31;
    if (n32 > 0) {
      typename L::V a0 = L::Splat(M::Identity()), a1 = a0, a2 = a0, a3 = a0;
      for (; k < n32; k += 32) {
        a0 = M::Step(a0, L::Load(p + k));
        a1 = M::Step(a1, L::Load(p + k + 8));
        a2 = M::Step(a2, L::Load(p + k + 16));
        a3 = M::Step(a3, L::Load(p + k + 24));
      }
      acc = Horizontal<M>(M::Combine(M::Combine(a0, a1), M::Combine(a2, a3)));
    }
    const int32_t n4 = n & ~3;
    if (n4 - k >= 4) {
      typename L::H h = L::Seed4(acc, M::Identity());
      for (; k < n4; k += 4) h = M::Step(h, L::Load4(p + k));
      alignas(16) T lanes[4];
      L::Spill4(lanes, h);
      acc = M::Combine(M::Combine(lanes[0], lanes[1]), M::Combine(lanes[2], lanes[3]));
    }
    for (; k < n; ++k) acc = M::Step(acc, p[k]);
    return acc;
  }
}

// ---- strided path ---------------------------------------------------------------

// `Vectors` groups of 8 adjacent columns share one pass over k, so that each
// step reads Vectors * 32 contiguous bytes and as many independent chains are
// in flight; every lane still accumulates its own column alone, in
// increasing k, exactly as 8 columns per pass would.
template <typename M, int Vectors>
inline void StridedColumns(const typename M::T* column, typename M::T* out, int32_t reduceLength,
                           int32_t innerLength, float reciprocalLength) {
  using L = Lanes<typename M::T>;
  typename L::V acc[Vectors];
#pragma GCC unroll 8
  for (int v = 0; v < Vectors; ++v) acc[v] = L::Splat(M::Identity());
  const typename M::T* p = column;
  for (int32_t k = 0; k < reduceLength; ++k, p += innerLength) {
#pragma GCC unroll 8
    for (int v = 0; v < Vectors; ++v) acc[v] = M::Step(acc[v], L::Load(p + 8 * v));
  }
#pragma GCC unroll 8
  for (int v = 0; v < Vectors; ++v) StoreFinished<M>(out + 8 * v, acc[v], reciprocalLength);
}

// The columns of one run: 64 at a time, then 8 at a time, then the last
// fewer than 8 one at a time.
template <typename M>
void StridedRun(const typename M::T* column, typename M::T* out, int32_t m, int32_t reduceLength,
                int32_t innerLength, float reciprocalLength) {
  using T = typename M::T;
  int32_t j = 0;
  for (; j + 64 <= m; j += 64) StridedColumns<M, 8>(column + j, out + j, reduceLength, innerLength, reciprocalLength);
  for (; j + 8 <= m; j += 8) StridedColumns<M, 1>(column + j, out + j, reduceLength, innerLength, reciprocalLength);
  for (; j < m; ++j) {
    T acc = M::Identity();
    const T* p = column + j;
    for (int32_t k = 0; k < reduceLength; ++k, p += innerLength) acc = M::Step(acc, *p);
    out[j] = Finish<M>(acc, reciprocalLength);
  }
}

template <typename M>
void ReduceBatch(const void* inputData, void* outputData, int32_t reduceLength, int32_t innerLength,
                 float reciprocalLength, int32_t begin, int32_t end) {
  using T = typename M::T;
  const T* input = static_cast<const T*>(inputData);
  T* output = static_cast<T*>(outputData);
  if (innerLength == 1) {
    const T* row = input + static_cast<ptrdiff_t>(begin) * reduceLength;
    for (int32_t o = begin; o < end; ++o, row += reduceLength)
      output[o] = Finish<M>(ContiguousRow<M>(row, reduceLength), reciprocalLength);
    return;
  }
  ForEachRun(reduceLength, innerLength, begin, end, [&](ptrdiff_t columnOffset, int32_t o, int32_t m) {
    StridedRun<M>(input + columnOffset, output + o, m, reduceLength, innerLength, reciprocalLength);
  });
}

template <typename M>
void MemberBatch(void* jobRecord, int32_t begin, int32_t end) {
  JkReduceRecord* record = static_cast<JkReduceRecord*>(jobRecord);
  const int32_t reduceLength = record->reduceLength;
  if (end <= begin || EmptyView(reduceLength, record->innerLength)) return;
  float reciprocalLength = 0.0f;
  if constexpr (M::kFinal == Final::Mean) {
    // Every batch stores the same value; nothing in the module reads it back.
    reciprocalLength = 1.0f / static_cast<float>(reduceLength);
    record->reciprocalLength = reciprocalLength;
  }
  ReduceBatch<M>(record->input, record->output, reduceLength, record->innerLength, reciprocalLength, begin,
                 end);
}

}  // namespace

// The F32 sum, walked exactly as ReduceSumF32Job, then LogF32 of each total.
void ReduceLogSumF32JobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkReduceLogRecord* record = static_cast<const JkReduceLogRecord*>(jobRecord);
  if (end <= begin || EmptyView(record->reduceLength, record->innerLength)) return;
  ReduceBatch<SumF32T<Final::Log>>(record->input, record->output, record->reduceLength, record->innerLength,
                                   0.0f, begin, end);
}

// ReduceLogSumExpF32Job shares the sequential maximum of ReduceMaxF32Job.
float ContiguousMaxF32(const float* p, int32_t n) { return ContiguousExtremeF32<MaxF32>(p, n); }

}  // namespace jk::reduce

// The batch and the exported entry of every Reduce row of JK_REDUCE_FAMILY.
#define JK_REDUCE_ROW_Reduce(job, member)                                                         \
  void jk::reduce::job##Batch(void* jobRecord, int32_t begin, int32_t end) { MemberBatch<member>(jobRecord, begin, end); } \
  JK_EXPORT_PARALLEL_JOB(job, ::jk::reduce::job##Batch)
#define JK_REDUCE_ROW_ReduceLog(job, member)
#define JK_REDUCE_ROW_ArgReduce(job, member)
#define JK_REDUCE_ROW_Hardmax(job, member)
#define JK_REDUCE_ROW_CumSum(job, member)
JK_REDUCE_FAMILY(JK_REDUCE_ROW_OF_RECORD)
JK_EXPORT_PARALLEL_JOB(ReduceLogSumF32Job, ::jk::reduce::ReduceLogSumF32JobBatch)
