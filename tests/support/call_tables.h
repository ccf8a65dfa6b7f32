// The call tables that tests replace entries of, besides the system-call
// table (OsSysOverride, os/osseam.h), through the same one override:
// - the text layer's table of C-library calls (host and service databases,
//   gethostname, strerror, ecvt): LibcCallsOverride; the replacements reach
//   the C library's calls through the table in force before it;
// - the run-time bound functions (NTBoundFunctions), a table of slots that
//   the binding itself fills in: BoundFunctionsOverride puts back only the
//   slots the test replaced, so that a slot bound meanwhile stays bound.
#pragma once

#include <functional>
#include <vector>

#include "os/ntbind.h"
#include "os/osseam.h"
#include "text/text.h"

namespace lktest {

using LibcCallsOverride = CallTableOverride<U16LibcCallTable, U16LibcCalls, U16SetLibcCalls>;

class BoundFunctionsOverride {
 public:
  BoundFunctionsOverride() = default;
  ~BoundFunctionsOverride() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
  }
  BoundFunctionsOverride(const BoundFunctionsOverride&) = delete;
  BoundFunctionsOverride& operator=(const BoundFunctionsOverride&) = delete;
  // Puts `fn` into the slot at once; the destructor puts back what it held.
  template <class Fn>
  void Set(Fn NTBoundFunctionTable::*slot, Fn fn) {
    Fn old = NTBoundFunctions.*slot;
    undo_.push_back([slot, old] { NTBoundFunctions.*slot = old; });
    NTBoundFunctions.*slot = fn;
  }

 private:
  std::vector<std::function<void()>> undo_;
};

}  // namespace lktest
