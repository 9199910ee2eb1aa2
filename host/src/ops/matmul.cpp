// MatMul and Gemm operators on MatMulJob.
#include "jkhost/ops/matmul.h"
#include "jkhost/ops/utility.h"

#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffers.h"
#include "matmul_blocking.h"
#include "matmul_record.h"
#include "transpose.h"
#include "jkhost/errors.h"

namespace jkhost {

// The panel layout of a constant B and the run over it (prepared products
// below); the one-shot products take the same route when packing pays.
static int64_t PanelFloats(int64_t k, int64_t n);
static void PackPanelsInto(Host& host, float* out, const float* b, int64_t k, int64_t n, int64_t strideB,
                           bool transposed, float scale, int threads);
static void RunPanels(Host& host, const char* op, const float* a, bool transposeA, int64_t m, const float* panelData,
                      int64_t k, int64_t n, float* c, int64_t strideC, bool accumulate);

namespace {

constexpr int kMaxBatchDims = 8;  // entries of the job's batch walk

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t RoundUp(int64_t a, int64_t b) { return CeilDiv(a, b) * b; }

// Element offsets inside the job are signed 32-bit.
void CheckOffsets(const char* op, const char* what, int64_t elements) {
  if (elements > INT32_MAX)
    throw UnsupportedError(std::string(op) + ": " + what + " has " + std::to_string(elements) +
                           " elements, more than 32-bit offsets reach");
}

// Products of two dimensions are formed only after each is known to be below
// 2^31, so that they cannot wrap in 64 bits.
void CheckDimension(const char* op, const char* what, int64_t extent) {
  if (extent > INT32_MAX)
    throw UnsupportedError(std::string(op) + ": " + what + " of " + std::to_string(extent) +
                           " is more than 32-bit offsets reach");
}

void CheckFloat(const char* op, const char* what, const Tensor& t) {
  if (t.dtype() != DType::F32)
    throw UnsupportedError(std::string(op) + ": " + what + " of type " + DTypeName(t.dtype()) +
                           " (only float32 is computed)");
}

using Product = MatMulProduct;

// Batch dimensions as the job's walk wants them: dimensions of size 1
// dropped, neighbours that both operands step through contiguously merged.
void CompactBatch(const char* op, Product& p) {
  std::vector<int64_t> o, sa, sb;
  for (size_t d = 0; d < p.batch.size(); ++d) {
    if (p.batch[d] == 1) continue;
    if (!o.empty() && sa.back() * o.back() == p.aStrides[d] && sb.back() * o.back() == p.bStrides[d]) {
      o.back() *= p.batch[d];
      continue;
    }
    o.push_back(p.batch[d]);
    sa.push_back(p.aStrides[d]);
    sb.push_back(p.bStrides[d]);
  }
  if (o.size() > static_cast<size_t>(kMaxBatchDims))
    throw UnsupportedError(std::string(op) + ": the batch broadcast needs " + std::to_string(o.size()) +
                           " dimensions, more than " + std::to_string(kMaxBatchDims));
  p.batch = o;
  p.aStrides = sa;
  p.bStrides = sb;
}

// The threads a copy of `elements` floats is spread over, at most
// `workers`: one per 64 Ki elements (256 KiB), so that each thread's share
// outweighs waking it.
int CopyThreads(int64_t elements, int workers) {
  return static_cast<int>(std::clamp<int64_t>(elements >> 16, 1, std::max(workers, 1)));
}

// The run options of a product that wants `workers` workers: the host's
// defaults, whose explicit worker count (a caller's cap, the tests' splits)
// stands. Otherwise a product that wants fewer than the host's workers names
// its count, and one that wants them all takes the host's default count: the
// workers then help the caller, which does not wait for one that has not
// arrived by the time every band is handed out (a worker whose core is busy
// with something else would hold up the whole product).
RunOptions ProductOptions(Host& host, int workers) {
  RunOptions options = host.defaults();
  if (options.workers <= 0 && workers < host.workers()) options.workers = workers;
  return options;
}

// work(first, last) over [0, tasks) in `threads` contiguous ranges (at least
// one, at most `tasks`) on the host's pool, the calling thread taking the
// first.
template <typename Work>
void SpreadCopy(Host& host, int64_t tasks, int64_t threads, const Work& work) {
  threads = std::clamp<int64_t>(threads, 1, tasks);
  if (threads <= 1) {
    work(0, tasks);
    return;
  }
  host.ParallelFor(tasks, CeilDiv(tasks, threads), [&](int64_t first, int64_t last) { work(first, last); });
}

// count matrices of rows x columns, each `rows * columns` apart, transposed
// into columns x rows, spread over up to `threads` workers of the host's pool. 16 x 16 tiles of 4 x 4 blocks: a
// tile touches 16 source and 16 destination rows, few enough to stay cached
// when large power-of-two row strides put them all in the same cache sets.
// The copy lands in a workspace of the calling thread, kept and grown from
// call to call so that repeated products do not fault in fresh pages.
const float* TransposeMatrices(Host& host, const float* source, int64_t count, int64_t rows, int64_t columns,
                               int threads) {
  const int64_t size = rows * columns;
  thread_local std::vector<float> workspace;
  if (workspace.size() < static_cast<size_t>(count * size)) workspace.resize(static_cast<size_t>(count * size));
  float* dst = workspace.data();
  constexpr int64_t kTile = 16;
  const int64_t bandsPerMatrix = CeilDiv(columns, kTile);
  const int64_t tasks = count * bandsPerMatrix;
  auto work = [&](int64_t first, int64_t last) {
    for (int64_t task = first; task < last; ++task) {
      const int64_t j = task / bandsPerMatrix;
      const int64_t c0 = task % bandsPerMatrix * kTile, c1 = std::min(columns, c0 + kTile);
      const float* s = source + j * size;
      float* d = dst + j * size;
      for (int64_t r0 = 0; r0 < rows; r0 += kTile) {
        const int64_t r1 = std::min(rows, r0 + kTile);
        if (r1 - r0 == kTile && c1 - c0 == kTile) {
          for (int64_t c = c0; c < c1; c += 4)
            for (int64_t r = r0; r < r1; r += 4) Transpose4x4(s + r * columns + c, columns, d + c * rows + r, rows);
        } else {
          for (int64_t c = c0; c < c1; ++c)
            for (int64_t r = r0; r < r1; ++r) d[c * rows + r] = s[r * columns + c];
        }
      }
    }
  };
  SpreadCopy(host, tasks, CopyThreads(count * size, threads), work);
  return dst;
}

// Number of B matrices the batch walk reaches.
int64_t StoredMatrices(const std::vector<int64_t>& batch, const std::vector<int64_t>& strides) {
  int64_t last = 0;
  for (size_t d = 0; d < batch.size(); ++d) last += (batch[d] - 1) * strides[d];
  return last + 1;
}

// One product of a few rows by a large row-major B whose rows share their
// cache sets (DepthSlabsPay), slab by slab of kDepthSlab rows of B: each
// slab is copied into a workspace whose row stride is one cache line more
// than a multiple of 8 floats, so that the slab's rows fall into different
// sets, and one MatMulJob multiplies the matching columns of A by it into C
// in tiles kDepthSlabTile wide, whose B tile then stays in L1 for every
// 4-row block instead of coming from L2 for each. Later slabs accumulate
// onto C, so every element is the same fma chain in increasing k as in one
// record over B.
void RunDepthSlabs(Host& host, const Product& p) {
  const int64_t stride = RoundUp(p.n, 8) + 16;
  thread_local std::vector<float> slab;
  if (slab.size() < static_cast<size_t>(kDepthSlab * stride)) slab.resize(static_cast<size_t>(kDepthSlab * stride));
  MatMulBlocking blocks;
  blocks.blockM = static_cast<int32_t>(p.m);
  blocks.blockN = static_cast<int32_t>(std::min<int64_t>(kDepthSlabTile, RoundUp(p.n, 8)));
  blocks.blocksPerBatch = static_cast<int32_t>(CeilDiv(p.n, blocks.blockN));
  RunOptions options = host.defaults();
  options.workers = 1;
  // A (few rows, each as long as B is deep) likewise, so that the rows the
  // micro-kernel broadcasts from stay in L1 beside the B tile. A stored
  // transposed is packed by the job per tile.
  const float* aData = p.a;
  int64_t aStride = p.strideA;
  thread_local std::vector<float> aCopy;
  if (!p.transposeA) {
    aStride = RoundUp(p.k, 8) + 16;
    if (aCopy.size() < static_cast<size_t>(p.m * aStride)) aCopy.resize(static_cast<size_t>(p.m * aStride));
    for (int64_t r = 0; r < p.m; ++r)
      std::memcpy(aCopy.data() + r * aStride, p.a + r * p.strideA, static_cast<size_t>(p.k) * sizeof(float));
    aData = aCopy.data();
  }
  for (int64_t k0 = 0; k0 < p.k; k0 += kDepthSlab) {
    const int64_t depth = std::min(kDepthSlab, p.k - k0);
    for (int64_t q = 0; q < depth; ++q)
      std::memcpy(slab.data() + q * stride, p.b + (k0 + q) * p.strideB, static_cast<size_t>(p.n) * sizeof(float));
    Product s = p;
    s.a = p.transposeA ? p.a + k0 * p.strideA : aData + k0;
    s.strideA = aStride;
    s.b = slab.data();
    s.k = depth;
    s.strideB = stride;
    s.accumulate = p.accumulate || k0 > 0;
    blocks.blockK = static_cast<int32_t>(depth);
    JkMatMulRecord r = MatMulRecordFor(s, blocks);
    host.Run(JobId::MatMulJob, r, blocks.blocksPerBatch, options);
  }
}

void Run(Host& host, const char* op, Product p) {
  CompactBatch(op, p);
  int64_t matrices = 1;
  for (int64_t o : p.batch) matrices *= o;
  if (matrices == 0 || p.m == 0 || p.n == 0) return;

  const int workers = WorkersFor(2.0 * p.m * p.n * std::max<int64_t>(p.k, 1) * matrices, p.m, host.workers());
  const int64_t bMatrices = StoredMatrices(p.batch, p.bStrides);
  // B's copies (panels or a transposed copy) are spread over the product's
  // workers, one per 256 KiB of B.
  const int copyThreads = CopyThreads(p.k * p.n * bMatrices, workers);
  if (matrices == 1 && PanelsPay(p.m, p.n, p.k, workers, copyThreads)) {
    // B laid out in the panels the job reads in place, instead of a
    // transposed copy that every band packs again tile by tile: in one pass,
    // or on one worker with an A that fits L2 a group of panels at a time,
    // the group small enough to stay in L2 from its packing to its run (the
    // panels' stores then stay in L2 too, and every group reads A from it).
    const int64_t group = PanelGroupColumns(p.m, p.n, p.k, workers);
    thread_local std::vector<float> panels;
    const int64_t floats = PanelFloats(p.k, std::min(group, p.n));
    if (panels.size() < static_cast<size_t>(floats)) panels.resize(static_cast<size_t>(floats));
    for (int64_t c0 = 0; c0 < p.n; c0 += group) {
      const int64_t columns = std::min(group, p.n - c0);
      PackPanelsInto(host, panels.data(), p.transposeB ? p.b + c0 * p.strideB : p.b + c0, p.k, columns, p.strideB,
                     p.transposeB, 1.0f, copyThreads);
      RunPanels(host, op, p.a, p.transposeA, p.m, panels.data(), p.k, columns, p.c + c0, p.n, p.accumulate);
    }
    return;
  }
  if (matrices == 1 && !p.transposeB && DepthSlabsPay(p.m, p.n, p.k, workers)) {
    RunDepthSlabs(host, p);
    return;
  }
  if (TransposeBPays(p.m, p.n, p.k, p.transposeB, matrices, bMatrices, workers, copyThreads)) {
    p.b = TransposeMatrices(host, p.b, bMatrices, p.k, p.n, copyThreads);
    p.strideB = p.k;
    p.transposeB = true;
  }
  const MatMulBlocking blocks = ChooseMatMulBlocking(p.m, p.n, p.k, matrices, workers, p.transposeA, p.transposeB);
  const int64_t count = matrices * blocks.blocksPerBatch;
  if (count > INT32_MAX) throw UnsupportedError(std::string(op) + ": too many output tiles for 32-bit work indices");

  JkMatMulRecord r = MatMulRecordFor(p, blocks);
  const RunOptions options = ProductOptions(host, workers);
  if (matrices == 1 && count < workers && p.n >= 16) {
    // Too few bands for the workers: the columns are cut into slabs, each
    // slab one record with bands of its own, all run together. Every
    // element is still the same fma chain, so the slabs give these bits.
    const int64_t slabs = std::min<int64_t>(CeilDiv(p.n, 8), CeilDiv(workers, count));
    const int64_t width = RoundUp(CeilDiv(p.n, slabs), 8);
    // The slabs' bands are balanced over the workers together: each slab's
    // bands balanced on their own would leave every slab a last round.
    const int64_t slabCount = CeilDiv(p.n, width);
    std::vector<JkMatMulRecord> records;
    for (int64_t c0 = 0; c0 < p.n; c0 += width) {
      JkMatMulRecord s = r;
      const int64_t w = std::min(width, p.n - c0);
      s.b = p.transposeB ? p.b + c0 * p.strideB : p.b + c0;
      s.c = p.c + c0;
      s.n = static_cast<int32_t>(w);
      const MatMulBlocking sb = ChooseMatMulBlocking(p.m, w, p.k, slabCount, workers, p.transposeA, p.transposeB);
      s.blocksPerBatch = sb.blocksPerBatch;
      s.blockM = sb.blockM;
      s.blockN = sb.blockN;
      s.blockK = sb.blockK;
      records.push_back(s);
    }
    std::vector<JobInstance> instances;
    for (JkMatMulRecord& s : records) instances.push_back({JobId::MatMulJob, &s, sizeof s, s.blocksPerBatch});
    try {
      host.RunInstances(instances, options);
    } catch (const InstanceError& e) {
      throw KernelError(e.typeName(), e.message());
    }
    return;
  }
  host.Run(JobId::MatMulJob, r, static_cast<int32_t>(count), options);
}

}  // namespace

void MatMulInto(Host& host, const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k,
                bool transposeA, bool transposeB, bool accumulate) {
  const char* op = "MatMulInto";
  if (m < 0 || n < 0 || k < 0) throw ShapeError("MatMulInto: negative dimension");
  CheckDimension(op, "M", m);
  CheckDimension(op, "N", n);
  CheckDimension(op, "K", k);
  CheckOffsets(op, "A", m * k);
  CheckOffsets(op, "B", k * n);
  CheckOffsets(op, "C", m * n);
  if (m * n > 0 && (!c || (k > 0 && (!a || !b)))) throw ShapeError("MatMulInto: null buffer");
  // C is written tile by tile while A and B are still read: in place (C on A
  // or B) the later tiles would read what the earlier ones wrote.
  const size_t cBytes = static_cast<size_t>(m * n) * sizeof(float);
  if (m * n > 0 && k > 0) {
    if (BuffersOverlap(c, cBytes, a, static_cast<size_t>(m * k) * sizeof(float)))
      throw ShapeError("MatMulInto: C overlaps A (the product is not computed in place)");
    if (BuffersOverlap(c, cBytes, b, static_cast<size_t>(k * n) * sizeof(float)))
      throw ShapeError("MatMulInto: C overlaps B (the product is not computed in place)");
  }
  Product p;
  p.a = a;
  p.b = b;
  p.c = c;
  p.m = m;
  p.n = n;
  p.k = k;
  p.strideA = transposeA ? m : k;
  p.strideB = transposeB ? k : n;
  p.strideC = n;
  p.transposeA = transposeA;
  p.transposeB = transposeB;
  p.accumulate = accumulate;
  Run(host, op, p);
}

Tensor MatMul(Host& host, const Tensor& a, const Tensor& b) {
  const char* op = "MatMul";
  CheckFloat(op, "A", a);
  CheckFloat(op, "B", b);
  if (a.rank() == 0 || b.rank() == 0) throw ShapeError("MatMul: operands must have at least one dimension");
  // 1-D operands: A [K] is a row [1, K], B [K] a column [K, 1]; the promoted
  // dimension is dropped from the output.
  Shape sa = a.shape(), sb = b.shape();
  if (sa.size() == 1) sa.insert(sa.begin(), 1);
  if (sb.size() == 1) sb.push_back(1);
  const int64_t m = sa[sa.size() - 2], k = sa.back(), n = sb.back();
  if (sb[sb.size() - 2] != k)
    throw ShapeError("MatMul: A " + ShapeString(a.shape()) + " and B " + ShapeString(b.shape()) +
                     " do not share the inner dimension");
  // Broadcast batch dimensions, right-aligned.
  const size_t ra = sa.size() - 2, rb = sb.size() - 2, rank = std::max(ra, rb);
  Shape batch(rank);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t da = i + ra >= rank ? sa[i + ra - rank] : 1;
    const int64_t db = i + rb >= rank ? sb[i + rb - rank] : 1;
    if (da != db && da != 1 && db != 1)
      throw ShapeError("MatMul: batch dimensions of A " + ShapeString(a.shape()) + " and B " +
                       ShapeString(b.shape()) + " do not broadcast");
    batch[i] = da == 1 ? db : da;
  }
  Shape out = batch;
  if (a.rank() > 1) out.push_back(m);
  if (b.rank() > 1) out.push_back(n);
  CheckOffsets(op, "A", a.size());
  CheckOffsets(op, "B", b.size());
  CheckOffsets(op, "the output", ElementCount(out));
  Tensor y(DType::F32, out, "MatMul output");
  // Nothing to compute. Past here every batch dimension is at least 1, so
  // the products of the operands' batch dimensions below are bounded by the
  // element counts checked above; with a zero among them they are not (an
  // empty operand may carry any other dimensions) and could wrap.
  if (y.size() == 0) return y;

