// Helpers shared by the record headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Pins a field of a record to the byte offset agreed with the engine.
#define JK_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " offset")
