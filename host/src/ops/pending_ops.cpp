// Placeholders for the operators that are built on other branches: each one
// reports itself as not built, so callers treat it as unsupported.
// Removed when the operators are merged.
#include "jkhost/errors.h"
#include "jkhost/ops.h"

namespace jkhost {

namespace {
[[noreturn]] void NotBuilt() { throw UnsupportedError("not built"); }
}  // namespace

Tensor MaxPool(Host&, const Tensor&, const PoolAttributes&) { NotBuilt(); }
Tensor AveragePool(Host&, const Tensor&, const PoolAttributes&) { NotBuilt(); }
Tensor GlobalMaxPool(Host&, const Tensor&) { NotBuilt(); }
Tensor GlobalAveragePool(Host&, const Tensor&) { NotBuilt(); }
Tensor Conv(Host&, const Tensor&, const Tensor&, const Tensor*, const ConvAttributes&) { NotBuilt(); }
Tensor MatMul(Host&, const Tensor&, const Tensor&) { NotBuilt(); }
Tensor Gemm(Host&, const Tensor&, const Tensor&, const Tensor*, const GemmAttributes&) { NotBuilt(); }
Tensor Reduce(Host&, ReduceOp, const Tensor&, const ReduceAttributes&) { NotBuilt(); }
Tensor ArgMax(Host&, const Tensor&, int64_t, bool, bool) { NotBuilt(); }
Tensor ArgMin(Host&, const Tensor&, int64_t, bool, bool) { NotBuilt(); }
Tensor Hardmax(Host&, const Tensor&, int64_t) { NotBuilt(); }
Tensor CumSum(Host&, const Tensor&, int64_t, bool, bool) { NotBuilt(); }

}  // namespace jkhost