  Product p;
  p.a = a.data<float>();
  p.b = b.data<float>();
  p.c = y.data<float>();
  p.m = m;
  p.n = n;
  p.k = k;
  p.strideA = k;
  p.strideB = n;
  p.strideC = n;
  // Matrix strides along each batch dimension, innermost first.
  int64_t strideA = 1, strideB = 1;
  for (size_t j = 0; j < rank; ++j) {
    const size_t i = rank - 1 - j;
    const int64_t da = i + ra >= rank ? sa[i + ra - rank] : 1;
    const int64_t db = i + rb >= rank ? sb[i + rb - rank] : 1;
    p.batch.push_back(batch[i]);
    p.aStrides.push_back(da == 1 ? 0 : strideA);
    p.bStrides.push_back(db == 1 ? 0 : strideB);
    strideA *= da;
    strideB *= db;
  }
  Run(host, op, p);
  return y;
}

namespace {

// Gemm fills rows of a column-broadcast C by a ReplicateBlockJob per row
// from this length on.
constexpr int64_t kRowsFilledByJob = 64;

// Writes beta * C, broadcast, into the m x n output when it contributes
// (C given, beta nonzero, C not empty); returns whether it did.
bool PrefillC(Host& host, const Tensor* c, float beta, float* out, int64_t m, int64_t n) {
  const bool addC = c && beta != 0.0f && c->size() > 0;
  if (addC && m > 0 && n > 0) {
    const Shape& sc = c->shape();
    const int64_t cm = sc.size() == 2 ? sc[0] : 1;
    const int64_t cn = sc.empty() ? 1 : sc.back();
    const float* cv = c->data<float>();
    auto scaled = [&](int64_t at) { return beta == 1.0f ? cv[at] : beta * cv[at]; };
    if (cm == m && cn == n && m * n > 1) {
      // A whole matrix: a scaled copy, nothing repeats.
      for (int64_t i = 0; i < m * n; ++i) out[i] = scaled(i);
    } else if (cn == n && n > 1) {
      // One row: written once as the first output row, then replicated.
      for (int64_t j = 0; j < n; ++j) out[j] = scaled(j);
      ReplicateBlock(host, out + n, out, n, m - 1);
    } else if (cm == m && m > 1) {
      // One value per row, repeated along it: by replication when the rows
      // are long enough to pay for a job each, directly otherwise.
      if (n >= kRowsFilledByJob) {
        for (int64_t i = 0; i < m; ++i) FillF32(host, out + i * n, scaled(i), n);
      } else {
        for (int64_t i = 0; i < m; ++i)
          for (int64_t j = 0; j < n; ++j) out[i * n + j] = scaled(i);
      }
    } else {
      FillF32(host, out, scaled(0), m * n);
    }
  }
  return addC;
}

// Whether C of shape sc broadcasts to [m, n].
bool Broadcasts(const Shape& sc, int64_t m, int64_t n) {
  bool ok = sc.size() <= 2;
  for (size_t i = 0; ok && i < sc.size(); ++i) {
    const int64_t target = (sc.size() - i == 1) ? n : m;
    ok = sc[i] == target || sc[i] == 1;
  }
  return ok;
}

}  // namespace

