// The system calls of the OS services that tests replace: clocks, sleeps and
// the dynamic loader, reached through one overridable table. Production code
// calls them only through OsSys().
#pragma once

#include <time.h>

#include "text/orvtypes.h"

struct OsSysCalls {
  const char* name;  // for traces: "posix" or the test's name
  int (*clockGettime)(clockid_t clock, struct timespec* ts);
  // Sleeps; -1 with errno EINTR when a signal woke it early (rem: the rest).
  int (*nanosleep)(const struct timespec* req, struct timespec* rem);
  void* (*dlopen)(const char* file, int mode);
  void* (*dlsym)(void* handle, const char* name);
  int (*dlclose)(void* handle);
  char* (*dlerror)(void);
};

// The table in force.
ORV_API const OsSysCalls* OsSys(void);
// Installs a table (null: the real calls); returns the previous one.
ORV_API const OsSysCalls* OsSetSys(const OsSysCalls* calls);
// The real calls.
ORV_API const OsSysCalls* OsSysReal(void);
