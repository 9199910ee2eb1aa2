// Errors raised by a routine of the internal library run directly, not
// through the module: the library's abort slot points at a recorder that
// jumps back to the caller with what was raised.
#pragma once

#include <csetjmp>
#include <optional>
#include <string>

#include "runtime/host_table.h"

namespace jktest {

struct Raised {
  std::string typeName;
  std::string message;
};

namespace raised_detail {
inline thread_local sigjmp_buf* t_jump = nullptr;
inline thread_local Raised t_raised;

[[noreturn]] inline void RecordAbort(const char* typeName, const char* message) {
  t_raised = {typeName, message};
  siglongjmp(*t_jump, 1);
}
}  // namespace raised_detail

// Runs fn with the abort slot pointing at the recorder; returns what was
// raised, if anything. The slot is restored either way.
template <typename Fn>
std::optional<Raised> RaisedBy(Fn fn) {
  JkAbortFn saved = jk::rt::g_hostFunctions.module_abort;
  jk::rt::g_hostFunctions.module_abort = &raised_detail::RecordAbort;
  sigjmp_buf jump;
  raised_detail::t_jump = &jump;
  std::optional<Raised> result;
  if (sigsetjmp(jump, 0) == 0)
    fn();
  else
    result = raised_detail::t_raised;
  jk::rt::g_hostFunctions.module_abort = saved;
  return result;
}

}  // namespace jktest
