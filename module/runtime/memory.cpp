// The memory routines the compiler may emit calls to. The module links no C
// library, so it carries its own (runtime/byte_routines.h); the export map
// keeps them local.
#include <stddef.h>

#include "runtime/byte_routines.h"

#define JK_LOCAL extern "C"

// Kept out of the compiler's loop-idiom recognition, which would otherwise
// turn these loops back into calls to themselves.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

JK_LOCAL void* memcpy(void* destination, const void* source, size_t size) {
  jk::bytes::CopyForward(static_cast<unsigned char*>(destination), static_cast<const unsigned char*>(source), size);
  return destination;
}

JK_LOCAL void* memmove(void* destination, const void* source, size_t size) {
  jk::bytes::Move(destination, source, size);
  return destination;
}

JK_LOCAL void* memset(void* destination, int value, size_t size) {
  jk::bytes::Fill(destination, static_cast<unsigned char>(value), size);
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