Tensor Gemm(Host& host, const Tensor& a, const Tensor& b, const Tensor* c, const GemmAttributes& attributes) {
  const char* op = "Gemm";
  CheckFloat(op, "A", a);
  CheckFloat(op, "B", b);
  if (c) CheckFloat(op, "C", *c);
  if (a.rank() != 2 || b.rank() != 2)
    throw ShapeError("Gemm: A " + ShapeString(a.shape()) + " and B " + ShapeString(b.shape()) + " must be 2-D");
  const int64_t m = attributes.transA ? a.dim(1) : a.dim(0);
  const int64_t k = attributes.transA ? a.dim(0) : a.dim(1);
  const int64_t kb = attributes.transB ? b.dim(1) : b.dim(0);
  const int64_t n = attributes.transB ? b.dim(0) : b.dim(1);
  if (k != kb)
    throw ShapeError("Gemm: A " + ShapeString(a.shape()) + " and B " + ShapeString(b.shape()) +
                     " do not share the inner dimension under transA/transB");
  if (c) {
    const Shape& sc = c->shape();
    bool ok = sc.size() <= 2;
    for (size_t i = 0; ok && i < sc.size(); ++i) {
      const int64_t target = (sc.size() - i == 1) ? n : m;
      ok = sc[i] == target || sc[i] == 1;
    }
    if (!ok) throw ShapeError("Gemm: C " + ShapeString(sc) + " does not broadcast to [" + std::to_string(m) + ", " +
                              std::to_string(n) + "]");
  }
  CheckOffsets(op, "A", a.size());
  CheckOffsets(op, "B", b.size());
  CheckDimension(op, "M", m);
  CheckDimension(op, "N", n);
  CheckOffsets(op, "the output", m * n);
  Tensor y(DType::F32, {m, n}, "Gemm output");
  float* out = y.data<float>();

  // beta * C prefills the output and the product accumulates onto it.
  const bool addC = PrefillC(host, c, attributes.beta, out, m, n);
  // alpha scales a copy of the smaller operand.
  Tensor scaled;
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  if (attributes.alpha != 1.0f) {
    const bool scaleA = a.size() <= b.size();
    scaled = Tensor(DType::F32, scaleA ? a.shape() : b.shape(), "Gemm scaled operand");
    const float* from = scaleA ? pa : pb;
    float* to = scaled.data<float>();
    for (int64_t i = 0; i < scaled.size(); ++i) to[i] = attributes.alpha * from[i];
    (scaleA ? pa : pb) = to;
  }

  Product p;
  p.a = pa;
  p.b = pb;
  p.c = out;
  p.m = m;
  p.n = n;
  p.k = k;
  p.strideA = a.dim(1);
  p.strideB = b.dim(1);
  p.strideC = n;
  p.transposeA = attributes.transA;
  p.transposeB = attributes.transB;
  p.accumulate = addC;
  Run(host, op, p);
  return y;
}

