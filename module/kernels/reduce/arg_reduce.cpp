// Index reductions: the eight ArgMax / ArgMin jobs, and HardmaxF32Job.
//
// An Arg job keeps a running extreme `best` and its position `idx` per column
// and visits k = 0 .. reduceLength - 1 in order; the member's rule says when
// idx moves. The batch is walked in runs inside one outer block; within a run
// 8 adjacent columns share one pass (8 lanes, each with its own best and idx,
// the same rule; up to eight such groups share one pass over k), the last
// fewer than 8 are taken one at a time. With innerLength = 1 every column is
// a contiguous row, walked by itself in one forward stream: each vector of 8
// elements is compared at once with the best in effect before it, passed
// over when none of its 8 visits would change best or idx, and otherwise
// visited one element at a time from the first that would (ArgRowAlone).
// Where too many vectors change the state (sorted rows), the batch walks 8
// rows in one pass instead, lane j walking row j (8 x 8 blocks transposed
// into lanes, the last reduceLength % 8 elements of each row one at a time
// with the lane's best and idx), the next 8 rows fetched into the
// second-level cache meanwhile. Every path gives the indices of visiting each column's
// elements in order.
//
// NaN: ArgMaxF32Job, ArgMinF32Job and ArgMaxF32LastJob move idx to a NaN and
// then to the element after it, whatever its value. ArgMinF32LastJob mirrors
// ArgMaxF32LastJob (idx <- k unless x_k > best), so it does the same, and its
// 8-column and one-column passes agree.
#include "jobkernels/records/reduce.h"
#include "kernels/reduce/axis_view.h"
#include "kernels/reduce/reduce.h"
#include "runtime/entry.h"

