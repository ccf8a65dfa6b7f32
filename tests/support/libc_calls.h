// The text layer's table of C-library calls (host and service databases,
// gethostname, strerror, ecvt) with entries replaced for the life of the
// object, as OsSysOverride does for the system-call table: a copy of the
// table in force is installed at once, entries set through -> act at once,
// and the destructor puts the previous table back. The replacements reach
// the C library's calls through U16LibcCalls() of the copy's origin.
#pragma once

#include "text/text.h"

namespace lktest {

class LibcCallsOverride {
 public:
  explicit LibcCallsOverride(const char* name) : calls_(*U16LibcCalls()), old_(U16SetLibcCalls(&calls_)) {
    calls_.name = name;
  }
  ~LibcCallsOverride() { U16SetLibcCalls(old_); }
  LibcCallsOverride(const LibcCallsOverride&) = delete;
  LibcCallsOverride& operator=(const LibcCallsOverride&) = delete;
  U16LibcCallTable* operator->() { return &calls_; }

 private:
  U16LibcCallTable calls_;
  const U16LibcCallTable* old_;
};

}  // namespace lktest
