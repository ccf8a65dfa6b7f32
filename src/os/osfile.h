// Files opened by a name that another process may place (logs, dumps, traces,
// undo files, statistics): never through a symbolic link, never blocking on a
// FIFO or device, and only a regular file, checked on the open descriptor.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "text/namedfile.h"

// What the open requires of the file beyond being a regular file reached
// without a link (the text layer's rules, text/namedfile.h).
enum : unsigned {
  OS_NAMED_ONE_LINK = NAMED_FILE_ONE_LINK,  // refuse a file with more than one hard link
  OS_NAMED_OWN_USER = NAMED_FILE_OWN_USER,  // refuse a file of a user outside the process's groups, or o+w
  OS_NAMED_NO_EMPTY_LINK = NAMED_FILE_NO_EMPTY_LINK,  // refuse an empty file with more than one hard link
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, O_CREAT, O_APPEND,
// O_TRUNC, O_EXCL) and `mode`: the text layer's open (NamedFileOpenBy) over
// the system-call table (OsSys). The open itself adds O_NOFOLLOW, O_NONBLOCK
// and O_CLOEXEC; O_TRUNC is applied only after the descriptor is known to be
// a regular file, so nothing else is ever cut. O_NONBLOCK is cleared again
// on the regular file. `require` takes the OS_NAMED_* bits.
// Returns the descriptor, or -1 with errno set (ELOOP for a link, EISDIR for
// a folder, EINVAL for a FIFO, socket or device, EMLINK for a second link,
// EPERM for a file of a user outside the process's group or one others may
// write; where the open itself failed for another reason, such as EACCES,
// its own errno) and, when `why` is given, a text naming what lies at the
// name ("a symbolic link", "a FIFO", ...) or the system's error text, at
// most `whyLen` bytes with the NUL.
int OsOpenNamed(const char* path, int flags, mode_t mode, unsigned require, char* why, size_t whyLen);

// The same open as a C stream: `mode` is an fopen mode ("r", "w", "a", each
// with "+" and "b"; "e" is implied), `perm` the mode of a file it creates
// (narrowed by the process's umask). Returns the stream, or nullptr with
// errno and `why` as OsOpenNamed gives them.
FILE* OsFopenNamed(const char* path, const char* mode, mode_t perm, unsigned require, char* why, size_t whyLen);
