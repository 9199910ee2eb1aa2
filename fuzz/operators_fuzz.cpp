// Fuzz target: the validation of the host's operators. One input names an
// operator with its tensors (shapes, data types, values) and attributes
// (operator_input.h). The operator must either run or refuse with a clear
// error: ShapeError or UnsupportedError (MemoryBudgetError among them), or a
// kernel's report that its scratch could not be allocated. Any other
// exception, a crash, a sanitizer report or a hang is a finding.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <typeinfo>

#include "fuzz_common.h"
#include "jkhost/budget.h"
#include "jkhost/ops.h"
#include "operator_input.h"

namespace {

using jkhost::DType;
using jkhost::Tensor;
using jkfuzz::Reader;

// The tensor a field describes; creating it may itself be refused (a shape
// that overflows, or past the budget), which ends the input as refused.
Tensor MakeTensor(const jkfuzz::TensorField& f) {
  const DType dtype = jkfuzz::kDTypes[f.dtype % 5];
  Tensor t(dtype, f.shape, "fuzz input");
  const int64_t n = t.size();
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f};
  for (int64_t i = 0; i < n; ++i) {
    const int64_t v = (i * 7 + f.fill) % 13 - 6;
    switch (dtype) {
      case DType::F32:
        t.data<float>()[i] = (f.fill & 0x80) && i % 11 == f.fill % 11 ? specials[i % 4] : static_cast<float>(v) * 0.5f;
        break;
      case DType::I32: t.data<int32_t>()[i] = static_cast<int32_t>(v); break;
      case DType::I64: t.data<int64_t>()[i] = v; break;
      case DType::U8: t.data<uint8_t>()[i] = static_cast<uint8_t>(v + 6); break;
      case DType::Bool: t.data<uint8_t>()[i] = static_cast<uint8_t>(v & 1); break;
    }
  }
  return t;
}

void ReadWindow(Reader& r, jkhost::WindowAttributes& a) {
  a.kernelShape = r.Ints();
  a.strides = r.Ints();
  a.dilations = r.Ints();
  a.pads = r.Ints();
  a.autoPad = jkfuzz::kAutoPads[r.U8() % 5];
  a.ceilMode = r.Bool();
}