// ---- prepared products --------------------------------------------------------

static int64_t PanelFloats(int64_t k, int64_t n) {
  constexpr int64_t w = PackedPanels::kPanelWidth;
  if (k == 0 || n == 0) return 0;
  const int64_t panels = CeilDiv(n, w);
  return (panels - 1) * k * w + k * RoundUp(n - (panels - 1) * w, 8);
}

// The panels are written a block of kPackRows rows at a time, panel after
// panel within the block: the block's rows of B (or, transposed, its
// columns) are read from near by for every panel, instead of B being walked
// once per panel a short piece per row at a large stride, which the
// prefetchers do not follow. Full panels of a row-major B move as one
// fixed-size copy per row and transposed ones in 4 x 4 transposes; the
// copies are exact and the scale is the one multiply per element it was.
static void PackPanelsInto(Host& host, float* out, const float* b, int64_t k, int64_t n, int64_t strideB,
                           bool transposed, float scale, int threads) {
  constexpr int64_t w = PackedPanels::kPanelWidth;
  constexpr int64_t kPackRows = 16;
  if (k == 0 || n == 0) return;
  const int64_t panels = CeilDiv(n, w);
  auto work = [&](int64_t first, int64_t last) {
    for (int64_t q0 = 0; q0 < k; q0 += kPackRows) {
      const int64_t q1 = std::min(k, q0 + kPackRows);
      for (int64_t panel = first; panel < last; ++panel) {
        const int64_t c0 = panel * w, width = std::min(w, n - c0), stride = RoundUp(width, 8);
        float* d = out + panel * k * w;
        int64_t q = q0;
        if (width == w && !transposed) {
          for (; q < q1; ++q) {
            std::memcpy(d + q * w, b + q * strideB + c0, sizeof(float) * w);
          }
        } else if (width == w) {
          for (; q + 4 <= q1; q += 4)
            for (int64_t j = 0; j < w; j += 4) Transpose4x4(b + (c0 + j) * strideB + q, strideB, d + q * w + j, w);
        }
        for (; q < q1; ++q) {
          float* row = d + q * stride;
          if (transposed) {
            for (int64_t j = 0; j < width; ++j) row[j] = b[(c0 + j) * strideB + q];
          } else {
            const float* from = b + q * strideB + c0;
            for (int64_t j = 0; j < width; ++j) row[j] = from[j];
          }
          for (int64_t j = width; j < stride; ++j) row[j] = 0.0f;
        }
        if (scale != 1.0f)
          for (float* v = d + q0 * stride; v < d + q1 * stride; ++v) *v = scale * *v;
      }
    }
  };
  SpreadCopy(host, panels, std::min<int64_t>(threads, k * n >> 16), work);
}

