// NonMaxSuppressionSelectJob: the selection stage of non-maximum
// suppression, one (batch, class) row of scores per work index.
//
// Row g (batch g / classCount) sorts its box indices into score order in its
// row of `order`, then walks them greedily, keeping a box when fewer than
// maxOutputPerClass are kept and no kept box suppresses it; whether kept box
// s suppresses box t is the byte (t, s) of the batch's overlap mask, filled
// beforehand by NonMaxSuppressionIoUJob.
//
// Score order: a before b when score[a] > score[b], or when the scores are
// equal and a < b. A NaN score comes after every number (NaNs among
// themselves by index), so the order is a strict total order and the sorted
// row is unique. The walk stops at the first score below scoreThreshold (a
// score equal to it passes) and at the first NaN score: a box scoring NaN is
// never kept. The row of `selected` receives the kept indices in walk order,
// then -1 unless maxOutputPerClass boxes were kept; later slots are not
// written.
//
// The sort is an introsort of the index row: ranges of more than 16 entries
// are partitioned around the median of their first, middle and last
// entries; after 2 * floor(log2 boxCount) partition levels a range is
// heap-sorted; ranges of at most 16 are finished by insertion sort (2 and 3
// entries by direct compare-exchange).
#include <immintrin.h>

#include "jobkernels/records/selection.h"
#include "kernels/selection/selection.h"
#include "runtime/entry.h"

namespace jk::selection {
namespace {

// Box a comes before box b in score order exactly when its key is smaller:
// the high word is the score's bits mapped to an unsigned integer that
// grows with the score (-0.0 taken as +0.0, every NaN as the lowest, below
// -inf), then inverted so that higher scores come first; the low word is
// the box index. Keys are distinct, and comparing them needs no branch.
struct ScoreOrder {
  const float* score;
  uint64_t Key(int32_t box) const {
    uint32_t bits = __builtin_bit_cast(uint32_t, score[box]);
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude == 0) bits = 0;
    uint32_t rising = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    if (magnitude > 0x7F800000u) rising = 0;
    return static_cast<uint64_t>(~rising) << 32 | static_cast<uint32_t>(box);
  }
  bool operator()(int32_t a, int32_t b) const { return Key(a) < Key(b); }
};

inline void Swap(int32_t& a, int32_t& b) {
  const int32_t t = a;
  a = b;
  b = t;
}

inline void CompareExchange(int32_t& a, int32_t& b, const ScoreOrder& before) {
  if (before(b, a)) Swap(a, b);
}

void InsertionSort(int32_t* v, int32_t n, const ScoreOrder& before) {
  if (n == 2) {
    CompareExchange(v[0], v[1], before);
    return;
  }
  if (n == 3) {
    CompareExchange(v[0], v[1], before);
    CompareExchange(v[1], v[2], before);
    CompareExchange(v[0], v[1], before);
    return;
  }
  for (int32_t i = 1; i < n; ++i) {
    const int32_t x = v[i];
    const uint64_t key = before.Key(x);
    int32_t j = i;
    for (; j > 0 && key < before.Key(v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

void SiftDown(int32_t* v, int32_t root, int32_t n, const ScoreOrder& before) {
  const int32_t x = v[root];
  for (;;) {
    int32_t child = 2 * root + 1;
    if (child >= n) break;
    // The heap keeps the entry that comes last on top.
    if (child + 1 < n && before(v[child], v[child + 1])) ++child;
    if (!before(x, v[child])) break;
    v[root] = v[child];
    root = child;
  }
  v[root] = x;
}

void HeapSort(int32_t* v, int32_t n, const ScoreOrder& before) {
  for (int32_t i = n / 2; i-- > 0;) SiftDown(v, i, n, before);
  for (int32_t last = n - 1; last > 0; --last) {
    Swap(v[0], v[last]);
    SiftDown(v, 0, last, before);
  }
}

void IntroSort(int32_t* v, int32_t n, int32_t levels, const ScoreOrder& before) {
  while (n > 16) {
    if (levels == 0) {
      HeapSort(v, n, before);
      return;
    }
    --levels;
    // The median of the first, middle and last entries becomes the pivot,
    // at v[0].
    const int32_t mid = n / 2;
    CompareExchange(v[0], v[mid], before);
    CompareExchange(v[mid], v[n - 1], before);
    CompareExchange(v[0], v[mid], before);
    Swap(v[0], v[mid]);
    const uint64_t pivot = before.Key(v[0]);
    // Partition of v[1..n) in blocks of 64 from both ends: v[1..l) come
    // before the pivot, v[r..n) after it. Each block records, without
    // branches, the offsets of its entries that belong to the other side
    // (two 64-byte tables on the stack); as many pairs as both blocks hold
    // are swapped, and a block whose entries are all in place is left
    // behind.
    int32_t l = 1, r = n;
    {
      uint8_t wrongLeft[64], wrongRight[64];
      int32_t countLeft = 0, countRight = 0, startLeft = 0, startRight = 0;
      while (r - l >= 128) {
        if (countLeft == 0) {
          startLeft = 0;
          for (int32_t i = 0; i < 64; ++i) {
            wrongLeft[countLeft] = static_cast<uint8_t>(i);
            countLeft += !(before.Key(v[l + i]) < pivot);
          }
        }
        if (countRight == 0) {
          startRight = 0;
          for (int32_t i = 0; i < 64; ++i) {
            wrongRight[countRight] = static_cast<uint8_t>(i);
            countRight += before.Key(v[r - 1 - i]) < pivot;
          }
        }
        const int32_t pairs = countLeft < countRight ? countLeft : countRight;
        for (int32_t q = 0; q < pairs; ++q)
          Swap(v[l + wrongLeft[startLeft + q]], v[r - 1 - wrongRight[startRight + q]]);
        countLeft -= pairs, countRight -= pairs, startLeft += pairs, startRight += pairs;
        if (countLeft == 0) l += 64;
        if (countRight == 0) r -= 64;
      }
    }
    // The rest, v[l..r), by a branch-free sweep: v[1..store) come before the
    // pivot, v[store..i) after it; every entry is swapped into place and
    // store advances only past those that come before.
    int32_t store = l;
    for (int32_t i = l; i < r; ++i) {
      const int32_t x = v[i];
      const bool first = before.Key(x) < pivot;
      v[i] = v[store];
      v[store] = x;
      store += first;
    }
    const int32_t j = store - 1;
    Swap(v[0], v[j]);
    // v[0..j) come before the pivot at v[j], v[j+1..n) after it. The smaller
    // side is sorted by recursion, the larger one by the loop.
    const int32_t leftCount = j, rightCount = n - j - 1;
    if (leftCount < rightCount) {
      IntroSort(v, leftCount, levels, before);
      v += j + 1;
      n = rightCount;
    } else {
      IntroSort(v + j + 1, rightCount, levels, before);
      n = leftCount;
    }
  }
  if (n > 1) InsertionSort(v, n, before);
}

// order[0..n) = 0, 1, ..., n - 1: 32 values per step (four 8-lane stores),
// then 8, then single values.
void FillIota(int32_t* order, int32_t n) {
  __m256i v = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int q = 0; q < 4; ++q) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(order + i + 8 * q), v);
      v = _mm256_add_epi32(v, eight);
    }
  }
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(order + i), v);
    v = _mm256_add_epi32(v, eight);
  }
  for (; i < n; ++i) order[i] = i;
}

