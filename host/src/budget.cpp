/*
 * Keeps one process-wide count of reserved bytes against a limit, and parses the text form of such
 * a limit. Nothing here allocates memory: the count stays true only if callers release exactly
 * what they successfully reserved.
 */
#include "jkhost/budget.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <stdexcept>

namespace jkhost {

namespace {

std::atomic<int64_t> g_budget{0};  // 0: the default, computed on first use
std::atomic<int64_t> g_held{0};

}  // namespace

int64_t DefaultMemoryBudget() {
  static const int64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return int64_t{1} << 32;  // 4 GiB when the machine does not say
    // Dividing before multiplying keeps the product small; the remainder of the page count is
    // dropped.
    return static_cast<int64_t>(pages) / kDefaultBudgetShare * pageSize;
  }();
  return bytes;
}

int64_t MemoryBudget() {
  const int64_t b = g_budget.load(std::memory_order_relaxed);
  return b > 0 ? b : DefaultMemoryBudget();
}

// Zero or a negative value brings the default back. Bytes already held stay counted, so they may
// exceed the new budget.
void SetMemoryBudget(int64_t bytes) { g_budget.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed); }

int64_t BudgetedBytes() { return g_held.load(std::memory_order_relaxed); }

bool TryReserveBudget(int64_t bytes) {
  if (bytes < 0) return false;
  const int64_t budget = MemoryBudget();
  int64_t held = g_held.load(std::memory_order_relaxed);
  // A failed exchange reloads held, so the room is checked again against the current count; the
  // budget is read once per call.
  do {
    // Subtracting avoids overflow in held + bytes. With budget 100 and held 120 the room is -20,
    // so even a request for 0 bytes is refused.
    if (bytes > budget - held) return false;  // held <= budget is not assumed: the budget may have shrunk
  } while (!g_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void ReserveBudget(int64_t bytes, const std::string& what) {
  if (TryReserveBudget(bytes)) return;
  // Read afresh after the refusal, so under concurrent calls the figures may differ from those
  // that caused it.
  const int64_t budget = MemoryBudget(), held = BudgetedBytes();
  throw MemoryBudgetError(what + " needs " + std::to_string(bytes) + " bytes, more than the memory budget allows (" +
                          std::to_string(budget) + " bytes, " + std::to_string(held > budget ? 0 : budget - held) +
                          " free)");
}

void ReleaseBudget(int64_t bytes) {
  if (bytes > 0) g_held.fetch_sub(bytes, std::memory_order_relaxed);
}

int64_t ParseByteSize(const std::string& text) {
  size_t i = 0;
  int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    const int digit = text[i] - '0';
    // Tested before the multiplication, since signed overflow would be undefined.
    if (value > (INT64_MAX - digit) / 10) throw std::invalid_argument("size " + text + " is too large");
    value = value * 10 + digit;
    ++i;
  }
  if (i == 0) throw std::invalid_argument("size " + text + " is not a byte count (e.g. 512M, 2G)");
  int shift = 0;
  if (i < text.size()) {
    switch (std::toupper(static_cast<unsigned char>(text[i]))) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      case 'T': shift = 40; break;
      default: throw std::invalid_argument("size " + text + ": unknown suffix (K, M, G or T)");
    }
    ++i;
  }
  // Only one suffix letter may follow the digits: "2G" passes, "2GB" does not.
  if (i != text.size()) throw std::invalid_argument("size " + text + " is not a byte count (e.g. 512M, 2G)");
  // 8388607T passes; 8388608T would be 2^63 and is refused.
  if (value > (INT64_MAX >> shift)) throw std::invalid_argument("size " + text + " is too large");
  if (value == 0) throw std::invalid_argument("size " + text + ": a budget must be at least one byte");
  return value << shift;
}

}  // namespace jkhost