namespace jk::reduce {
namespace {

inline uint32_t BitsOf(float x) { return __builtin_bit_cast(uint32_t, x); }

// ---- members ----------------------------------------------------------------
// Visit(best, idx, x, k) in scalar and 8-lane form.

// IsMax picks ArgMax or ArgMin: the starting value, the comparison and the
// instruction; nothing else differs between the two.

// Pick(best, x): the running maximum (minimum) after x, in scalar and 8-lane form.
template <bool IsMax>
inline float PickF32(float best, float x) { return IsMax ? (best > x ? best : x) : (best < x ? best : x); }
template <bool IsMax>
inline __m256 PickF32(__m256 best, __m256 x) { return IsMax ? _mm256_max_ps(best, x) : _mm256_min_ps(best, x); }
template <bool IsMax>
inline int32_t PickI32(int32_t best, int32_t x) { return IsMax ? (best > x ? best : x) : (best < x ? best : x); }
template <bool IsMax>
inline __m256i PickI32(__m256i best, __m256i x) { return IsMax ? _mm256_max_epi32(best, x) : _mm256_min_epi32(best, x); }
// Beats(a, b): a > b (ArgMin: a < b).
template <bool IsMax>
inline bool BeatsI32(int32_t a, int32_t b) { return IsMax ? a > b : a < b; }
template <bool IsMax>
inline __m256i BeatsI32(__m256i a, __m256i b) { return IsMax ? _mm256_cmpgt_epi32(a, b) : _mm256_cmpgt_epi32(b, a); }

// First among equals: idx moves when the bit pattern of the running maximum
// changes (so +0 then -0 moves it, and so does a NaN).
template <bool IsMax>
struct ArgFirstF32 {
  using T = float;
  static T Initial() { return IsMax ? kMostNegativeF32 : kMostPositiveF32; }
  static void Visit(float& best, int32_t& idx, float x, int32_t k) {
    const float next = PickF32<IsMax>(best, x);
    if (BitsOf(next) != BitsOf(best)) idx = k;
    best = next;
  }
  static void Visit(__m256& best, __m256i& idx, __m256 x, __m256i k) {
    const __m256 next = PickF32<IsMax>(best, x);
    const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(next), _mm256_castps_si256(best));
    idx = _mm256_blendv_epi8(k, idx, same);
    best = next;
  }
  // All-ones in the lanes where visiting x leaves best and idx as they are.
  static __m256i Keeps(__m256 best, __m256 x) {
    return _mm256_cmpeq_epi32(_mm256_castps_si256(PickF32<IsMax>(best, x)), _mm256_castps_si256(best));
  }
};
using ArgMaxF32 = ArgFirstF32<true>;
using ArgMinF32 = ArgFirstF32<false>;

// Last among equals: ArgMax moves idx <- k unless x < best (a NaN on either
// side moves it). ArgMin moves it unless x > best: equal to "x <= best"
// without NaN, and moving to a NaN and past it as ArgMaxF32Last does.
template <bool IsMax>
struct ArgLastF32 {
  using T = float;
  static T Initial() { return IsMax ? kMostNegativeF32 : kMostPositiveF32; }
  static void Visit(float& best, int32_t& idx, float x, int32_t k) {
    if (IsMax ? !(x < best) : !(x > best)) idx = k;
    best = PickF32<IsMax>(best, x);
  }
  static void Visit(__m256& best, __m256i& idx, __m256 x, __m256i k) {
    const __m256 move = _mm256_cmp_ps(x, best, IsMax ? _CMP_NLT_UQ : _CMP_NGT_UQ);
    idx = _mm256_blendv_epi8(idx, k, _mm256_castps_si256(move));
    best = PickF32<IsMax>(best, x);
  }
  // x < best (ArgMin: x > best), neither NaN: idx stays, and so does best.
  static __m256i Keeps(__m256 best, __m256 x) {
    return _mm256_castps_si256(_mm256_cmp_ps(x, best, IsMax ? _CMP_LT_OQ : _CMP_GT_OQ));
  }
};
using ArgMaxF32Last = ArgLastF32<true>;
using ArgMinF32Last = ArgLastF32<false>;

template <bool IsMax>
struct ArgFirstI32 {
  using T = int32_t;
  static T Initial() { return IsMax ? INT32_MIN : INT32_MAX; }
  static void Visit(int32_t& best, int32_t& idx, int32_t x, int32_t k) {
    if (BeatsI32<IsMax>(x, best)) idx = k;
    best = PickI32<IsMax>(best, x);
  }
  static void Visit(__m256i& best, __m256i& idx, __m256i x, __m256i k) {
    idx = _mm256_blendv_epi8(idx, k, BeatsI32<IsMax>(x, best));
    best = PickI32<IsMax>(best, x);
  }
  // x does not beat best: best is its own pick.
  static __m256i Keeps(__m256i best, __m256i x) { return _mm256_cmpeq_epi32(PickI32<IsMax>(best, x), best); }
};
using ArgMaxI32 = ArgFirstI32<true>;
using ArgMinI32 = ArgFirstI32<false>;

// idx moves unless best beats x (ArgMax: x >= best, ArgMin: x <= best).
template <bool IsMax>
struct ArgLastI32 {
  using T = int32_t;
  static T Initial() { return IsMax ? INT32_MIN : INT32_MAX; }
  static void Visit(int32_t& best, int32_t& idx, int32_t x, int32_t k) {
    if (!BeatsI32<IsMax>(best, x)) idx = k;
    best = PickI32<IsMax>(best, x);
  }
  static void Visit(__m256i& best, __m256i& idx, __m256i x, __m256i k) {
    idx = _mm256_blendv_epi8(k, idx, BeatsI32<IsMax>(best, x));  // keep idx only when best beats x
    best = PickI32<IsMax>(best, x);
  }
  static __m256i Keeps(__m256i best, __m256i x) { return BeatsI32<IsMax>(best, x); }
};
using ArgMaxI32Last = ArgLastI32<true>;
using ArgMinI32Last = ArgLastI32<false>;

// ---- batch --------------------------------------------------------------------

// `Vectors` groups of 8 adjacent columns in one pass over k: each lane keeps
// its own best and idx and sees its column in increasing k, exactly as one
// 8-column pass would; the wider pass reads longer contiguous pieces.
template <typename M, int Vectors>
inline void ArgColumns(const typename M::T* column, int32_t* out, int32_t reduceLength, int32_t innerLength) {
  using L = Lanes<typename M::T>;
  typename L::V best[Vectors];
  __m256i idx[Vectors];
#pragma GCC unroll 8
  for (int v = 0; v < Vectors; ++v) {
    best[v] = L::Splat(M::Initial());
    idx[v] = _mm256_setzero_si256();
  }
  __m256i k = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const typename M::T* p = column;
  for (int32_t step = 0; step < reduceLength; ++step, p += innerLength) {
#pragma GCC unroll 8
    for (int v = 0; v < Vectors; ++v) M::Visit(best[v], idx[v], L::Load(p + 8 * v), k);
    k = _mm256_add_epi32(k, one);
  }
#pragma GCC unroll 8
  for (int v = 0; v < Vectors; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * v), idx[v]);
}

