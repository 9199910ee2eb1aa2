// MatMul and Gemm operators on MatMulJob.
#include "jkhost/ops/matmul.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "jkhost/errors.h"

namespace jkhost {

namespace {

constexpr int kMaxBatchDims = 8;  // entries of the job's batch walk

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t RoundUp(int64_t a, int64_t b) { return CeilDiv(a, b) * b; }

int64_t CacheBytes(int name, int64_t fallback) {
  long v = sysconf(name);
  return v > 0 ? v : fallback;
}

// Element offsets inside the job are signed 32-bit.
void CheckOffsets(const char* op, const char* what, int64_t elements) {
  if (elements > INT32_MAX)
    throw UnsupportedError(std::string(op) + ": " + what + " has " + std::to_string(elements) +
                           " elements, more than 32-bit offsets reach");
}

void CheckFloat(const char* op, const char* what, const Tensor& t) {
  if (t.dtype() != DType::F32)
    throw UnsupportedError(std::string(op) + ": " + what + " of type " + DTypeName(t.dtype()) +
                           " (only float32 is computed)");
}

// One MatMulJob: the product of every output matrix, with the batch walks.
struct Product {
  const float* a = nullptr;
  const float* b = nullptr;
  float* c = nullptr;
  int64_t m = 0, n = 0, k = 0;
  int64_t strideA = 0, strideB = 0, strideC = 0;
  bool transposeA = false, transposeB = false, accumulate = false;
  // Output batch dimensions, innermost first, and each operand's matrix
  // stride along them (0 where it is broadcast).
  std::vector<int64_t> batch, aStrides, bStrides;
};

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

void Run(Host& host, const char* op, Product p) {
  CompactBatch(op, p);
  int64_t matrices = 1;
  for (int64_t o : p.batch) matrices *= o;
  if (matrices == 0 || p.m == 0 || p.n == 0) return;

  const MatMulBlocking blocks =
      ChooseMatMulBlocking(p.m, p.n, p.k, matrices, host.workers(), p.transposeA, p.transposeB);
  const int64_t count = matrices * blocks.blocksPerBatch;
  if (count > INT32_MAX) throw UnsupportedError(std::string(op) + ": too many output tiles for 32-bit work indices");

  JkMatMulRecord r;
  std::memset(&r, 0, sizeof r);
  for (int d = 0; d < kMaxBatchDims; ++d) {
    r.aBatchDivisors[d] = 1;
    r.bBatchDivisors[d] = 1;
  }
  for (size_t d = 0; d < p.batch.size(); ++d) {
    r.aBatchDivisors[d] = r.bBatchDivisors[d] = static_cast<int32_t>(p.batch[d]);
    r.aBatchWeights[d] = static_cast<int32_t>(d == 0 ? p.aStrides[0] : p.aStrides[d] - p.batch[d - 1] * p.aStrides[d - 1]);
    r.bBatchWeights[d] = static_cast<int32_t>(d == 0 ? p.bStrides[0] : p.bStrides[d] - p.batch[d - 1] * p.bStrides[d - 1]);
  }
  r.a = p.a;
  r.b = p.b;
  r.c = p.c;
  r.m = static_cast<int32_t>(p.m);
  r.n = static_cast<int32_t>(p.n);
  r.k = static_cast<int32_t>(p.k);
  r.strideA = static_cast<int32_t>(p.strideA);
  r.strideB = static_cast<int32_t>(p.strideB);
  r.strideC = static_cast<int32_t>(p.strideC);
  r.transposeA = p.transposeA;
  r.transposeB = p.transposeB;
  r.accumulate = p.accumulate;
  r.blocksPerBatch = blocks.blocksPerBatch;
  r.blockM = blocks.blockM;
  r.blockN = blocks.blockN;
  r.blockK = blocks.blockK;
  host.Run(JobId::MatMulJob, r, static_cast<int32_t>(count));
}

}  // namespace

MatMulBlocking ChooseMatMulBlocking(int64_t m, int64_t n, int64_t k, int64_t matrices, int workers, bool transposeA,
                                    bool transposeB) {
  const int64_t l2 = CacheBytes(_SC_LEVEL2_CACHE_SIZE, 256 << 10);
  workers = std::max(workers, 1);
  MatMulBlocking b;
  // Depth block: deep enough that C is read and written rarely.
  b.blockK = static_cast<int32_t>(std::clamp<int64_t>(k, 1, 256));
  if (n > m) {
    // Bands of columns; each band covers all rows.
    b.blockM = static_cast<int32_t>(std::clamp<int64_t>(m, 1, 64));
    int64_t blockN = RoundUp(std::max<int64_t>(CeilDiv(n, 4 * workers), 8), 8);
    blockN = std::min<int64_t>(blockN, std::max<int64_t>(96, l2 / 2 / (4 * b.blockK) / 8 * 8));
    b.blockN = static_cast<int32_t>(std::min(blockN, RoundUp(n, 8)));
    b.blocksPerBatch = static_cast<int32_t>(CeilDiv(n, b.blockN));
  } else {
    // Bands of rows; each band covers all columns.
    b.blockN = static_cast<int32_t>(std::min<int64_t>(RoundUp(n, 8), 96));
    int64_t blockM = RoundUp(std::max<int64_t>(CeilDiv(m, 2 * workers), 4), 4);
    b.blockM = static_cast<int32_t>(std::min<int64_t>({blockM, 64, m}));
    b.blocksPerBatch = static_cast<int32_t>(CeilDiv(m, b.blockM));
  }
  (void)matrices;
  (void)transposeA;
  (void)transposeB;
  return b;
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
  Tensor y(DType::F32, out);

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
  CheckOffsets(op, "the output", m * n);
  Tensor y(DType::F32, {m, n});
  float* out = y.data<float>();

  // beta * C prefills the output and the product accumulates onto it.
  const bool addC = c && attributes.beta != 0.0f && c->size() > 0;
  if (addC) {
    const Shape& sc = c->shape();
    const int64_t cm = sc.size() == 2 ? sc[0] : 1;
    const int64_t cn = sc.empty() ? 1 : sc.back();
    const float* cv = c->data<float>();
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        const float v = cv[(cm == 1 ? 0 : i) * cn + (cn == 1 ? 0 : j)];
        out[i * n + j] = attributes.beta == 1.0f ? v : attributes.beta * v;
      }
  }

  // alpha scales a copy of the smaller operand.
  Tensor scaled;
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  if (attributes.alpha != 1.0f) {
    const bool scaleA = a.size() <= b.size();
    scaled = Tensor(DType::F32, scaleA ? a.shape() : b.shape());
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

}  // namespace jkhost