namespace {

// B (k x n, or stored n x k with transposed), optionally scaled, into panels.
PackedPanels PackPanels(Host& host, const float* b, int64_t k, int64_t n, int64_t strideB, bool transposed,
                        float scale, bool rowMajor) {
  PackedPanels p;
  p.k = k;
  p.n = n;
  p.rowMajor = rowMajor;
  if (k == 0 || n == 0) return p;
  if (rowMajor) {
    p.data = Tensor(DType::F32, {k, n});
    float* out = p.data.data<float>();
    for (int64_t q = 0; q < k; ++q)
      for (int64_t j = 0; j < n; ++j) {
        const float v = transposed ? b[j * strideB + q] : b[q * strideB + j];
        out[q * n + j] = scale == 1.0f ? v : scale * v;
      }
    return p;
  }
  p.data = Tensor(DType::F32, {PanelFloats(k, n)});
  PackPanelsInto(host, p.data.data<float>(), b, k, n, strideB, transposed, scale, host.workers());
  return p;
}

}  // namespace

// C (m x n, row stride strideC) = or += A' * B over the panels, one
// MatMulJob record per panel, all run together. A' is A (m x k, row stride
// k) or, with transposeA, the transpose of A stored k x m.
static void RunPanels(Host& host, const char* op, const float* a, bool transposeA, int64_t m, const float* panelData,
               int64_t k, int64_t n, float* c, int64_t strideC, bool accumulate) {
  if (m == 0 || n == 0) return;
  CheckDimension(op, "M", m);
  CheckOffsets(op, "A", m * k);
  CheckOffsets(op, "the output", m * n);
  constexpr int64_t w = PackedPanels::kPanelWidth;
  const int64_t panels = CeilDiv(n, w);
  const int workers = WorkersFor(2.0 * m * n * std::max<int64_t>(k, 1), m, host.workers());
  const RunOptions options = ProductOptions(host, workers);
  const int bandWorkers = options.workers > 0 ? options.workers : workers;
  // A depth block of 256 keeps the 24-wide panel block (24 KiB) in L1 for
  // every 4-row block of the band; a band of at most 256 rows keeps its A
  // tile in L2. The rows are cut into slabs whose A (some 2 MiB) stays in
  // the caches while one worker walks the panels of the slab: one record
  // per slab and panel, slab after slab, so that the workers start on
  // different slabs and each reads A from near by rather than all of A once
  // per panel.
  const int32_t blockK = static_cast<int32_t>(std::clamp<int64_t>(k, 1, 256));
  int64_t slabRows = std::min(m, std::max<int64_t>(16, (int64_t{2} << 20) / (4 * std::max<int64_t>(k, 1)) / 4 * 4));
  int64_t slabs = CeilDiv(m, slabRows);
  const int64_t band = BalancedBand(slabRows, panels * slabs, bandWorkers, 4, 256, 16, 20);
  // On several workers, when a band's A fits half of L2, every slab is one
  // band: its records, one band each, then follow one another panel after
  // panel, and a worker that walks them from its starting point keeps its
  // band's A in its own L2 for every panel it takes. With several bands per
  // record a worker would take any band of each panel it passes and read
  // every slab's A from further away. (On one worker the bands of a record
  // run back to back over a panel that is still cached; a larger band's A
  // comes from further away either way.)
  const int64_t l2 = std::max<long>(sysconf(_SC_LEVEL2_CACHE_SIZE), 512 << 10);
  if (bandWorkers > 1 && band < slabRows && 4 * band * std::max<int64_t>(k, 1) <= l2 / 2) {
    slabRows = band;
    slabs = CeilDiv(m, slabRows);
  }
  std::vector<JkMatMulRecord> records(static_cast<size_t>(panels * slabs));
  std::vector<JobInstance> instances;
  instances.reserve(records.size());
  for (int64_t slab = 0; slab < slabs; ++slab) {
    const int64_t r0 = slab * slabRows, rows = std::min(slabRows, m - r0);
    for (int64_t panel = 0; panel < panels; ++panel) {
      const int64_t c0 = panel * w, width = std::min(w, n - c0);
      Product p;
      p.a = a + (transposeA ? r0 : r0 * k);
      p.b = panelData ? panelData + panel * k * w : nullptr;
      p.c = c + r0 * strideC + c0;
      p.m = rows;
      p.n = width;
      p.k = k;
      p.strideA = transposeA ? m : k;
      p.strideB = RoundUp(width, 8);
      p.strideC = strideC;
      p.transposeA = transposeA;
      p.accumulate = accumulate;
      MatMulBlocking blocks;
      blocks.blockK = blockK;
      blocks.blockN = static_cast<int32_t>(RoundUp(width, 8));
      // Wider than tall: bands along the panel's columns, one band of every
      // row. Otherwise bands of rows.
      blocks.blockM = static_cast<int32_t>(width > rows ? rows : band);
      blocks.blocksPerBatch = static_cast<int32_t>(width > rows ? 1 : CeilDiv(rows, band));
      JkMatMulRecord& r = records[static_cast<size_t>(slab * panels + panel)];
      r = MatMulRecordFor(p, blocks);
      instances.push_back({JobId::MatMulJob, &r, sizeof r, r.blocksPerBatch});
    }
  }
  try {
    host.RunInstances(instances, options);
  } catch (const InstanceError& e) {
    throw KernelError(e.typeName(), e.message());
  }
}

