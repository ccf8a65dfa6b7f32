// Faults of the backup file that the administration's tests install in the
// system-call table (OsSysOverride, os/osseam.h).
#pragma once

#include <errno.h>
#include <sys/types.h>

#include "admin/enqbackup.h"
#include "os/osseam.h"

namespace lktest {

// A pread that fails (EIO) for the backup file's owner words, where the
// marks of the table's copies stand, and reads everything else.
inline ssize_t FailedMarkRead(int fd, void* buf, size_t n, off_t off) {
  if (n == sizeof(EnqBackupFileOwner) && off == ENQ_BCK_OWNER_OFFSET) {
    errno = EIO;
    return -1;
  }
  return OsSysReal()->pread(fd, buf, n, off);
}

}  // namespace lktest