// The columns of one run: 64 at a time (each step then reads four whole
// cache lines, so that a run of 64 columns is one stream through memory
// rather than two passes over halves of the same lines), then 32, then 8 at
// a time, then the last fewer than 8 one at a time.
template <typename M>
void ArgRun(const typename M::T* column, int32_t* out, int32_t m, int32_t reduceLength, int32_t innerLength) {
  using T = typename M::T;
  int32_t j = 0;
  for (; j + 64 <= m; j += 64) ArgColumns<M, 8>(column + j, out + j, reduceLength, innerLength);
  for (; j + 32 <= m; j += 32) ArgColumns<M, 4>(column + j, out + j, reduceLength, innerLength);
  for (; j + 8 <= m; j += 8) ArgColumns<M, 1>(column + j, out + j, reduceLength, innerLength);
  for (; j < m; ++j) {
    T best = M::Initial();
    int32_t idx = 0;
    const T* p = column + j;
    for (int32_t k = 0; k < reduceLength; ++k, p += innerLength) M::Visit(best, idx, *p, k);
    out[j] = idx;
  }
}

// ---- rows as lanes -------------------------------------------------------------
// With innerLength = 1 every column is a contiguous row of n elements. Eight
// rows share one set of lanes (lane j walks row j in increasing k): blocks of
// 8 positions come through a transpose (LoadRows8), and the last n % 8
// positions of each row are visited one at a time with the lane's state. The
// indices are those of walking each row alone.

// The lane state of 8 rows.
template <typename M>
struct RowLanes {
  using L = Lanes<typename M::T>;
  typename L::V best = L::Splat(M::Initial());
  __m256i idx = _mm256_setzero_si256();

  // Positions k .. k + 7 of the 8 rows.
  void Block(const typename M::T* rows, int32_t n, int32_t k) {
    typename L::V v[8];
    LoadRows8<typename M::T>(rows, n, k, v);
    __m256i position = _mm256_set1_epi32(k);
    const __m256i one = _mm256_set1_epi32(1);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      M::Visit(best, idx, v[t], position);
      position = _mm256_add_epi32(position, one);
    }
  }

  // Positions k .. n - 1 of each row, one row at a time, then the indices.
  void Finish(const typename M::T* rows, int32_t n, int32_t k, int32_t* out) const {
    alignas(32) typename M::T laneBest[8];
    alignas(32) int32_t laneIdx[8];
    L::Spill(laneBest, best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(laneIdx), idx);
    for (int j = 0; j < 8; ++j) {
      const typename M::T* row = rows + static_cast<ptrdiff_t>(j) * n;
      for (int32_t r = k; r < n; ++r) M::Visit(laneBest[j], laneIdx[j], row[r], r);
      out[j] = laneIdx[j];
    }
  }
};

// Asks for the bytes [at, at + 256) from `ahead` (four cache lines) into the
// second-level cache, where they lie before `bytes`: while one group of 8
// rows is walked the next one is fetched in one forward stream, where the
// walk itself would read 8 streams 4 n bytes apart, which the hardware's
// own prefetchers follow poorly.
inline void PrefetchAhead(const char* ahead, ptrdiff_t at, ptrdiff_t bytes) {
  if (at >= bytes) return;
  _mm_prefetch(ahead + at, _MM_HINT_T1);
  _mm_prefetch(ahead + at + 64, _MM_HINT_T1);
  _mm_prefetch(ahead + at + 128, _MM_HINT_T1);
  _mm_prefetch(ahead + at + 192, _MM_HINT_T1);
}