// The entries of the convolution's product route (matmul_blocking.h).
int64_t PanelLayoutFloats(int64_t k, int64_t n) { return PanelFloats(k, n); }

void PackTransposedPanels(Host& host, const float* b, int64_t k, int64_t n, PackedPanels& out) {
  out = PackPanels(host, b, k, n, k, true, 1.0f, false);
}

void RunPanelProduct(Host& host, const char* op, const float* a, int64_t m, const float* panels, int64_t k, int64_t n,
                     float* c, int64_t strideC) {
  RunPanels(host, op, a, false, m, panels, k, n, c, strideC, false);
}

namespace {

const float* PanelData(const PackedPanels& p) { return p.data.size() > 0 ? p.data.data<float>() : nullptr; }

// C (m x n) = or += A' * B with a prepared B, on the route of its layout.
void RunPrepared(Host& host, const char* op, const float* a, bool transposeA, int64_t m, const PackedPanels& b,
                 float* c, bool accumulate) {
  if (!b.rowMajor) {
    RunPanels(host, op, a, transposeA, m, PanelData(b), b.k, b.n, c, b.n, accumulate);
    return;
  }
  if (m == 0 || b.n == 0) return;
  CheckDimension(op, "M", m);
  CheckOffsets(op, "A", m * b.k);
  Product p;
  p.a = a;
  p.b = PanelData(b);
  p.c = c;
  p.m = m;
  p.n = b.n;
  p.k = b.k;
  p.strideA = transposeA ? m : b.k;
  p.strideB = b.n;
  p.strideC = b.n;
  p.transposeA = transposeA;
  p.accumulate = accumulate;
  Run(host, op, p);
}

}  // namespace

