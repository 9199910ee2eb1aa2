// CumSumF32Job and CumSumI32Job: running sums along the axis, one column per
// work index. The walk visits p_j = j (or L - 1 - j in reverse); inclusive
// writes acc after adding input[p_j] to output[p_j]; exclusive writes 0 to
// output[p_0] and the sum of the first j + 1 inputs of the walk to
// output[p_{j+1}], never reading input[p_{L-1}]. Every column adds strictly
// in walk order in every path (F32 equals the sequential formula exactly; I32
// wraps), so 8-column vectors and single columns give the same bits.
//
// With innerLength = 1 the columns are contiguous rows; 8 of them are
// summed together, lane j walking row j: blocks of 8 positions are
// transposed into lanes, summed in walk order and transposed back, and the
// positions left over at the end of the walk are finished one row at a time
// with the lane's running sum. Blocks go in pairs, both read before either is
// written, and the next 8 rows of the batch are fetched into the
// second-level cache while these are summed (CumSumRows8). An exclusive walk
// may read input[p_{L-1}] inside a block; its value is never used.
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

// 8 * N adjacent columns as N 8-lane vectors.
template <typename T, int N>
struct Wide {
  typename Lanes<T>::V v[N];
};
template <typename T, int N>
inline Wide<T, N> Add(const Wide<T, N>& a, const Wide<T, N>& b) {
  Wide<T, N> sum;
#pragma GCC unroll 8
  for (int g = 0; g < N; ++g) sum.v[g] = Add(a.v[g], b.v[g]);
  return sum;
}

template <typename T, int N>
struct WideOps {
  using L = Lanes<T>;
  static Wide<T, N> Load(const T* p) {
    Wide<T, N> w;
#pragma GCC unroll 8
    for (int g = 0; g < N; ++g) w.v[g] = L::Load(p + 8 * g);
    return w;
  }
  static void Store(T* p, const Wide<T, N>& w) {
#pragma GCC unroll 8
    for (int g = 0; g < N; ++g) L::Store(p + 8 * g, w.v[g]);
  }
  static Wide<T, N> Zero() {
    Wide<T, N> w;
#pragma GCC unroll 8
    for (int g = 0; g < N; ++g) w.v[g] = L::Splat(T(0));
    return w;
  }
};

// One pass over adjacent columns: 64 or 32 (eight or four vectors), 8 (a
// vector) or 1.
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

// ---- rows as lanes -------------------------------------------------------------

// One transposed block in walk order (forward t = 0 .. 7, reverse 7 .. 0):
// each position's input is replaced by its output.
template <typename T, bool Reverse, bool Exclusive>
inline void SumBlock(typename Lanes<T>::V v[8], typename Lanes<T>::V& acc) {
#pragma GCC unroll 8
  for (int s = 0; s < 8; ++s) {
    const int t = Reverse ? 7 - s : s;
    const typename Lanes<T>::V sum = Add(acc, v[t]);
    v[t] = Exclusive ? acc : sum;
    acc = sum;
  }
}

// Asks for the bytes [at, at + 256) of `in` and `out` (four cache lines of
// each) into the second-level cache, where they lie before `bytes`: while one
// group of 8 rows is summed the next one is fetched in one forward stream
// per buffer, where the walk itself would read 8 and write 8 streams 4 n
// bytes apart, which the hardware's own prefetchers follow poorly.
inline void PrefetchAhead(const char* in, const char* out, ptrdiff_t at, ptrdiff_t bytes) {
  if (at >= bytes) return;
#pragma GCC unroll 4
  for (int line = 0; line < 256; line += 64) {
    _mm_prefetch(in + at + line, _MM_HINT_T1);
    _mm_prefetch(out + at + line, _MM_HINT_T1);
  }
}