// 8 rows of length n; `ahead` and `aheadBytes`: the rows after them to fetch
// meanwhile, 256 bytes of them per block (all but the last n % 8 elements
// of each row).
template <typename M>
void ArgRows8(const typename M::T* rows, int32_t* out, int32_t n, const char* ahead, ptrdiff_t aheadBytes) {
  const int32_t blocks = n / 8;
  RowLanes<M> lanes;
  for (int32_t b = 0; b < blocks; ++b) {
    PrefetchAhead(ahead, static_cast<ptrdiff_t>(b) * 256, aheadBytes);
    lanes.Block(rows, n, 8 * b);
  }
  lanes.Finish(rows, n, 8 * blocks, out);
}

// ---- one row alone -----------------------------------------------------------
// A row can also be walked by itself in one forward stream, which memory
// serves at its full rate where 8 rows at a time are 8 streams. The walk
// still visits k = 0 .. n - 1 in order against the running best: a vector of
// 8 (a group of four vectors) is compared at once with the best in effect
// before it (M::Keeps), and when no lane of it would move best or idx the
// 8 (32) visits change nothing and are passed over; otherwise the elements
// that could change the state are visited one at a time (ArgEight). Most of
// a row passes over when its extreme is found early, as in random data; in
// a sorted row every element changes the state, and the batch then walks
// its rows as lanes instead (ArgBatch).

// Visits row[k .. k + 7] in order; true when a visit changed the state. The
// visits before the first lane that M::Keeps does not keep change nothing
// and are passed over; that lane is visited, and the lanes after it are
// compared again with the best it leaves.
template <typename M>
inline bool ArgEight(const typename M::T* row, int32_t k, typename M::T& best, int32_t& idx) {
  using L = Lanes<typename M::T>;
  const typename L::V x = L::Load(row + k);
  auto moving = [&] {  // the lanes whose visit would change best or idx, as bits
    return ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(M::Keeps(L::Splat(best), x)))) & 0xFFu;
  };
  uint32_t lanes = moving();
  if (lanes == 0) return false;
  do {
    const int t = __builtin_ctz(lanes);
    M::Visit(best, idx, row[k + t], k + t);
    lanes = moving() & (0xFEu << t);
  } while (lanes != 0);
  return true;
}

// One row of length n; returns how many vectors of 8 changed the state.
template <typename M>
int32_t ArgRowAlone(const typename M::T* row, int32_t* out, int32_t n) {
  using L = Lanes<typename M::T>;
  typename M::T best = M::Initial();
  int32_t idx = 0;
  int32_t changed = 0;
  int32_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const typename L::V b = L::Splat(best);
    const __m256i keeps = _mm256_and_si256(_mm256_and_si256(M::Keeps(b, L::Load(row + k)), M::Keeps(b, L::Load(row + k + 8))),
                                           _mm256_and_si256(M::Keeps(b, L::Load(row + k + 16)), M::Keeps(b, L::Load(row + k + 24))));
    if (_mm256_movemask_epi8(keeps) == -1) continue;
    for (int32_t e = k; e < k + 32; e += 8) changed += ArgEight<M>(row, e, best, idx);
  }
  for (; k + 8 <= n; k += 8) changed += ArgEight<M>(row, k, best, idx);
  for (; k < n; ++k) M::Visit(best, idx, row[k], k);
  *out = idx;
  return changed;
}

// Groups of 8 rows a batch walks as lanes once more than one vector in
// kLanesAbove of a group walked row by row has changed the state; then it
// tries rows alone again. Near that share the two walks cost about the same.
constexpr int32_t kLanesAbove = 12;
constexpr int32_t kLanesGroups = 16;