PreparedMatMul PrepareMatMul(Host& host, const Tensor& b, int64_t expectedRows) {
  const char* op = "MatMul";
  CheckFloat(op, "B", b);
  if (b.rank() == 0) throw ShapeError("MatMul: operands must have at least one dimension");
  if (b.rank() > 2)
    throw UnsupportedError("MatMul: a prepared B has one or two dimensions, has " + ShapeString(b.shape()));
  CheckOffsets(op, "B", b.size());
  const int64_t k = b.dim(0), n = b.rank() == 2 ? b.dim(1) : 1;
  CheckDimension(op, "K", k);
  CheckDimension(op, "N", n);
  PreparedMatMul p;
  p.bShape_ = b.shape();
  const bool rowMajor = expectedRows > 0 && expectedRows < kRowMajorBelowRows;
  p.b_ = PackPanels(host, b.data<float>(), k, n, n, false, 1.0f, rowMajor);
  return p;
}

// An output tensor given to RunInto: float32 of exactly the shape, apart
// from the operand.
static void CheckInto(const char* op, const Tensor& a, const Tensor& y, const Shape& shape) {
  if (y.dtype() != DType::F32 || y.shape() != shape)
    throw ShapeError(std::string(op) + ": the output tensor is " + DTypeName(y.dtype()) + " " + ShapeString(y.shape()) +
                     ", expected float32 " + ShapeString(shape));
  const auto pa = reinterpret_cast<uintptr_t>(a.raw()), py = reinterpret_cast<uintptr_t>(y.raw());
  if (a.bytes() > 0 && y.bytes() > 0 && pa < py + y.bytes() && py < pa + a.bytes())
    throw ShapeError(std::string(op) + ": the output tensor overlaps an input");
}

Tensor PreparedMatMul::Run(Host& host, const Tensor& a) const {
  Tensor y;
  Compute(host, a, nullptr, &y);
  return y;
}

void PreparedMatMul::RunInto(Host& host, const Tensor& a, Tensor& y) const { Compute(host, a, &y, nullptr); }

