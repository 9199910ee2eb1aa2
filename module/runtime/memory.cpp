// The memory routines the compiler may emit calls to. The module links no C
// library, so it carries its own; the export map keeps them local.
#include <stddef.h>
#include <stdint.h>

#define JK_LOCAL extern "C"

// Kept out of the compiler's loop-idiom recognition, which would otherwise
// turn these loops back into calls to themselves.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

JK_LOCAL void* memcpy(void* destination, const void* source, size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  for (size_t i = 0; i < size; ++i) d[i] = s[i];
  return destination;
}

JK_LOCAL void* memmove(void* destination, const void* source, size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  if (d < s) {
    for (size_t i = 0; i < size; ++i) d[i] = s[i];
  } else {
    for (size_t i = size; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return destination;
}

JK_LOCAL void* memset(void* destination, int value, size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<unsigned char>(value);
  return destination;
}

JK_LOCAL int memcmp(const void* a, const void* b, size_t size) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