template <typename M>
void ArgBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkArgReduceRecord* record = static_cast<const JkArgReduceRecord*>(jobRecord);
  const int32_t reduceLength = record->reduceLength;
  const int32_t innerLength = record->innerLength;
  if (end <= begin || EmptyView(reduceLength, innerLength)) return;
  const typename M::T* input = static_cast<const typename M::T*>(record->input);
  if (innerLength == 1 && reduceLength >= 8) {
    const ptrdiff_t rowBytes = static_cast<ptrdiff_t>(reduceLength) * sizeof(typename M::T);
    auto row = [&](int32_t o) { return input + static_cast<ptrdiff_t>(o) * reduceLength; };
    int32_t o = begin;
    int32_t lanesLeft = 0;  // groups to walk as lanes before rows alone again
    for (; o + 8 <= end; o += 8) {
      if (lanesLeft > 0) {
        const int32_t next = end - (o + 8) < 8 ? end - (o + 8) : 8;  // rows of the batch after these
        ArgRows8<M>(row(o), record->output + o, reduceLength, reinterpret_cast<const char*>(row(o + 8)),
                    static_cast<ptrdiff_t>(next) * rowBytes);
        --lanesLeft;
        continue;
      }
      int32_t changed = 0;
      for (int j = 0; j < 8; ++j) changed += ArgRowAlone<M>(row(o + j), record->output + o + j, reduceLength);
      if (changed * kLanesAbove > reduceLength) lanesLeft = kLanesGroups;  // 8 rows of reduceLength / 8 vectors
    }
    for (; o < end; ++o) ArgRowAlone<M>(row(o), record->output + o, reduceLength);
    return;
  }
  ForEachRun(reduceLength, innerLength, begin, end, [&](ptrdiff_t columnOffset, int32_t o, int32_t m) {
    ArgRun<M>(input + columnOffset, record->output + o, m, reduceLength, innerLength);
  });
}

}  // namespace

// HardmaxF32Job, one column at a time: every output element of the column is
// cleared in order, then the first position of the maximum gets 1. A NaN
// takes the chosen position without becoming best, so a later element greater
// than best takes it back.
void HardmaxF32JobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkHardmaxRecord* record = static_cast<const JkHardmaxRecord*>(jobRecord);
  const int32_t reduceLength = record->reduceLength;
  const int32_t innerLength = record->innerLength;
  if (end <= begin || EmptyView(reduceLength, innerLength)) return;
  ForEachRun(reduceLength, innerLength, begin, end, [&](ptrdiff_t columnOffset, int32_t, int32_t m) {
    for (int32_t j = 0; j < m; ++j) {
      const float* in = record->input + columnOffset + j;
      float* out = record->output + columnOffset + j;
      float best = kMostNegativeF32;
      ptrdiff_t chosen = 0;
      ptrdiff_t at = 0;
      for (int32_t k = 0; k < reduceLength; ++k, at += innerLength) {
        out[at] = 0.0f;
        const float x = in[at];
        if (!(best >= x)) chosen = at;
        if (x > best) best = x;
      }
      out[chosen] = 1.0f;
    }
  });
}

}  // namespace jk::reduce

// The batch and the exported entry of every ArgReduce row of JK_REDUCE_FAMILY.
#define JK_REDUCE_ROW_Reduce(job, member)
#define JK_REDUCE_ROW_ReduceLog(job, member)
#define JK_REDUCE_ROW_ArgReduce(job, member)                                                         \
  void jk::reduce::job##Batch(void* jobRecord, int32_t begin, int32_t end) { ArgBatch<member>(jobRecord, begin, end); } \
  JK_EXPORT_PARALLEL_JOB(job, ::jk::reduce::job##Batch)
#define JK_REDUCE_ROW_Hardmax(job, member)
#define JK_REDUCE_ROW_CumSum(job, member)
JK_REDUCE_FAMILY(JK_REDUCE_ROW_OF_RECORD)
JK_EXPORT_PARALLEL_JOB(HardmaxF32Job, ::jk::reduce::HardmaxF32JobBatch)
