// The blocking policy of the MatMul and Gemm operators: how many workers a
// product gets, whether B is copied or laid out in panels first, and the
// block sizes of the job's record. Its constants are speed measurements of
// the micro-kernel and of the host's pool on this machine class.
#include "matmul_blocking.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "jkhost/ops/matmul.h"

namespace jkhost {

namespace {

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t RoundUp(int64_t a, int64_t b) { return CeilDiv(a, b) * b; }

int64_t CacheBytes(int name, int64_t fallback) {
  long v = sysconf(name);
  return v > 0 ? v : fallback;
}

}  // namespace

// Operand bytes beyond which a product's B does not stay in the last-level
// cache (32 MiB on this machine class) and is streamed from memory.
constexpr int64_t kStreamedBytes = int64_t{32} << 20;

// Single-core work (in flops, some 15 us) below which waking more workers
// costs more than it saves: the host's pool wakes its workers for about
// 25 us per run in all, and a worker's share shorter than that is lost in it.
constexpr double kFlopsPerWorker = 1e6;

// Products of fewer than four rows run on the micro-kernel's one-row-block
// path at about a quarter of its four-row rate per row (each B load feeds m
// rows instead of four), so the same time per worker is that many fewer
// flops.
int WorkersFor(double flops, int64_t m, int available) {
  const double perWorker = kFlopsPerWorker * static_cast<double>(std::min<int64_t>(std::max<int64_t>(m, 1), 4)) / 4;
  return static_cast<int>(std::clamp<double>(flops / perWorker, 1.0, std::max(available, 1)));
}

// Whether handing the job a transposed copy of B pays: the job then packs
// every B tile into a contiguous panel instead of reading B in place, which
// runs the micro-kernel some 30 % faster once each packed tile serves many
// rows (docs/matmul-blocking.md). The copy costs about a nanosecond per
// element and thread.
bool TransposeBPays(int64_t m, int64_t n, int64_t k, bool transposeB, int64_t matrices, int64_t bMatrices, int workers,
                    int copyThreads) {
  if (transposeB || m < 64 || n < 64 || k < 64) return false;
  const double jobSeconds = 2.0 * m * n * k * matrices / (55e9 * workers);
  const double copySeconds = 1e-9 * k * n * bMatrices / copyThreads;
  return 0.3 * jobSeconds > copySeconds;
}

// Whether laying B out in panels pays for a single product: as for the
// transposed copy, and also for a B stored transposed, which the job would
// otherwise pack tile by tile in every band.
bool PanelsPay(int64_t m, int64_t n, int64_t k, int workers, int copyThreads) {
  if (m < 64 || n < 64 || k < 64) return false;
  const double jobSeconds = 2.0 * m * n * k / (55e9 * workers);
  const double copySeconds = 1e-9 * k * n / copyThreads;
  return 0.3 * jobSeconds > copySeconds;
}

// From eight rows (below, B is re-read by too few 4-row blocks to repay
// the copy) to the rows from which the panels pay, on one worker, for a B
// larger than L2 whose rows are a multiple of 4 KiB apart: read in place,
// every row of a B tile then falls into the same L1 sets, so that the
// re-reads of the 4-row blocks come from L2; B streams from memory either
// way.
bool DepthSlabsPay(int64_t m, int64_t n, int64_t k, int workers) {
  const int64_t l2 = CacheBytes(_SC_LEVEL2_CACHE_SIZE, 512 << 10);
  return workers == 1 && m >= 8 && m < 64 && n % 1024 == 0 && k >= 2 * kDepthSlab && 4 * k * n > l2;
}

// Half of L2 for the group's panels, when A (m x k) fits L2 on one worker;
// otherwise one group. With a larger A each group would read A from further
// away than the single pass, which walks every panel over one slab of A at a
// time (1024 cubed ran some 5 % slower in groups, 512 cubed some 6 % faster).
int64_t PanelGroupColumns(int64_t m, int64_t n, int64_t k, int workers) {
  constexpr int64_t w = PackedPanels::kPanelWidth;
  const int64_t l2 = CacheBytes(_SC_LEVEL2_CACHE_SIZE, 512 << 10);
  k = std::max<int64_t>(k, 1);
  if (workers != 1 || 4 * m * k > l2) return RoundUp(n, w);
  return std::max<int64_t>(1, l2 / 2 / (4 * w * k)) * w;
}

// The band width for one dimension of extent `extent`: a multiple of `step`
// up to `limit` minimising the busiest worker's share, rounds of bands
// times (band width + a fixed per-band cost in the same unit); ties go to
// the wider band. When bands at least `floor` wide can give every worker
// three or more, the choice is kept to those sizes instead: a worker slowed
// by anything else on its core then leaves bands for the others to steal
// rather than finishing last.
int64_t BalancedBand(int64_t extent, int64_t matrices, int workers, int64_t step, int64_t limit, int64_t floor,
                     int64_t perBand) {
  limit = std::max(step, std::min(limit, RoundUp(extent, step)));
  int64_t lowest = step;
  if (workers > 1 && floor < limit && CeilDiv(extent, floor) * matrices >= 3 * workers) {
    lowest = floor;
    limit = std::max(floor, std::min(limit, RoundUp(CeilDiv(extent * matrices, 3 * workers), step)));
  }
  int64_t best = limit, bestCost = INT64_MAX;
  for (int64_t band = limit; band >= lowest; band -= step) {
    const int64_t rounds = CeilDiv(CeilDiv(extent, band) * matrices, workers);
    const int64_t cost = rounds * (band + perBand);
    if (cost < bestCost) {
      best = band;
      bestCost = cost;
    }
  }
  return best;
}

MatMulBlocking ChooseMatMulBlocking(int64_t m, int64_t n, int64_t k, int64_t matrices, int workers, bool transposeA,
                                    bool transposeB) {
  const int64_t l1 = CacheBytes(_SC_LEVEL1_DCACHE_SIZE, 32 << 10);
  const int64_t l2 = CacheBytes(_SC_LEVEL2_CACHE_SIZE, 512 << 10);
  workers = std::max(workers, 1);
  matrices = std::max<int64_t>(matrices, 1);
  k = std::max<int64_t>(k, 1);
  MatMulBlocking b;
  if (n > m && m <= 32) {
    // Few rows: every B element is used by at most m rows, so the product
    // streams B. Shallow depth blocks over wide tiles make the micro-kernel
    // walk each B row sequentially (the hardware prefetchers follow) while
    // the depth block, at most the size of L1, stays cached for the 4-row
    // blocks that re-read it.
    b.blockM = static_cast<int32_t>(m);
    b.blockK = static_cast<int32_t>(std::min<int64_t>(k, 8));
    // Up to four rows there is a single row block and no re-read, so the
    // depth block need not fit L1: the widest tile gives the longest
    // sequential runs along the B rows for the prefetchers to follow.
    const int64_t widest = m <= 4 ? RoundUp(n, 8) : std::max<int64_t>(8, l1 / (4 * b.blockK) / 8 * 8);
    // Up to four rows with a B larger than the last-level cache the product
    // streams B from memory along its rows: a worker's band is then kept to
    // at least a page of each row (1024 columns) when that still gives every
    // worker three bands, and is otherwise cut for balance alone, since
    // shorter runs along each row defeat the prefetchers. A B that stays
    // cached is cut into more, narrower bands, which the workers steal from
    // each other.
    const bool streams = m <= 4 && 4 * k * n * matrices > kStreamedBytes;
    b.blockN = static_cast<int32_t>(BalancedBand(n, matrices, workers, 8, widest, streams ? 1024 : 64, 64));
    b.blocksPerBatch = static_cast<int32_t>(CeilDiv(n, b.blockN));
    return b;
  }
  // The micro-kernel re-reads a B tile once per 4 rows of the C tile, so the
  // tile must stay in cache. A packed (transposed) B tile is contiguous: a
  // deep one a single column block (24) wide stays in L1 (24 KiB) for every
  // 4-row block of a tall C tile, whose A slivers stream from L2, and the
  // tall tile repays the packing many times. (Three column blocks, 72 KiB,
  // come from L2 instead, and on all cores leave fewer bands to balance.)
  // A B tile read in place has rows N floats apart,
  // which for large or power-of-two N fall into the same cache sets; shallow
  // depth blocks keep it within the ways of L1 and L2.
  const bool packedB = transposeB;
  b.blockK = static_cast<int32_t>(std::min<int64_t>(k, packedB ? 256 : 64));
  const int64_t tileWidth = packedB ? 24 : std::max<int64_t>(96, std::min<int64_t>(384, l2 / 4 / (4 * b.blockK) / 8 * 8));
  // At most 256 rows: the A tile (rows x blockK) then stays in L2 while the
  // band's column tiles each run over it.
  const int64_t tallest = 256;
  // Fixed cost of a band in rows (or columns) of work: packing or first
  // reads of its B panel, and the call overhead of its tiles.
  const int64_t perBand = 20;
  if (n > m) {
    b.blockM = static_cast<int32_t>(std::min<int64_t>(RoundUp(m, 4), tallest));
    b.blockN = static_cast<int32_t>(
        BalancedBand(n, matrices, workers, 8, packedB ? tileWidth : std::max<int64_t>(tileWidth, 96), 24, perBand));
    b.blocksPerBatch = static_cast<int32_t>(CeilDiv(n, b.blockN));
  } else {
    b.blockN = static_cast<int32_t>(std::min(RoundUp(n, 8), tileWidth));
    b.blockM = static_cast<int32_t>(BalancedBand(m, matrices, workers, 4, tallest, packedB ? 32 : 16, perBand));
    b.blocksPerBatch = static_cast<int32_t>(CeilDiv(m, b.blockM));
  }
  (void)transposeA;
  return b;
}

}  // namespace jkhost