void PreparedMatMul::Compute(Host& host, const Tensor& a, Tensor* into, Tensor* fresh) const {
  const char* op = "MatMul";
  if (bShape_.empty()) throw ShapeError("MatMul: the prepared product is empty");
  CheckFloat(op, "A", a);
  if (a.rank() == 0) throw ShapeError("MatMul: operands must have at least one dimension");
  const int64_t k = a.shape().back();
  if (k != b_.k)
    throw ShapeError("MatMul: A " + ShapeString(a.shape()) + " and B " + ShapeString(bShape_) +
                     " do not share the inner dimension");
  // A's batch dimensions and rows stack into one tall product: B is shared
  // and C is laid out in the same order.
  Shape out(a.shape().begin(), a.shape().end() - 1);
  if (bShape_.size() == 2) out.push_back(b_.n);
  CheckOffsets(op, "A", a.size());
  CheckOffsets(op, "the output", ElementCount(out));
  if (into) {
    CheckInto(op, a, *into, out);
  } else {
    *fresh = Tensor(DType::F32, out);
    into = fresh;
  }
  const int64_t rows = k > 0 ? a.size() / k : ElementCount(Shape(a.shape().begin(), a.shape().end() - 1));
  RunPrepared(host, op, a.data<float>(), false, rows, b_, into->data<float>(), false);
}

PreparedGemm PrepareGemm(Host& host, const Tensor& b, const Tensor* c, const GemmAttributes& attributes,
                         int64_t expectedRows) {
  const char* op = "Gemm";
  CheckFloat(op, "B", b);
  if (c) CheckFloat(op, "C", *c);
  if (b.rank() != 2) throw ShapeError("Gemm: B " + ShapeString(b.shape()) + " must be 2-D");
  if (c && c->rank() > 2) throw ShapeError("Gemm: C " + ShapeString(c->shape()) + " has more than two dimensions");
  CheckOffsets(op, "B", b.size());
  const int64_t k = attributes.transB ? b.dim(1) : b.dim(0);
  const int64_t n = attributes.transB ? b.dim(0) : b.dim(1);
  CheckDimension(op, "N", n);
  CheckDimension(op, "K", k);
  if (c && c->rank() >= 1 && c->shape().back() != n && c->shape().back() != 1)
    throw ShapeError("Gemm: C " + ShapeString(c->shape()) + " does not broadcast to [M, " + std::to_string(n) + "]");
  PreparedGemm p;
  p.attributes_ = attributes;
  p.bShape_ = b.shape();
  const bool rowMajor = expectedRows > 0 && expectedRows < kRowMajorBelowRows;
  p.b_ = PackPanels(host, b.data<float>(), k, n, b.dim(1), attributes.transB, 1.0f, rowMajor);
  // Gemm scales the smaller of A and B by alpha; a run whose A is larger
  // than B reads the scaled panels.
  if (attributes.alpha != 1.0f)
    p.scaledB_ = PackPanels(host, b.data<float>(), k, n, b.dim(1), attributes.transB, attributes.alpha, rowMajor);
  if (c) {
    p.hasC_ = true;
    p.c_ = Tensor(DType::F32, c->shape());
    if (c->bytes() > 0) std::memcpy(p.c_.raw(), c->raw(), c->bytes());
  }
  return p;
}

Tensor PreparedGemm::Run(Host& host, const Tensor& a) const {
  Tensor y;
  Compute(host, a, nullptr, &y);
  return y;
}

void PreparedGemm::RunInto(Host& host, const Tensor& a, Tensor& y) const { Compute(host, a, &y, nullptr); }

void PreparedGemm::Compute(Host& host, const Tensor& a, Tensor* into, Tensor* fresh) const {
  const char* op = "Gemm";
  if (bShape_.empty()) throw ShapeError("Gemm: the prepared product is empty");
  CheckFloat(op, "A", a);
  if (a.rank() != 2) throw ShapeError("Gemm: A " + ShapeString(a.shape()) + " must be 2-D");
  const int64_t m = attributes_.transA ? a.dim(1) : a.dim(0);
  const int64_t k = attributes_.transA ? a.dim(0) : a.dim(1);
  const int64_t n = b_.n;
  if (k != b_.k)
    throw ShapeError("Gemm: A " + ShapeString(a.shape()) + " and B " + ShapeString(bShape_) +
                     " do not share the inner dimension under transA/transB");
  if (hasC_ && !Broadcasts(c_.shape(), m, n))
    throw ShapeError("Gemm: C " + ShapeString(c_.shape()) + " does not broadcast to [" + std::to_string(m) + ", " +
                     std::to_string(n) + "]");
  CheckOffsets(op, "A", a.size());
  CheckDimension(op, "M", m);
  CheckOffsets(op, "the output", m * n);
  if (into) {
    CheckInto(op, a, *into, {m, n});
  } else {
    *fresh = Tensor(DType::F32, {m, n});
    into = fresh;
  }
  Tensor& y = *into;
  const bool addC = PrefillC(host, hasC_ ? &c_ : nullptr, attributes_.beta, y.data<float>(), m, n);
  const float* pa = a.data<float>();
  const PackedPanels* pb = &b_;
  Tensor scaled;
  if (attributes_.alpha != 1.0f) {
    if (a.size() <= ElementCount(bShape_)) {
      scaled = Tensor(DType::F32, a.shape());
      float* to = scaled.data<float>();
      for (int64_t i = 0; i < scaled.size(); ++i) to[i] = attributes_.alpha * pa[i];
      pa = to;
    } else {
      pb = &scaledB_;
    }
  }
  RunPrepared(host, op, pa, attributes_.transA, m, *pb, y.data<float>(), addC);
}

}  // namespace jkhost