// 8 contiguous rows of length n from `in` and `out` on, lane j summing row j.
//
// Blocks go in pairs (16 positions, a cache line of each row when the rows
// are so aligned): both blocks are read before either is written, the first
// block's outputs waiting in `staged`. Writing a block before reading the
// next one would, with rows a multiple of 4 KiB apart and the two buffers
// alike placed, need the 8 input and the 8 output lines of one set of the
// 8-way first-level cache at the same time, and each would push the other
// out between its two halves.
template <typename T, bool Reverse, bool Exclusive>
struct RowSums {
  using L = Lanes<T>;
  using V = typename L::V;
  const T* in;
  T* out;
  int32_t n;
  V acc = L::Splat(T(0));

  // First position of whole block b of the walk: forward from position 0,
  // reverse from the block that ends at n - 1.
  int32_t At(int32_t b) const { return Reverse ? n - 8 * (b + 1) : 8 * b; }

  // Blocks b and b + 1.
  void Pair(int32_t b) {
    alignas(32) T staged[8][8];
    V v[8];
    LoadRows8<T>(in, n, At(b), v);
    SumBlock<T, Reverse, Exclusive>(v, acc);
    StoreRows8<T>(&staged[0][0], 8, 0, v);
    LoadRows8<T>(in, n, At(b + 1), v);
    SumBlock<T, Reverse, Exclusive>(v, acc);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) L::Store(out + static_cast<ptrdiff_t>(j) * n + At(b), L::Load(staged[j]));
    StoreRows8<T>(out, n, At(b + 1), v);
  }

  void Block(int32_t b) {
    V v[8];
    LoadRows8<T>(in, n, At(b), v);
    SumBlock<T, Reverse, Exclusive>(v, acc);
    StoreRows8<T>(out, n, At(b), v);
  }

  // The rest of the walk after `blocks` whole blocks: positions
  // 8 * blocks .. n - 1 forward, or n - 8 * blocks - 1 .. 0 in reverse, one
  // row at a time with the lane's sum.
  void Finish(int32_t blocks) const {
    const int32_t rest = n - 8 * blocks;
    if (rest == 0) return;
    alignas(32) T laneAcc[8];
    L::Spill(laneAcc, acc);
    for (int j = 0; j < 8; ++j) {
      const T* rowIn = in + static_cast<ptrdiff_t>(j) * n;
      T* rowOut = out + static_cast<ptrdiff_t>(j) * n;
      T a = laneAcc[j];
      for (int32_t s = 0; s < rest; ++s) {
        const int32_t p = Reverse ? rest - 1 - s : 8 * blocks + s;
        if (Exclusive) {
          rowOut[p] = a;
          // The last position of the walk is not read.
          if (s + 1 < rest) a = Add(a, rowIn[p]);
        } else {
          a = Add(a, rowIn[p]);
          rowOut[p] = a;
        }
      }
    }
  }
};

// 8 rows of length n; `aheadIn`, `aheadOut` and `aheadBytes`: the rows after
// them to fetch meanwhile, 512 bytes of each buffer per pair of blocks (all
// but the last n % 16 elements of each row).
template <typename T, bool Reverse, bool Exclusive>
void CumSumRows8(const T* in, T* out, int32_t n, const char* aheadIn, const char* aheadOut, ptrdiff_t aheadBytes) {
  RowSums<T, Reverse, Exclusive> rows{in, out, n};
  const int32_t blocks = n / 8;
  int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    PrefetchAhead(aheadIn, aheadOut, static_cast<ptrdiff_t>(b) * 256, aheadBytes);
    PrefetchAhead(aheadIn, aheadOut, static_cast<ptrdiff_t>(b) * 256 + 256, aheadBytes);
    rows.Pair(b);
  }
  if (b < blocks) rows.Block(b);
  rows.Finish(blocks);
}

