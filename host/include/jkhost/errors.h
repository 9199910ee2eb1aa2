// Errors the host reports to its callers.
#pragma once

#include <stdexcept>
#include <string>

namespace jkhost {

// A kernel raised an error through the module's abort slot. Carries the
// exception type name and the message exactly as the kernel passed them.
class KernelError : public std::runtime_error {
 public:
  KernelError(std::string typeName, std::string message)
      : std::runtime_error(typeName + ": " + message), typeName_(std::move(typeName)), message_(std::move(message)) {}
  const std::string& typeName() const { return typeName_; }
  const std::string& message() const { return message_; }

 private:
  std::string typeName_;
  std::string message_;
};

// The module broke its side of the calling contract during a run (for
// example, an entry returned with the thread's frame-chain head not as it
// found it): a fault of the module, not of the caller's data. Reported in
// preference to any KernelError of the same run; the message names the job
// and what its entry did.
class ContractViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An operator was given shapes or attributes that are invalid under its
// semantics, or that would break a kernel's preconditions.
class ShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The operator is valid but asks for something the kernels do not compute
// (an attribute value, a data type). The message names what.
class UnsupportedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operation is valid but needs more memory than the host's budget
// allows (jkhost/budget.h). The message names the tensor or block and its
// size.
class MemoryBudgetError : public UnsupportedError {
 public:
  using UnsupportedError::UnsupportedError;
};

}  // namespace jkhost