void RunOne(const uint8_t* data, size_t size) {
  using jkfuzz::FuzzOp;
  jkhost::Host& host = jkfuzz::FuzzHost(jkfuzz::kOperatorsMemoryBudget);
  Reader r(data, size);
  const auto op = static_cast<FuzzOp>(r.U8() % static_cast<uint8_t>(FuzzOp::Count));
  switch (op) {
    case FuzzOp::MaxPool:
    case FuzzOp::AveragePool: {
      const Tensor x = MakeTensor(jkfuzz::ReadTensor(r));
      jkhost::PoolAttributes a;
      ReadWindow(r, a);
      a.countIncludePad = r.Int();
      a.storageOrder = r.Int();
      op == FuzzOp::MaxPool ? jkhost::MaxPool(host, x, a) : jkhost::AveragePool(host, x, a);
      break;
    }
    case FuzzOp::GlobalMaxPool:
    case FuzzOp::GlobalAveragePool: {
      const Tensor x = MakeTensor(jkfuzz::ReadTensor(r));
      op == FuzzOp::GlobalMaxPool ? jkhost::GlobalMaxPool(host, x) : jkhost::GlobalAveragePool(host, x);
      break;
    }
    case FuzzOp::Conv:
    case FuzzOp::ConvInto: {
      const Tensor x = MakeTensor(jkfuzz::ReadTensor(r));
      const Tensor w = MakeTensor(jkfuzz::ReadTensor(r));
      std::optional<Tensor> bias;
      if (r.Bool()) bias = MakeTensor(jkfuzz::ReadTensor(r));
      jkhost::ConvAttributes a;
      ReadWindow(r, a);
      a.group = r.Int();
      if (r.Bool()) a.lowerClamp = r.Float();
      if (op == FuzzOp::Conv) {
        jkhost::Conv(host, x, w, bias ? &*bias : nullptr, a);
        break;
      }
      // The output: a tensor of its own, or one of the inputs (refused).
      const uint8_t target = r.U8() % 4;
      Tensor y = target == 1 ? x : target == 2 ? w : (target == 3 && bias) ? *bias : MakeTensor(jkfuzz::ReadTensor(r));
      jkhost::ConvInto(host, x, w, bias ? &*bias : nullptr, a, y);
      break;
    }
    case FuzzOp::MatMul: {
      const Tensor a = MakeTensor(jkfuzz::ReadTensor(r));
      const Tensor b = MakeTensor(jkfuzz::ReadTensor(r));
      jkhost::MatMul(host, a, b);
      break;
    }
    case FuzzOp::Gemm: {
      const Tensor a = MakeTensor(jkfuzz::ReadTensor(r));
      const Tensor b = MakeTensor(jkfuzz::ReadTensor(r));
      std::optional<Tensor> c;
      if (r.Bool()) c = MakeTensor(jkfuzz::ReadTensor(r));
      jkhost::GemmAttributes g;
      g.alpha = r.Float();
      g.beta = r.Float();
      g.transA = r.Bool();
      g.transB = r.Bool();
      jkhost::Gemm(host, a, b, c ? &*c : nullptr, g);
      break;
    }
    case FuzzOp::MatMulInto: {
      // Three ranges placed in one buffer at offsets the input chooses, so
      // that they may overlap; or a null pointer.
      const int64_t m = r.Int(), n = r.Int(), k = r.Int();
      const bool ta = r.Bool(), tb = r.Bool(), accumulate = r.Bool();
      const uint8_t nulls = r.U8();
      const int64_t offsets[3] = {r.Int(), r.Int(), r.Int()};
      // Beyond these the operands are not made: the sizes alone are checked,
      // with null buffers that must never be touched.
      const bool small = m >= 0 && n >= 0 && k >= 0 && m <= 1024 && n <= 1024 && k <= 1024;
      int64_t arena = small ? 1 : -1;
      for (int i = 0; small && i < 3; ++i) {
        const int64_t length = i == 0 ? m * k : i == 1 ? k * n : m * n;
        if (offsets[i] < 0 || offsets[i] > 1 << 20) arena = -1;
        if (arena > 0) arena = std::max(arena, offsets[i] + length);
      }
      if (arena < 0) {
        jkhost::MatMulInto(host, nullptr, nullptr, nullptr, m, n, k, ta, tb, accumulate);
        break;
      }
      Tensor buffer(DType::F32, {arena}, "fuzz arena");
      float* p = buffer.data<float>();
      jkhost::MatMulInto(host, (nulls & 1) ? nullptr : p + offsets[0], (nulls & 2) ? nullptr : p + offsets[1],
                         (nulls & 4) ? nullptr : p + offsets[2], m, n, k, ta, tb, accumulate);
      break;
    }
    case FuzzOp::Reduce: {
      const auto reduceOp = static_cast<jkhost::ReduceOp>(r.U8() % 10);
      const Tensor x = MakeTensor(jkfuzz::ReadTensor(r));
      jkhost::ReduceAttributes a;
      a.axes = r.Ints();
      a.keepdims = r.Bool();
      a.noopWithEmptyAxes = r.Bool();
      jkhost::Reduce(host, reduceOp, x, a);
      break;
    }
    case FuzzOp::ArgMax:
    case FuzzOp::ArgMin: {
      const Tensor x = MakeTensor(jkfuzz::ReadTensor(r));
      const int64_t axis = r.Int();
      const bool keepdims = r.Bool(), last = r.Bool();
      op == FuzzOp::ArgMax ? jkhost::ArgMax(host, x, axis, keepdims, last) : jkhost::ArgMin(host, x, axis, keepdims, last);
      break;
    }
    case FuzzOp::Hardmax: {
      const Tensor x = MakeTensor(jkfuzz::ReadTensor(r));
      jkhost::Hardmax(host, x, r.Int());
      break;
    }
    case FuzzOp::CumSum: {
      const Tensor x = MakeTensor(jkfuzz::ReadTensor(r));
      const int64_t axis = r.Int();
      const bool exclusive = r.Bool(), reverse = r.Bool();
      jkhost::CumSum(host, x, axis, exclusive, reverse);
      break;
    }
    case FuzzOp::Count: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t held = jkhost::BudgetedBytes();
  try {
    RunOne(data, size);
  } catch (const jkhost::ShapeError&) {
  } catch (const jkhost::UnsupportedError&) {
  } catch (const jkhost::KernelError& e) {
    // The only error a kernel may raise on a validated run: its scratch was
    // refused (by the budget).
    if (e.typeName() != "System.OutOfMemoryException") {
      std::fprintf(stderr, "operators: kernel error after validation: %s\n", e.what());
      std::abort();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "operators: unexpected %s: %s\n", typeid(e).name(), e.what());
    std::abort();
  }
  // Every tensor of the input is gone: nothing may stay held but the
  // workers' retained scratch, which the host releases here.
  jkfuzz::FuzzHost(jkfuzz::kOperatorsMemoryBudget).ReleaseWorkerRecords();
  if (jkhost::BudgetedBytes() != held) {
    std::fprintf(stderr, "operators: %lld bytes held after the input (%lld before)\n",
                 static_cast<long long>(jkhost::BudgetedBytes()), static_cast<long long>(held));
    std::abort();
  }
  return 0;
}