// The groups of 8 rows of a batch of contiguous rows from row o on, as far
// as they go; returns the first row left over.
template <typename T, bool Reverse, bool Exclusive>
int32_t CumSumRowGroups(const T* input, T* output, int32_t n, int32_t o, int32_t end) {
  for (; o + 8 <= end; o += 8) {
    const int32_t next = end - (o + 8) < 8 ? end - (o + 8) : 8;  // rows of the batch after these
    const T* in = input + static_cast<ptrdiff_t>(o) * n;
    T* out = output + static_cast<ptrdiff_t>(o) * n;
    CumSumRows8<T, Reverse, Exclusive>(in, out, n, reinterpret_cast<const char*>(in + 8 * static_cast<ptrdiff_t>(n)),
                                       reinterpret_cast<const char*>(out + 8 * static_cast<ptrdiff_t>(n)),
                                       static_cast<ptrdiff_t>(next) * n * static_cast<ptrdiff_t>(sizeof(T)));
  }
  return o;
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

  if (innerLength == 1 && length >= 8) {
    auto groups = reverse ? (exclusive ? CumSumRowGroups<T, true, true> : CumSumRowGroups<T, true, false>)
                          : (exclusive ? CumSumRowGroups<T, false, true> : CumSumRowGroups<T, false, false>);
    begin = groups(input, output, length, begin, end);
    if (begin == end) return;
  }

  auto scalarLoad = [](const T* p) { return *p; };
  auto scalarStore = [](T* p, T v) { *p = v; };
  auto scalarZero = [] { return T(0); };
  auto vectorLoad = [](const T* p) { return L::Load(p); };
  auto vectorStore = [](T* p, typename L::V v) { L::Store(p, v); };
  auto vectorZero = [] { return L::Splat(T(0)); };
  // Eight (or four) groups of 8 columns walked together, so that each step
  // moves 256 (128) contiguous bytes: a run of 64 columns is then one stream
  // through memory rather than two passes over halves of the same lines.
  // Each lane still adds its own column in walk order.
  auto wide8Load = [](const T* p) { return WideOps<T, 8>::Load(p); };
  auto wide8Store = [](T* p, const Wide<T, 8>& v) { WideOps<T, 8>::Store(p, v); };
  auto wide8Zero = [] { return WideOps<T, 8>::Zero(); };
  auto wide4Load = [](const T* p) { return WideOps<T, 4>::Load(p); };
  auto wide4Store = [](T* p, const Wide<T, 4>& v) { WideOps<T, 4>::Store(p, v); };
  auto wide4Zero = [] { return WideOps<T, 4>::Zero(); };

  ForEachRun(length, innerLength, begin, end, [&](ptrdiff_t columnOffset, int32_t, int32_t m) {
    const T* in = input + columnOffset + first;
    T* out = output + columnOffset + first;
    int32_t j = 0;
    for (; j + 64 <= m; j += 64) Walk(in + j, out + j, length, step, exclusive, wide8Load, wide8Store, wide8Zero);
    for (; j + 32 <= m; j += 32) Walk(in + j, out + j, length, step, exclusive, wide4Load, wide4Store, wide4Zero);
    for (; j + 8 <= m; j += 8) Walk(in + j, out + j, length, step, exclusive, vectorLoad, vectorStore, vectorZero);
    for (; j < m; ++j) Walk(in + j, out + j, length, step, exclusive, scalarLoad, scalarStore, scalarZero);
  });
}

}  // namespace

}  // namespace jk::reduce

// The batch and the exported entry of every CumSum row of JK_REDUCE_FAMILY (member: the element type).
#define JK_REDUCE_ROW_Reduce(job, member)
#define JK_REDUCE_ROW_ReduceLog(job, member)
#define JK_REDUCE_ROW_ArgReduce(job, member)
#define JK_REDUCE_ROW_Hardmax(job, member)
#define JK_REDUCE_ROW_CumSum(job, member)                                                         \
  void jk::reduce::job##Batch(void* jobRecord, int32_t begin, int32_t end) { CumSumBatch<member>(jobRecord, begin, end); } \
  JK_EXPORT_PARALLEL_JOB(job, ::jk::reduce::job##Batch)
JK_REDUCE_FAMILY(JK_REDUCE_ROW_OF_RECORD)
