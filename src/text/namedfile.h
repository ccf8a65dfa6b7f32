// Files opened by a name that another process may place: what makes a file
// at such a name unfit, and the one open of such a file. The text layer opens
// its own files (the I18N trace and its event-log sink) with the C library's
// calls, as it comes before the OS layer and may not call it; the OS layer
// (os/osfile.h) runs the same open over its system-call table.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "text/orvtypes.h"

// What the open requires of the file beyond being a regular file reached
// without a link.
enum : unsigned {
  NAMED_FILE_ONE_LINK = 1u,  // refuse a file with more than one hard link
  // Refuse a file that is not the process's: one of a user outside the
  // process's group (neither the effective user's nor of the effective
  // group or one of the supplementary groups) or one that others may write
  // (o+w). A file of another user of the process's group is taken: the
  // system's files are made 0660 for a program's user and group, and every
  // user of the group may write them.
  NAMED_FILE_OWN_USER = 2u,
  // Refuse an empty file with more than one hard link, take a written one:
  // for a file whose contents say whether it is the caller's (the backup
  // file's header, the undo's head), so that a second name of it is taken,
  // while an empty file says nothing and its other name may be anyone's.
  NAMED_FILE_NO_EMPTY_LINK = 4u,
};

// Whether `gid` is the process's effective group or one of its
// supplementary groups: a file of such a group is the process's group's.
ORV_API bool NamedFileOwnGroup(gid_t gid);

// What makes the file `st` describes unfit ("a symbolic link", "a FIFO",
// "a directory", "a socket", "a device", "a file of a user outside the
// process's group", "a file others may write", "a file with more than one
// link", "an empty file with more than one link"), or null when it is fit.
// *err gets the errno value that answers the refusal (ELOOP, EISDIR, EINVAL
// for a FIFO, socket or device, EPERM for the file's owner or mode, EMLINK
// for its links); untouched when fit.
ORV_API const char* NamedFileFault(const struct stat* st, unsigned require, int* err);

// After an open with O_NOFOLLOW | O_NONBLOCK failed with `openErr`: what
// lies at `path` when that is why (a link, a FIFO or socket without a peer,
// a folder opened for writing), with *err its errno value as
// NamedFileFault gives it; otherwise null, and *err is `openErr`: a
// failure of the open itself (EACCES, ENOENT, ...) keeps its own errno.
ORV_API const char* NamedFileOpenFault(const char* path, int openErr, int* err);

// The calls the open makes, as the system's open(2), fstat(2),
// ftruncate(2), fcntl(2) with an int argument and close(2) take them: the
// C library's (NamedFileOpen) or the OS layer's seam (OsOpenNamed).
struct NamedFileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t length);
  int (*fcntlInt)(int fd, int cmd, int arg);
  int (*close)(int fd);
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, O_CREAT, O_APPEND,
// O_TRUNC, O_EXCL) and `mode` through `calls`: never through a symbolic link
// and never blocking (O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC added, O_NONBLOCK
// cleared again on the regular file), only a regular file, checked on the
// descriptor, O_TRUNC applied only after that check, so nothing else is ever
// cut. `require` takes the NAMED_FILE_* bits. Returns the descriptor, or -1
// with errno set as NamedFileFault and NamedFileOpenFault give it and, when
// `why` is given, a text naming what lies at the name or the system's error
// text, at most `whyLen` bytes with the NUL.
ORV_API int NamedFileOpenBy(const NamedFileCalls* calls, const char* path, int flags, mode_t mode, unsigned require,
                            char* why, size_t whyLen);

// NamedFileOpenBy with the C library's calls and no text.
ORV_API int NamedFileOpen(const char* path, int flags, mode_t mode, unsigned require);
