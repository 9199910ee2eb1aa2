// Checks shared by the operators that write into caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jkhost {

// Whether the byte ranges [a, a + aBytes) and [b, b + bBytes) share a byte.
// An empty range overlaps nothing. The jobs read their inputs while they
// write their outputs (a product reads a row of A for every tile of C, a
// convolution gathers columns across tiles), so an output that shares
// memory with an input gives silently wrong results: the operators refuse it.
inline bool BuffersOverlap(const void* a, size_t aBytes, const void* b, size_t bBytes) {
  if (aBytes == 0 || bBytes == 0) return false;
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + bBytes && y < x + aBytes;
}

}  // namespace jkhost
