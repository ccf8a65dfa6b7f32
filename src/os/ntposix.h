// Small POSIX-style services with 16-bit text: error print, system
// description, directory streams, commands to other processes of the system
// over their command pipe, parent process number, this process's id (read
// once), unique temporary files, option parsing, path splitting, thread CPU
// times and reading a word without echo.
//
// NtGetopt, NtDirname, NtGetpass and NtMktemp keep statics and are for one
// thread at a time; the others keep nothing between calls.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

// ---------------------------------------------------------------------------
// Error print and system description
// ---------------------------------------------------------------------------

// Writes on standard error: the text, ": ", the error text of the errno value
// that held on entry and a newline (UTF-8).
ORV_API void NtPerror(const ORV_UTF16* text);

#define NT_UTSNAME_LEN 64
struct NtUtsname {
  ORV_UTF16 sysname[NT_UTSNAME_LEN];
  ORV_UTF16 nodename[NT_UTSNAME_LEN];
  ORV_UTF16 release[NT_UTSNAME_LEN];
  ORV_UTF16 version[NT_UTSNAME_LEN];
  ORV_UTF16 machine[NT_UTSNAME_LEN];
};
// Fills the record from the platform's uname, each field cut to 63 units;
// the node name "unknown" when it cannot be read. Returns 0.
ORV_API int NtUname(NtUtsname* u);

// ---------------------------------------------------------------------------
// Directory streams
// ---------------------------------------------------------------------------

#define NT_DIRENT_NAME_LEN 263  // with the terminator
struct NtDirent {
  uint16_t d_namlen;                    // units of the name
  ORV_UTF16 d_name[NT_DIRENT_NAME_LEN];  // terminated
};
struct NtDir;

// Opens a directory stream; null with errno EFAULT (null path), ENOMEM,
// ENOTDIR (no such directory, or not a directory), EMFILE (too many open
// files) or the platform's errno of another failure.
ORV_API NtDir* NtOpendir(const ORV_UTF16* path);
// The next entry (the stream's own record, overwritten by the next call), or
// null: errno 0 at the end of the directory, EFAULT for a null stream, ENOENT
// after a read error.
ORV_API NtDirent* NtReaddir(NtDir* dir);
// Closes and frees the stream: 0, or -1 with errno EFAULT (null stream) or
// EBADF (closing failed; the stream is freed all the same).
ORV_API int NtClosedir(NtDir* dir);

// ---------------------------------------------------------------------------
// Commands to other processes of the system
// ---------------------------------------------------------------------------
// Every process of the system that takes commands listens on a sequenced-
// packet socket named from its process number ("ORV<pid>" in the abstract
// namespace). A request is 64 bytes: the command as a little-endian 32-bit
// number, then zeros. Commands 0, 18 and 24 are answered with a short reply
// of 64 bytes whose text starts at byte 4; 19, 23 and 25 with a long reply of
// 512 bytes whose text starts at byte 0; others are not answered. Only the
// process itself may answer: a listener whose process number is not the one
// asked for is not talked to.

#define NT_PIPE_REQUEST_LEN 64
#define NT_PIPE_SHORT_REPLY_LEN 64
#define NT_PIPE_LONG_REPLY_LEN 512
#define NT_PIPE_SHORT_TEXT_LEN 60  // room of a short reply's text

// The socket address of the command pipe of process `pid` and its length.
ORV_API socklen_t NtPipeAddress(int pid, struct sockaddr_un* addr);
// Sends `cmd` to process `pid`. Command 9 ends the process (SIGKILL).
// With `reply` (room: 60 bytes for a short, 512 for a long reply) the reply's
// text is copied into it, always terminated. 0, or -1 when the process cannot
// be reached, a message is not written whole, or a reply has not its size.
ORV_API int NtKill(int pid, int32_t cmd, char* reply = nullptr);
// Asks process `pid` for its type (command 18, reply "ptype=<n> <name> <rest>").
// 0 with the type text ("DP", "WP", "RT", "DM", "GW", "AT", "AG", "MS" for
// 1, 2, 4, ... 128, else "**"), the name and the rest as 16-bit text; 1 with
// "***", "**", "**" when the process is the caller or does not answer so.
// Each buffer has room for at least 64 units.
ORV_API int NtGetProcessType(int pid, ORV_UTF16* rest, ORV_UTF16* name, ORV_UTF16* type);

// ---------------------------------------------------------------------------
// Processes, files, options and paths
// ---------------------------------------------------------------------------

// The environment variable "PPID" as a decimal number; 0 when it is not set
// or not a number that fits.
ORV_API long NtGetppid(void);

// This process's id, read from the system once per process: the lock road
// asks for it in every operation, where a system call each time would show.
// A child after fork reads its own (a fork handler forgets the parent's).
// Threads that read it first at the same time read the same value.
namespace osproc {
extern ORV_API int Pid;  // 0 until read in this process
ORV_API int ReadPid(void);
}  // namespace osproc
inline int OsProcessId(void) {
  const int pid = __atomic_load_n(&osproc::Pid, __ATOMIC_RELAXED);
  return __builtin_expect(pid != 0, 1) ? pid : osproc::ReadPid();
}

// Creates and opens (read/write, owner only) a new file whose name replaces
// the six "X" before the last `suffixLen` units of the template, in place.
// The descriptor, or -1 with errno: EINVAL for a bad template, EEXIST when no
// free name was found, else the error of the last open.
ORV_API int NtMktemp(ORV_UTF16* tmpl, int suffixLen = 0);

// Option parser state: the index of the next argument (1 at start), the
// argument of the last option, and the position inside the current argument.
extern ORV_API int NtOptInd;
extern ORV_API char* NtOptArg;
extern ORV_API int NtOptPos;
// The next option character, '?' for an unknown option or a missing argument
// (':' for the latter when `opts` begins with ":"), -1 at the end.
ORV_API int NtGetopt(int argc, char* const* argv, const char* opts);

// Pointer into `path` after its last "\" or "/", else after its first ":",
// else `path` itself.
ORV_API const ORV_UTF16* NtBasename(const ORV_UTF16* path);
// The directory part of `path` without its trailing separator ("." when there
// is none; a root keeps its separator), in a static buffer of 260 units.
ORV_API ORV_UTF16* NtDirname(const ORV_UTF16* path);

// The calling thread's kernel and user CPU time in microseconds. 0, or -1
// when they cannot be read (both set to 0).
ORV_API int NtThreadTimes(int64_t* kernelUs, int64_t* userUs);

// Writes the prompt to standard output, turns echo off on a terminal, reads
// one blank-delimited word (at most 259 units; the rest of the line is
// discarded), restores the terminal and returns the word in a static buffer.
ORV_API ORV_UTF16* NtGetpass(const ORV_UTF16* prompt);
