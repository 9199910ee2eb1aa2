// The bit pattern of a float and the float of a bit pattern, for the tests,
// the benchmarks and the tools.
#pragma once

#include <cstdint>
#include <cstring>

namespace jksupport {

inline uint32_t Bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}

inline float FromBits(uint32_t u) {
  float x;
  std::memcpy(&x, &u, 4);
  return x;
}

}  // namespace jksupport
