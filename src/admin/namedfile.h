// Files of the administration opened by a fixed or configured name in a
// folder other processes may write (the dumps, the checkpoint files, the
// overflow history, the statistics report, the enqueue log, the backup file
// and its undo): the open never follows a link, never blocks on a FIFO and
// takes only a regular file (OsOpenNamed), so it may run under the table
// semaphore. Private to admin.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "text/u16.h"

// The size from which "ENQDUMP" gets no more dumps (tests lower it).
extern int64_t EnqDumpFileBound;
// The size from which the enqueue log gets no more lines (tests lower it).
extern int64_t EnqLogFileBound;

// Opens `name` with an fopen `mode`, a file it creates readable by the user
// and the group (0660, narrowed by the umask, as the backup file is).
// `require` takes OS_NAMED_* bits (os/osfile.h). A name that cannot be opened
// gets the error line "<who> fopen( <name>, <mode> ): <why>" in the trace,
// which names what lies there; returns nullptr then.
FILE* EnqOpenNamedFile(const ORV_UTF16* who, const char* name, const char* mode, unsigned require);

// Opens the backup file or its undo ("<backup file>.undo") by its configured
// name with open `flags` (as OsOpenNamed takes them): only a regular file of
// this process's user, or of another user of its groups, that others may not
// write (OS_NAMED_OWN_USER), reached without a link and without blocking,
// created 0660 less the umask. The two hold the permanent locks a restart
// restores: a file placed by a user outside the group, or written by anyone,
// would let that user read them and change what comes back. A second (hard)
// name of a written file is no reason to refuse it: whether the file is the
// table's its caller reads in it (the backup file's header and owner words,
// the undo's head naming the backup file), before anything is written. An
// empty file says nothing of whose it is (a creator that died before its
// header left a file of one name): one is refused (OS_NAMED_NO_EMPTY_LINK),
// its other name may be any file of the user's; at the undo's name, which
// then holds no image, the undo removes that name and makes its file anew.
// Returns the descriptor, or -1 with errno and `why` as OsOpenNamed gives
// them; says nothing.
int EnqOpenBackupNamed(const char* path, int flags, char* why, size_t whyLen);

// Whether `err`, the errno of a failed named open, is a refusal of what lies
// at the name (NamedFileFault's codes), not a failure of the open itself.
bool EnqNamedRefusal(int err);

// Copies the configured file name `name` of the parameter `param` into
// `out` (`units` with the terminator): true when it fits. A name that does
// not fit is no name of a file the process may write (cut, it would name
// another file): `out` becomes "", the trace gets an error line with the
// whole name, and false is returned.
bool EnqTakeFileName(ORV_UTF16* out, size_t units, const ORV_UTF16* name, const ORV_UTF16* param);

// `name` as UTF-8 for a line that names it, whatever its length; "(no
// UTF-8 form)" for a name that has none.
std::string EnqNameUtf8(const ORV_UTF16* name);

// Whether the open stream `f` has reached `bound` bytes (a bound of 0 or less
// never is); a file whose size cannot be read counts as not reached.
bool EnqFileReached(FILE* f, int64_t bound);

// A file whose writes fail is said once, with its path and why: on standard
// error, where a user looks, when the file was asked for (`asked`: its switch
// is on, a request asked for it, or a profile names it), else in the trace
// alone (a file of a built-in default nobody wanted). Said again only after
// a write succeeded (EnqFileWritable), the file changed its name, or a file
// that was only traced is now asked for.
struct EnqUnwritable {
  char path[1024];  // the path last said, "" when none
  bool told;        // standard error was told of it, not only the trace
};
void EnqSayUnwritable(EnqUnwritable* said, const char* what, const char* path, const char* why, bool asked = true);
void EnqFileWritable(EnqUnwritable* said);

// Says on standard error, once for each path a process refuses (`said`
// keeps it), that the backup file or its undo (`what`: "The backup file",
// "The backup file's undo") at `path` is refused, why, what the refusal
// keeps (`keeps`), and how an operator hands the file over: for a file of
// another user or mode (`err` EPERM, or EACCES: the kernel refused the open
// of a file that lies there) what works for its owner and mode (chmod u+w
// for the user's own file it may not write, chmod g+w or chown for its
// group's, chown or chgrp for a user outside its groups, chmod o-w for one
// others may write), besides removal; else removal of what lies there. Only refusals
// (EnqNamedRefusal, and EACCES for a file there) are said; the trace has its
// own lines. True when the refusal of that path was said (now or before).
bool EnqSayRefused(EnqUnwritable* said, const char* what, const char* path, const char* why, int err,
                   const char* keeps);
