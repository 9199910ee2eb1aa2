// The host's memory budget. Every tensor buffer the host allocates and every
// block of the Malloc service is counted against one process-wide budget
// before it is allocated; a request past it is refused with
// MemoryBudgetError, which names what was asked for and its size. A tiny
// model file can describe a tensor of many gigabytes that is valid by ONNX's
// rules (a zero-length axis reduced, an empty inner dimension multiplied
// out); the budget turns that into a clear error instead of an exhausted
// machine.
#pragma once

#include <cstdint>
#include <string>

#include "jkhost/errors.h"

namespace jkhost {

// The budget in bytes. By default a quarter of the machine's physical memory
// (kDefaultBudgetShare); settable at any time, also below what is held now
// (held memory stays held, new requests are refused until it is released).
int64_t MemoryBudget();
// bytes > 0: the new budget; 0: back to the default.
void SetMemoryBudget(int64_t bytes);
int64_t DefaultMemoryBudget();
constexpr int kDefaultBudgetShare = 4;  // the default is physical memory / 4
// Bytes held against the budget now.
int64_t BudgetedBytes();

// Counts `bytes` against the budget, or throws MemoryBudgetError naming `what`.
void ReserveBudget(int64_t bytes, const std::string& what);
// The same without throwing: false when the budget has no room.
bool TryReserveBudget(int64_t bytes);
void ReleaseBudget(int64_t bytes);

// Parses a size for the command line: a byte count with an optional suffix
// K, M, G or T (binary multiples), e.g. "512M", "2G". Throws
// std::invalid_argument for anything else.
int64_t ParseByteSize(const std::string& text);

// Sets the budget for as long as it lives and restores the previous one.
class ScopedMemoryBudget {
 public:
  explicit ScopedMemoryBudget(int64_t bytes) : previous_(MemoryBudget()) { SetMemoryBudget(bytes); }
  ~ScopedMemoryBudget() { SetMemoryBudget(previous_); }
  ScopedMemoryBudget(const ScopedMemoryBudget&) = delete;
  ScopedMemoryBudget& operator=(const ScopedMemoryBudget&) = delete;

 private:
  int64_t previous_;
};

}  // namespace jkhost
