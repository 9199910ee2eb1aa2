/*
 * Builds zero-filled tensors whose storage is counted against the memory budget, and derives
 * further tensors that share that storage. A shape passes through ElementCount, which rejects
 * negative or overflowing dimensions before the size is used. The constructor then reserves
 * budget, allocates and hands the block to a shared pointer, whose deleter undoes both steps when
 * the last tensor using it goes away. The typed factories construct first and copy their values in
 * afterwards.
 */
#include "jkhost/tensor.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "jkhost/budget.h"
#include "jkhost/errors.h"

namespace jkhost {

size_t DTypeSize(DType dtype) {
  switch (dtype) {
    case DType::F32:
    case DType::I32:
      return 4;
    case DType::I64:
      return 8;
    case DType::U8:
    case DType::Bool:
      return 1;
  }
  return 1;
}

const char* DTypeName(DType dtype) {
  switch (dtype) {
    case DType::F32: return "float32";
    case DType::I32: return "int32";
    case DType::I64: return "int64";
    case DType::U8: return "uint8";
    case DType::Bool: return "bool";
  }
  return "?";
}

// An empty shape counts as 1 element, and a zero dimension makes the count 0. The overflow test
// divides first, so the product itself never wraps.
int64_t ElementCount(const Shape& shape) {
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) throw ShapeError("negative dimension in shape " + ShapeString(shape));
    if (d != 0 && count > INT64_MAX / d) throw ShapeError("shape " + ShapeString(shape) + " has too many elements");
    count *= d;
  }
  return count;
}

std::string ShapeString(const Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

void Tensor::Free::operator()(void* p) const {
  std::free(p);
  ReleaseBudget(reserved);
}

Tensor::Tensor(DType dtype, Shape shape, const char* what)
    : dtype_(dtype), shape_(std::move(shape)), count_(ElementCount(shape_)) {
  auto described = [&] { return std::string(what) + " " + DTypeName(dtype_) + " " + ShapeString(shape_); };
  // The byte count and its rounding to whole 64-byte lines must not wrap.
  const int64_t elementSize = static_cast<int64_t>(DTypeSize(dtype_));
  if (count_ > (INT64_MAX - 63) / elementSize)
    throw ShapeError(described() + " has more bytes than a 64-bit size holds");
  // Five float32 values take 20 bytes and reserve 64; seventeen take 68 and reserve 128. An empty
  // tensor still gets one line, so it has a real block.
  int64_t rounded = (count_ * elementSize + 63) / 64 * 64;
  if (rounded == 0) rounded = 64;
  if (!TryReserveBudget(rounded)) ReserveBudget(rounded, described());
  void* p = std::aligned_alloc(64, static_cast<size_t>(rounded));
  if (!p) {
    // No deleter owns the reservation yet, so it has to be returned by hand here.
    ReleaseBudget(rounded);
    throw std::bad_alloc();
  }
  std::memset(p, 0, static_cast<size_t>(rounded));
  // Free carries the rounded size because the release must match the amount reserved, not the
  // tensor's byte count.
  data_ = std::shared_ptr<void>(p, Free{rounded});
}

// T must be the element type that dtype stands for, since the copy length comes from sizeof(T)
// while the buffer is sized from dtype.
template <typename T>
static Tensor Filled(DType dtype, Shape shape, const T* values, size_t n) {
  Tensor t(dtype, std::move(shape));
  if (static_cast<int64_t>(n) != t.size())
    throw ShapeError("tensor of shape " + ShapeString(t.shape()) + " given " + std::to_string(n) + " values");
  if (n) std::memcpy(t.raw(), values, n * sizeof(T));
  return t;
}

Tensor Tensor::F32(Shape shape, std::initializer_list<float> values) {
  return Filled(DType::F32, std::move(shape), values.begin(), values.size());
}
Tensor Tensor::F32(Shape shape, const std::vector<float>& values) {
  return Filled(DType::F32, std::move(shape), values.data(), values.size());
}
Tensor Tensor::I32(Shape shape, const std::vector<int32_t>& values) {
  return Filled(DType::I32, std::move(shape), values.data(), values.size());
}
Tensor Tensor::I64(Shape shape, const std::vector<int64_t>& values) {
  return Filled(DType::I64, std::move(shape), values.data(), values.size());
}

// The result shares this tensor's buffer, so writes through one show in the other.
Tensor Tensor::Reshaped(Shape shape) const {
  if (ElementCount(shape) != count_)
    throw ShapeError("cannot reshape " + ShapeString(shape_) + " to " + ShapeString(shape));
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

// Shares the buffer from its start under another type. A float32 [4] can be viewed as uint8 [16]
// or fewer, but not [17].
Tensor Tensor::View(DType dtype, Shape shape) const {
  Tensor t;
  t.dtype_ = dtype;
  t.count_ = ElementCount(shape);
  t.shape_ = std::move(shape);
  if (t.bytes() > bytes())
    throw ShapeError("a view of " + ShapeString(t.shape_) + " " + DTypeName(dtype) + " does not fit a buffer of " +
                     std::to_string(bytes()) + " bytes");
  t.data_ = data_;
  return t;
}

}  // namespace jkhost