inline int32_t FloorLog2(int32_t n) { return 31 - __builtin_clz(static_cast<uint32_t>(n)); }

void SelectRow(const JkNonMaxSuppressionSelectRecord& r, int32_t g) {
  const int32_t n = r.boxCount;
  const int64_t rowStart = static_cast<int64_t>(g) * n;
  const float* score = r.scores + rowStart;
  int32_t* order = r.order + rowStart;
  int32_t* selected = r.selected + rowStart;
  const uint8_t* mask = r.overlapMask + static_cast<int64_t>(g / r.classCount) * n * n;

  FillIota(order, n);
  const ScoreOrder before{score};
  IntroSort(order, n, 2 * FloorLog2(n), before);

  const float threshold = r.scoreThreshold;
  const int32_t limit = r.maxOutputPerClass;
  int32_t kept = 0;
  for (int32_t q = 0; q < n && kept < limit; ++q) {
    const int32_t t = order[q];
    const float s = score[t];
    // Every later box scores no higher, or NaN.
    if (s != s || threshold > s) break;
    const uint8_t* row = mask + static_cast<int64_t>(t) * n;
    int32_t k = 0;
    while (k < kept && row[selected[k]] == 0) ++k;
    if (k == kept) selected[kept++] = t;
  }
  if (kept < limit) selected[kept] = -1;
}

}  // namespace

void NonMaxSuppressionSelectJobBatch(void* jobRecord, int32_t begin, int32_t end) {
  const JkNonMaxSuppressionSelectRecord& r = *static_cast<const JkNonMaxSuppressionSelectRecord*>(jobRecord);
  if (r.boxCount < 1) return;
  for (int32_t g = begin; g < end; ++g) SelectRow(r, g);
}

}  // namespace jk::selection

JK_EXPORT_PARALLEL_JOB(NonMaxSuppressionSelectJob, ::jk::selection::NonMaxSuppressionSelectJobBatch)
