// Dense row-major tensors owned by the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace jkhost {

enum class DType : uint8_t { F32, I32, I64, U8, Bool };

size_t DTypeSize(DType dtype);
const char* DTypeName(DType dtype);

using Shape = std::vector<int64_t>;

// Number of elements of a shape; throws ShapeError on a negative dimension or
// an overflow of int64.
int64_t ElementCount(const Shape& shape);
std::string ShapeString(const Shape& shape);

// A tensor with a 64-byte aligned buffer of its own, counted against the
// host's memory budget (jkhost/budget.h) while any copy of it lives.
class Tensor {
 public:
  Tensor() = default;
  // Zero-filled. Throws ShapeError when the byte count does not fit in 63
  // bits, MemoryBudgetError (naming `what`) when the budget has no room.
  Tensor(DType dtype, Shape shape, const char* what = "tensor");
  static Tensor F32(Shape shape, std::initializer_list<float> values);
  static Tensor F32(Shape shape, const std::vector<float>& values);
  static Tensor I32(Shape shape, const std::vector<int32_t>& values);
  static Tensor I64(Shape shape, const std::vector<int64_t>& values);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int64_t dim(size_t axis) const { return shape_[axis]; }
  size_t rank() const { return shape_.size(); }
  int64_t size() const { return count_; }
  size_t bytes() const { return static_cast<size_t>(count_) * DTypeSize(dtype_); }

  void* raw() { return data_.get(); }
  const void* raw() const { return data_.get(); }
  template <typename T>
  T* data() { return static_cast<T*>(raw()); }
  template <typename T>
  const T* data() const { return static_cast<const T*>(raw()); }
  template <typename T>
  std::vector<T> values() const { return std::vector<T>(data<T>(), data<T>() + count_); }

  // Same data, new shape with the same element count.
  Tensor Reshaped(Shape shape) const;
  // A tensor of any data type and shape over the start of this one's buffer,
  // which it keeps alive; ShapeError when it would not fit.
  Tensor View(DType dtype, Shape shape) const;

 private:
  struct Free {
    int64_t reserved;  // bytes held against the budget
    void operator()(void* p) const;
  };
  DType dtype_ = DType::F32;
  Shape shape_;
  int64_t count_ = 0;
  std::shared_ptr<void> data_;
};

}  // namespace jkhost
