// Run-time binding of OS functions: functions the system does not import at
// link time are reached through the slots of NTBoundFunctions. Each slot
// starts at a binding stub of its own; the first call loads the library by
// name, looks the function up and, when both succeed, puts the real function
// into the slot. Otherwise the slot keeps its stub, which answers with the
// function's failure value (the address-information slots take built-in forms
// instead), and the binding is never tried again.
//
// Callers call through the slot and treat the failure value like any other
// error of that function. Any thread may make the first call: the binding runs
// once, and a thread calling meanwhile waits for it and gets the bound result
// (or the failure value when the binding failed).
#pragma once

#include <malloc.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>

#include "os/ntaddr.h"
#include "text/orvtypes.h"

struct NTBoundFunctionTable {
  // Address information (libc, with the system's result codes and getnameinfo
  // flags, os/ntaddr.h); unavailable: the built-in IPv4 forms answer.
  NTGetaddrinfoFn getaddrinfo;
  NTFreeaddrinfoFn freeaddrinfo;
  NTGetnameinfoFn getnameinfo;
  NTGaiStrerrorFn gai_strerror;
  // CPU affinity (libc); unavailable: -1 with errno ENOSYS.
  int (*sched_setaffinity)(pid_t pid, size_t size, const cpu_set_t* mask);
  int (*sched_getaffinity)(pid_t pid, size_t size, cpu_set_t* mask);
  // Heap figures (libc); unavailable: all zero.
  struct mallinfo2 (*mallinfo2)(void);
};

// The slots; tests may substitute entries.
extern ORV_API NTBoundFunctionTable NTBoundFunctions;

// The generic form: loads `library` (16-bit name, platform form applied),
// looks `function` up and stores it in *slot. 1 when bound; 0 when the library
// or the function is missing (the library is released again, *slot unchanged).
ORV_API int NTBindFunction(const char* function, const ORV_UTF16* library, void** slot);
// Tests: every slot back at its stub, as before the first call (no call may
// be running).
ORV_API void NTBindTestReset(void);
