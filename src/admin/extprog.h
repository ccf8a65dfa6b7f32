// Commands named by profile parameters (the shutdown action, the command run
// when a table could not be restored from its replica): the operator's own
// configuration, run through the command processor (`/bin/sh -c`) so that
// redirections, pipes and quoting work as in a shell. Each command runs in a
// process group of its own, so that a command ended at a limit takes its
// children with it. Children whose end is not waited for are reaped later
// without blocking.
//
// Process-global state: the command buffer of EnqCallExternalProgram, the
// wait limit of the restore's command and the children still to be reaped.
// One caller at a time.
#pragma once

#include <sys/types.h>

#include "text/orvtypes.h"

// Where a started command's standard output goes.
enum {
  ENQ_CMD_OUT_CALLER = 0,  // the caller's standard output
  ENQ_CMD_OUT_PIPE = 1,    // a pipe whose reading end goes to *outFd (close-on-exec)
  ENQ_CMD_OUT_NULL = 2,    // /dev/null
  ENQ_CMD_IN_NULL = 0x10,  // or'ed in: standard input from /dev/null (else the caller's)
};

// Starts `/bin/sh -c command` in a process group of its own, with the signal
// mask emptied and the signals' default actions, its standard output as
// `output` says (outFd is read only for ENQ_CMD_OUT_PIPE). 0 with *pid, or
// the error number (EILSEQ for text that does not convert to UTF-8).
ORV_API int EnqStartCommand(const ORV_UTF16* command, int output, pid_t* pid, int* outFd);

// Waits for the child's end: without a limit when limitMs < 0. 0 with its wait
// status; 1 when it still ran at the limit: then its process group has been
// killed (SIGKILL) and the child collected, *status holding that end; or -1
// with errno (ECHILD: reaped elsewhere).
ORV_API int EnqWaitCommand(pid_t pid, int limitMs, int* status);

// Runs a command through the command processor and waits for its end, at most
// the wait limit (the installation that runs the restore's command waits for
// it). Its input is /dev/null, its output stays with the caller's standard
// output. 0 with the wait status, 1 when it was ended at the limit
// (the status of that end; an error line under `who`), or the error number
// when it could not be started.
ORV_API int EnqRunCommandBounded(const char* who, const ORV_UTF16* command, int* status);

// Keeps a child whose end nobody waits for; EnqReapCommands collects it.
ORV_API void EnqKeepCommand(pid_t pid);
// Collects ended children without blocking; the number still running.
ORV_API int EnqReapCommands();

// The limit of EnqRunCommandBounded in milliseconds (default 300000); tests
// shorten it. Returns the previous limit.
ORV_API int EnqSetCommandWaitLimit(int ms);
