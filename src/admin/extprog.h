// Commands named by profile parameters (the shutdown action, the command run
// when a table could not be restored from its replica): the value is split
// into a program and its arguments and started without a shell, so that no
// character of the value can add a second command. Children whose end is not
// waited for are reaped later without blocking.
//
// Process-global state: the command buffer of EnqCallExternalProgram, the
// wait limit and the children still to be reaped. One caller at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "text/orvtypes.h"

// Splits a command into words: blanks and tabs separate them, a double-quoted
// part keeps its blanks (the quotes go). Nothing else is special. 0, or 8 (argv
// empty) for an empty program name, an unclosed quote or text that does not
// convert to UTF-8.
ORV_API int EnqSplitCommand(const ORV_UTF16* cmd, std::vector<std::string>* argv);

// Starts argv[0] (looked up in PATH when it holds no '/') with the arguments.
// With outFd the child's standard output goes to a pipe whose reading end is
// stored there (close-on-exec); otherwise it keeps the caller's. The exact
// argument vector is traced at level 2 under `who`. 0 with *pid, or the
// error number.
ORV_API int EnqSpawnCommand(const ORV_UTF16* who, const std::vector<std::string>& argv, pid_t* pid,
                            int* outFd);

// Waits for the child at most `limitMs` milliseconds: 0 with its wait status,
// 1 when it still runs, or -1 with errno (ECHILD: reaped elsewhere).
ORV_API int EnqWaitCommand(pid_t pid, int limitMs, int* status);

// Keeps a child whose end nobody waits for; EnqReapCommands collects it.
// With reportAsFailedCmd a non-zero exit is reported as the failure of the
// replication command.
ORV_API void EnqKeepCommand(pid_t pid, bool reportAsFailedCmd);
// Collects ended children without blocking; the number still running.
ORV_API int EnqReapCommands();

// The limit of a waiting EnqCallExternalProgram in milliseconds (default
// 300000); tests shorten it. Returns the previous limit.
ORV_API int EnqSetCommandWaitLimit(int ms);
