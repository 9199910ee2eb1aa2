// The byte format of the operators fuzz target, read by the target and
// written by the seed maker: an operator, then its tensors and attributes,
// each field in a fixed order per operator. Short inputs read as zeros, so
// every byte string is an input.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jkhost/tensor.h"

namespace jkfuzz {

enum class FuzzOp : uint8_t {
  MaxPool, AveragePool, GlobalMaxPool, GlobalAveragePool, Conv, ConvInto, MatMul, Gemm, MatMulInto,
  Reduce, ArgMax, ArgMin, Hardmax, CumSum,
  Count
};

inline constexpr const char* kAutoPads[] = {"NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID", "SAME"};
inline constexpr jkhost::DType kDTypes[] = {jkhost::DType::F32, jkhost::DType::I32, jkhost::DType::I64,
                                            jkhost::DType::U8, jkhost::DType::Bool};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
  bool Bool() { return (U8() & 1) != 0; }
  // Small values in one byte (0 to 239, -1 to -14), 0 to 65535 in three,
  // any 64-bit value in nine.
  int64_t Int() {
    const uint8_t b = U8();
    if (b < 0xF0) return b;
    if (b < 0xFE) return -static_cast<int64_t>(b - 0xEF);
    if (b == 0xFE) {
      const int64_t hi = U8();
      return hi * 256 + U8();
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(U8()) << (8 * i);
    return static_cast<int64_t>(v);
  }
  float Float() {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(U8()) << (8 * i);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  std::vector<int64_t> Ints() {
    std::vector<int64_t> v(U8() % 7);
    for (int64_t& x : v) x = Int();
    return v;
  }
  jkhost::Shape Shape() { return Ints(); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

class Writer {
 public:
  void U8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void Int(int64_t v) {
    if (v >= 0 && v < 0xF0) {
      U8(static_cast<uint8_t>(v));
    } else if (v >= -14 && v < 0) {
      U8(static_cast<uint8_t>(0xEF - v));
    } else if (v >= 0 && v < 65536) {
      U8(0xFE);
      U8(static_cast<uint8_t>(v >> 8));
      U8(static_cast<uint8_t>(v));
    } else {
      U8(0xFF);
      for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
  }
  void Float(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(bits >> (8 * i)));
  }
  void Ints(const std::vector<int64_t>& v) {
    U8(static_cast<uint8_t>(v.size() % 7));
    for (size_t i = 0; i < v.size() % 7; ++i) Int(v[i]);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A tensor field: data type (index into kDTypes), shape, and one byte that
// picks the values (a pattern of small numbers, with NaN and infinities in
// float data when its top bit is set).
struct TensorField {
  uint8_t dtype = 0;
  jkhost::Shape shape;
  uint8_t fill = 0;
};
inline TensorField ReadTensor(Reader& r) {
  TensorField t;
  t.dtype = r.U8();
  t.shape = r.Shape();
  t.fill = r.U8();
  return t;
}
inline void WriteTensor(Writer& w, const TensorField& t) {
  w.U8(t.dtype);
  w.Ints(t.shape);
  w.U8(t.fill);
}

}  // namespace jkfuzz
