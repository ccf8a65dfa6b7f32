// The file layer of the backup file: the handle table and the two
// implementations of the file operations.
//
// Map:
//   handle table           EnqFileAllocHandle, EnqFileGetHandle, EnqFileFreeHandle
//   shared pieces          path, header, record writes that cannot tear
//   descriptor form        EnqStdFile*: pread/pwrite at the record's own offset
//   sized form             EnqSizedFile*: the header's size field holds the
//                          table's data size, nothing is read or written
//                          beyond it; records by pread/pwrite
//   selection and calls    EnqPrivFileInit, EnqPrivFile*, EnqFileErrorText
//
// Both forms write straight into the file's pages: nothing stays in a buffer
// of the process, so a record is in the file once its write returned, whatever
// happens to the process afterwards. Neither touches the file through a
// mapping: a file that another program cuts or copies over while the table
// runs would kill the process (SIGBUS) at its next touch of a page beyond the
// new end. Through the descriptor, a record the file no longer holds is a
// read error (ENODATA): the file was shorter than the handle had seen it (its
// reach). The backup-file layer decides what follows (a file changed under
// the table is rewritten from it); this layer never extends a file it finds
// cut. A record whose first unit is a
// mark ('B') never appears with its mark but without its body: where one
// write could be cut by the death of the process (a write that spans a page
// boundary) the body goes first and the mark last. A blank record starts
// with its zero mark, which the ascending write puts down first.
// All system calls go through the OS layer's table (OsSys), so tests can make
// them fail. The file is opened by its configured name as a name another
// process may place (EnqOpenBackupNamed): never through a link, never
// blocking, only a regular file of this process's user or groups that
// others may not write; a second name of it is taken when its header says it
// is a backup file, never when the file is empty or holds no header.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/enqbackup.h"
#include "admin/namedfile.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "os/osseam.h"
#include "text/codepage.h"
#include "text/u16.h"

namespace {

// Around every write to fd: the backup-file layer looks for another writer's
// work right before it (the table's write would hide it) and reads what the
// write left right after it, so that nothing can land between the two
// unseen but within the write itself.
void aboutToWrite(int fd) {
  EnqBackupBeforeWrite(fd);
}

// Returns rc (the write's outcome) after the reading: errno kept.
template <typename T>
T wrote(int fd, T rc) {
  const int err = errno;
  EnqBackupAfterWrite(fd);
  errno = err;
  return rc;
}

// ---- handle table --------------------------------------------------------------------

// One open file (process memory only).
struct EnqFileRec {
  int Fd;            // the file's descriptor
  uint16_t InUse;    // 1 while open
  bool Writable;     // opened for writing
  bool Sized;        // the sized form's handle (its end bounds reads and writes)
  uint32_t Cur;      // current file offset (absolute; starts at 32)
  uint32_t End;      // 32 + data size (sized: the end of the file's sized layout)
  uint64_t Reach;    // the file's size as this handle saw it (open, writes): a
                     // record below it that reads short was taken from the file
  bool Created;      // the open found no record in the file (new, or empty): nothing of an earlier run
};

EnqFileRec* fileTab = nullptr;
int fileTabSize = 0;

constexpr int kGrow = 10;

// A handle for a filled record: the highest free record among 1..size-1, or a
// new one when the table grows; -1 with *err when it cannot grow.
int EnqFileAllocHandle(const EnqFileRec& rec, int* err) {
  int h = -1;
  for (int i = fileTabSize - 1; i >= 1 && h < 0; i--)
    if (fileTab[i].InUse == 0) h = i;
  if (h < 0) {
    int old = fileTabSize;
    auto* grown = static_cast<EnqFileRec*>(realloc(fileTab, sizeof(EnqFileRec) * size_t(old + kGrow)));
    if (grown == nullptr) {
      *err = ENOMEM;
      return -1;
    }
    memset(grown + old, 0, sizeof(EnqFileRec) * kGrow);
    fileTab = grown;
    fileTabSize = old + kGrow;
    h = old == 0 ? 1 : old;
  }
  fileTab[h] = rec;
  fileTab[h].InUse = 1;
  return h;
}

EnqFileRec* EnqFileGetHandle(int h) {
  if (h < 1 || h >= fileTabSize || fileTab[h].InUse == 0) return nullptr;
  return &fileTab[h];
}

int EnqFileFreeHandle(int h) {
  if (h < 1 || h >= fileTabSize) return EINVAL;
  memset(&fileTab[h], 0, sizeof(EnqFileRec));
  return 0;
}

// ---- shared pieces --------------------------------------------------------------------

constexpr uint32_t kPage = 4096;

// The last open's failure was said on standard error (EnqPrivFileOpenFailureSaid).
bool openFailureSaid = false;

// The path as UTF-8 (at most 256 units of the name).
bool pathOf(const ORV_UTF16* name, char* out, int size) {
  ORV_UTF16 copy[257];
  size_t n = 0;
  for (; name != nullptr && name[n] != 0 && n < 256; n++) copy[n] = name[n];
  copy[n] = 0;
  int len = 0;
  return n > 0 && RscpU16ToUtf8Z(out, size, &len, copy) == 0;
}

EnqBackupFileHeader headerOf(int32_t size) {
  EnqBackupFileHeader h;
  memset(&h, 0, sizeof h);
  const char* text = "ENQBCK";
  for (int i = 0; text[i] != 0; i++) h.Name[i] = ORV_UTF16(text[i]);
  h.Mark = int32_t(ENQ_BCK_MARK);
  h.Size = size;
  return h;
}

// Writes the header at offset 0: 0, or an errno value.
int writeHeader(int fd, int32_t size) {
  EnqBackupFileHeader h = headerOf(size);
  aboutToWrite(fd);
  ssize_t w = wrote(fd, OsPwriteFull(fd, &h, sizeof h, 0));
  if (w == ssize_t(sizeof h)) return 0;
  return errno != 0 ? errno : EIO;
}

// A file at the backup file's name whose header is damaged (too short, or
// another format mark): none of its locks can be read, said once a path on
// standard error (it is neither restored from nor written).
void sayHeaderDamaged(const char* path, ssize_t got, int32_t mark) {
  static EnqUnwritable said{};
  char why[96];
  if (got != ssize_t(sizeof(EnqBackupFileHeader)))
    snprintf(why, sizeof why, "its header is damaged: %d bytes, shorter than a header", int(got));
  else snprintf(why, sizeof why, "its header is damaged: format mark %d, not %d", int(mark), int(ENQ_BCK_MARK));
  DpTrcOwnLines own;
  ORV_UTF16 why16[96];
  RscpA7ToU16Cut(why16, 96, why);
  DPTRC_ERR(TrcFileEnq, u"Backup file %s: %s", EnqBackupFileName(), why16);
  openFailureSaid = EnqSayRefused(&said, "The backup file", path, why, EINVAL,
                                  "its permanent locks cannot be read: none is restored from it or written to it (8)") ||
                    openFailureSaid;
}

// Reads and checks the header: 0 with its size field, or an errno value
// (EINVAL for a file too short to hold one or a wrong format mark, said on
// standard error where `path` is given).
int readHeader(int fd, int32_t* size, const char* path = nullptr) {
  EnqBackupFileHeader h;
  errno = 0;
  ssize_t r = OsPreadFull(fd, &h, sizeof h, 0);
  if (r < 0) return errno != 0 ? errno : EIO;
  if (r != ssize_t(sizeof h) || h.Mark != int32_t(ENQ_BCK_MARK)) {
    if (path != nullptr) sayHeaderDamaged(path, r, r == ssize_t(sizeof h) ? h.Mark : 0);
    return EINVAL;
  }
  *size = h.Size;
  return 0;
}

bool markedRecord(const uint8_t* buf, uint32_t n) { return n > 2 && (buf[0] != 0 || buf[1] != 0); }

// Writes n bytes at file offset off so that the mark (the first unit) of a
// marked record lands last when the write could be cut: 0, or an errno value.
int writeAt(int fd, const uint8_t* buf, uint32_t n, uint32_t off) {
  bool spansPage = off / kPage != (off + n - 1) / kPage;
  aboutToWrite(fd);
  if (markedRecord(buf, n) && spansPage) {
    if (wrote(fd, OsPwriteFull(fd, buf + 2, n - 2, off_t(off) + 2)) != ssize_t(n - 2)) return errno != 0 ? errno : EIO;
    n = 2;
    aboutToWrite(fd);
  }
  if (wrote(fd, OsPwriteFull(fd, buf, n, off_t(off))) != ssize_t(n)) return errno != 0 ? errno : EIO;
  return 0;
}

int fail(int* err, int code) {
  *err = code;
  return ENQ_ERROR;
}

// Whether the file of fd has another name and no header of a backup file.
bool isSecondNameOfAnother(int fd) {
  struct stat st;
  int32_t field = 0;
  return OsSys()->fstat(fd, &st) == 0 && st.st_nlink > 1 && readHeader(fd, &field) == EINVAL;
}

// Whether an open for writing that failed (errno) met a file that passes
// every check of its owner and kind and is only kept from writing: its file
// system mounted read-only (EROFS), or an attribute (immutable, append-only:
// EPERM from the open itself). The backup file layer reads such a file; a
// file refused for what it is (a link, a FIFO, another user's file) is
// refused by the open for reading too. errno is kept.
bool onlyWritingRefused(const char* path, int flags) {
  const int err = errno;
  if ((err != EROFS && err != EPERM) || (flags & (O_WRONLY | O_RDWR)) == 0) return false;
  char why[80];
  const int fd = EnqOpenBackupNamed(path, O_RDONLY, why, sizeof why);
  if (fd >= 0) OsSys()->close(fd);
  errno = err;
  return fd >= 0;
}

// Opens the file at `path` (the UTF-8 form of `name`) with `flags`
// (EnqOpenBackupNamed): the descriptor, or -1 with errno. A failure other
// than a missing file or one created meanwhile gets an error line naming
// what lies at the name; the caller's GEJ lines follow with the errno. A
// refusal of what lies there is said on standard error too (once a path),
// where an operator who must hand the file over or remove it looks.
// A second name of a file that holds no header (a link placed at the name
// to another file of the user's) is refused as what lies there, before the
// header's check would fail on it unnamed; a second name of a backup file
// is taken.
int openNamed(const ORV_UTF16* name, const char* path, int flags) {
  static EnqUnwritable said{};
  char why[80] = "";
  int fd = EnqOpenBackupNamed(path, flags, why, sizeof why);
  if (fd >= 0 && isSecondNameOfAnother(fd)) {
    OsSys()->close(fd);
    fd = -1;
    snprintf(why, sizeof why, "a second name of a file that is no backup file");
    errno = EMLINK;
  }
  if (fd < 0 && errno != ENOENT && errno != EEXIST && !onlyWritingRefused(path, flags)) {
    const int err = errno;
    ORV_UTF16 why16[80];
    RscpA7ToU16Cut(why16, 80, why);
    DpTrcOwnLines own;
    DPTRC_ERR(TrcFileEnq, u"EnqPrivFileOpen open( %s ): %s", name, why16);
    openFailureSaid = EnqSayRefused(&said, "The backup file", path, why, err,
                                    "no permanent lock is restored from it or written to it (8)") ||
                      openFailureSaid;
    errno = err;
  }
  return fd;
}

// ---- descriptor form ---------------------------------------------------------------

// Opens an existing file, or creates it with its header: 0 with the
// descriptor (*created when this call made the file), or an errno value.
int openOrCreate(const ORV_UTF16* name, const char* path, int* fd, bool* created) {
  for (int tries = 0; tries < 3; tries++) {
    *fd = openNamed(name, path, O_RDWR);
    if (*fd >= 0) return 0;
    if (errno != ENOENT) return errno;
    *fd = openNamed(name, path, O_RDWR | O_CREAT | O_EXCL);
    if (*fd >= 0) {
      *created = true;
      int rc = writeHeader(*fd, int32_t(ENQ_BCK_HEADER_SIZE));
      if (rc != 0) {
        OsSys()->close(*fd);
        *fd = -1;
      }
      return rc;
    }
    if (errno != EEXIST) return errno;  // else another process created it just now
  }
  return EEXIST;
}

int fileSize(int fd, off_t* size) {
  struct stat st;
  if (OsSys()->fstat(fd, &st) != 0) return errno;
  *size = st.st_size;
  return 0;
}

int extendTo(int fd, uint32_t total);

// Extends a file opened for writing to `end` bytes (the header and the
// table's records) with blank records and their blocks reserved, so that a
// record's write does not meet a full disk the first time; a file that
// cannot be extended is written as it grows. The file's size afterwards
// (0 where it cannot be read).
uint64_t reserveRecords(int fd, uint32_t end) {
  off_t size = 0;
  if (fileSize(fd, &size) != 0) return 0;
  if (size < off_t(end) && extendTo(fd, end) == 0) size = off_t(end);
  return uint64_t(size);
}

// A file this process had seen longer was cut under the running table
// (another program copied over it, or cut it): a line of the trace. What
// follows is the backup-file layer's (said there once on standard error).
void traceShrunk(const EnqFileRec& f, uint64_t now) {
  DpTrcOwnLines own;
  DPTRC_ERR(TrcFileEnq, u"Backup file: %d bytes long, no longer the %d it had: a record read short is a read error",
            int(now), int(f.Reach));
}

// Reads n bytes at the handle's current offset: 0 with *got (fewer at the
// end of the file), or 8 with *err. A read that stops short below the
// file's reach is ENODATA: the file was cut under the table. Nothing is
// extended here: the table's rewrite makes the file whole again.
int readAt(EnqFileRec* f, void* buf, uint32_t n, uint32_t* got, int* err) {
  errno = 0;
  ssize_t r = OsPreadFull(f->Fd, buf, n, off_t(f->Cur));
  if (r < 0) return fail(err, errno);
  *got = uint32_t(r);
  // A short count is the end of the file unless the read stopped on an error.
  if (uint32_t(r) < n && errno != 0) return fail(err, errno);
  if (uint32_t(r) < n && uint64_t(f->Cur) + uint64_t(r) < f->Reach) {
    off_t size = 0;
    traceShrunk(*f, fileSize(f->Fd, &size) == 0 ? uint64_t(size) : 0);
    *got = 0;
    return fail(err, ENODATA);
  }
  f->Cur += uint32_t(r);
  *err = 0;
  return 0;
}

// Writes n bytes at the handle's current offset (writeAt): 0, or 8 with *err.
int writeHere(EnqFileRec* f, const void* buf, uint32_t n, int* err) {
  if (int rc = writeAt(f->Fd, static_cast<const uint8_t*>(buf), n, f->Cur)) return fail(err, rc);
  f->Cur += n;
  if (f->Cur > f->Reach) f->Reach = f->Cur;
  *err = 0;
  return 0;
}

int EnqStdFileOpen(const ORV_UTF16* name, int mode, uint32_t dataSize, int* hdl, int* err) {
  *hdl = 0;
  char path[1024];
  if (!pathOf(name, path, sizeof path)) return fail(err, ENOENT);
  const OsSysCalls* sys = OsSys();
  int fd = -1, rc = 0;
  bool created = false;
  mode &= ~8;
  if (mode == ENQ_FILE_READ) {
    fd = openNamed(name, path, O_RDONLY);
    if (fd < 0) return fail(err, errno);
  } else if (mode == ENQ_FILE_CREATE) {
    fd = openNamed(name, path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) return fail(err, errno);
    rc = writeHeader(fd, int32_t(ENQ_BCK_HEADER_SIZE));
  } else if (mode == ENQ_FILE_READWRITE) {
    rc = openOrCreate(name, path, &fd, &created);
  } else {
    return fail(err, EINVAL);
  }
  if (rc == 0 && mode != ENQ_FILE_CREATE) {
    off_t size = 0;
    rc = fileSize(fd, &size);
    int32_t field = 0;
    // An empty file is one whose creator died before it wrote the header.
    if (rc == 0 && size == 0 && mode == ENQ_FILE_READWRITE) rc = writeHeader(fd, int32_t(ENQ_BCK_HEADER_SIZE));
    else if (rc == 0) rc = readHeader(fd, &field, path);
    if (size <= off_t(ENQ_BCK_HEADER_SIZE)) created = true;
  }
  EnqFileRec rec{};
  rec.Fd = fd;
  rec.Created = created || mode == ENQ_FILE_CREATE;
  rec.Writable = mode != ENQ_FILE_READ;
  rec.Cur = ENQ_BCK_HEADER_SIZE;
  rec.End = ENQ_BCK_HEADER_SIZE + dataSize;
  if (rc == 0 && rec.Writable) rec.Reach = reserveRecords(fd, rec.End);
  else if (off_t size = 0; rc == 0 && fileSize(fd, &size) == 0) rec.Reach = uint64_t(size);
  int h = rc == 0 ? EnqFileAllocHandle(rec, &rc) : -1;
  if (h < 0) {
    if (fd >= 0) sys->close(fd);
    return fail(err, rc);
  }
  *hdl = h;
  *err = 0;
  return 0;
}

int EnqStdFileSeek(int hdl, int32_t offset, int origin, int* err) {
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || f->Sized) return fail(err, EINVAL);
  int64_t pos;
  if (origin == 0) {
    pos = int64_t(offset) + ENQ_BCK_HEADER_SIZE;
  } else if (origin == 1) {
    pos = int64_t(f->Cur) + offset;
  } else if (origin == 2) {
    off_t size = 0;
    if (int rc = fileSize(f->Fd, &size)) return fail(err, rc);
    pos = int64_t(size) + offset;
  } else {
    return fail(err, EINVAL);
  }
  if (pos < 0 || pos > int64_t(UINT32_MAX)) return fail(err, EINVAL);
  f->Cur = uint32_t(pos);
  *err = 0;
  return 0;
}

int EnqStdFileRead(int hdl, void* buf, uint32_t n, uint32_t* got, int* err) {
  *got = 0;
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || f->Sized) return fail(err, EINVAL);
  return readAt(f, buf, n, got, err);
}

int EnqStdFileWrite(int hdl, const void* buf, uint32_t n, uint32_t* put, int* err) {
  *put = 0;
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || f->Sized) return fail(err, EINVAL);
  if (!f->Writable) return fail(err, EBADF);
  if (n == 0) return *err = 0;
  if (writeHere(f, buf, n, err) != 0) return ENQ_ERROR;
  *put = n;
  return 0;
}

// Nothing stays in the process: a written record is in the file already.
int EnqStdFileFlush(int hdl, int* err) {
  if (EnqFileGetHandle(hdl) == nullptr) return fail(err, EINVAL);
  *err = 0;
  return 0;
}

int EnqStdFileClose(int hdl, int* err) {
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || f->Sized) return fail(err, EINVAL);
  if (OsSys()->close(f->Fd) != 0 && errno != EINTR) return fail(err, errno);
  *err = EnqFileFreeHandle(hdl);
  return 0;
}

int EnqStdFileTell(int hdl, int32_t* pos, int* err) {
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || f->Sized) return fail(err, EINVAL);
  if (f->Cur < ENQ_BCK_HEADER_SIZE) return fail(err, EINVAL);
  *pos = int32_t(f->Cur - ENQ_BCK_HEADER_SIZE);
  *err = 0;
  return 0;
}

// ---- sized form ----------------------------------------------------------------------

// Makes the file total bytes long with its blocks reserved, so that a
// record's write never finds a hole the disk cannot fill: 0, or an errno value.
int extendTo(int fd, uint32_t total) {
  aboutToWrite(fd);
  int rc = OsSys()->posix_fallocate(fd, 0, off_t(total));
  if (rc == EOPNOTSUPP || rc == EINVAL) rc = OsSys()->ftruncate(fd, off_t(total)) == 0 ? 0 : errno;
  return wrote(fd, rc);
}

// Prepares a file opened for writing: a new (empty) file gets its header; an
// existing one must carry the format mark before anything is written, may not
// be larger than the table asks, and is extended when smaller. 0 (*created
// when the file was empty), or an errno value.
int prepareSized(int fd, uint32_t total, bool* created, const char* path) {
  off_t size = 0;
  if (int rc = fileSize(fd, &size)) return rc;
  *created = size <= off_t(ENQ_BCK_HEADER_SIZE);
  int32_t field = int32_t(total);
  if (size != 0) {
    if (int rc = readHeader(fd, &field, path)) return rc;
    if (field > int32_t(total)) return EFBIG;
  }
  if (size < off_t(total))
    if (int rc = extendTo(fd, total)) return rc;
  if (size == 0) return writeHeader(fd, int32_t(total));
  // Only the size field: the owner words of the header stay as they are.
  const int32_t sizeField = int32_t(total);
  if (field == sizeField) return 0;
  aboutToWrite(fd);
  if (wrote(fd, OsPwriteFull(fd, &sizeField, sizeof sizeField, offsetof(EnqBackupFileHeader, Size))) !=
      ssize_t(sizeof sizeField))
    return errno != 0 ? errno : EIO;
  return 0;
}

int EnqSizedFileOpen(const ORV_UTF16* name, int mode, uint32_t dataSize, int* hdl, int* err) {
  *hdl = 0;
  char path[1024];
  if (!pathOf(name, path, sizeof path)) return fail(err, ENOENT);
  const OsSysCalls* sys = OsSys();
  const uint32_t total = dataSize + ENQ_BCK_HEADER_SIZE;
  mode &= ~8;
  if (mode != ENQ_FILE_READ && mode != ENQ_FILE_CREATE && mode != ENQ_FILE_READWRITE) return fail(err, ENOMEM);
  bool writable = mode != ENQ_FILE_READ;
  int fd = openNamed(name, path, writable ? O_RDWR | O_CREAT : O_RDONLY);
  if (fd < 0) return fail(err, errno);
  int rc = 0;
  uint32_t len = total;
  bool created = mode == ENQ_FILE_CREATE;
  if (mode == ENQ_FILE_CREATE) {
    rc = extendTo(fd, total);
    if (rc == 0) rc = writeHeader(fd, int32_t(total));
  } else if (mode == ENQ_FILE_READWRITE) {
    rc = prepareSized(fd, total, &created, path);
  } else {
    int32_t field = 0;
    rc = readHeader(fd, &field, path);
    if (rc == 0 && field > int32_t(total)) rc = EFBIG;
  }
  off_t size = 0;
  if (rc == 0) rc = fileSize(fd, &size);
  // A reader reaches no further than the file does.
  if (rc == 0 && !writable && uint64_t(size) < len) len = uint32_t(size);
  EnqFileRec rec{};
  rec.Fd = fd;
  rec.Writable = writable;
  rec.Sized = true;
  rec.Created = created;
  rec.Cur = ENQ_BCK_HEADER_SIZE;
  rec.End = len;
  rec.Reach = uint64_t(size);
  int h = rc == 0 ? EnqFileAllocHandle(rec, &rc) : -1;
  if (h < 0) {
    sys->close(fd);
    return fail(err, rc);
  }
  *hdl = h;
  *err = 0;
  return 0;
}

int EnqSizedFileSeek(int hdl, int32_t offset, int origin, int* err) {
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || !f->Sized) return fail(err, EINVAL);
  int64_t pos;
  if (origin == 0 && offset >= 0) pos = int64_t(offset) + ENQ_BCK_HEADER_SIZE;
  else if (origin == 1) pos = int64_t(f->Cur) + offset;
  else if (origin == 2) pos = int64_t(f->End) + offset;
  else return fail(err, EINVAL);
  if (pos < ENQ_BCK_HEADER_SIZE || pos > int64_t(UINT32_MAX)) return fail(err, EINVAL);
  f->Cur = uint32_t(pos);
  *err = 0;
  return 0;
}

// Reads and writes stop at the end of the sized layout (the table's records).
int EnqSizedFileRead(int hdl, void* buf, uint32_t n, uint32_t* got, int* err) {
  *got = 0;
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || !f->Sized) return fail(err, EINVAL);
  uint32_t count = f->Cur < f->End ? f->End - f->Cur : 0;
  if (n < count) count = n;
  if (count == 0) return *err = 0;
  return readAt(f, buf, count, got, err);
}

int EnqSizedFileWrite(int hdl, const void* buf, uint32_t n, uint32_t* put, int* err) {
  *put = 0;
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || !f->Sized) return fail(err, EINVAL);
  if (!f->Writable) return fail(err, EBADF);
  uint32_t count = f->Cur < f->End ? f->End - f->Cur : 0;
  if (n < count) count = n;
  if (count == 0) return fail(err, EFBIG);
  if (writeHere(f, buf, count, err) != 0) return ENQ_ERROR;
  *put = count;
  return 0;
}

// Every write went into the file's pages: nothing to hand on.
int EnqSizedFileFlush(int, int* err) {
  *err = 0;
  return 0;
}

int EnqSizedFileClose(int hdl, int* err) {
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || !f->Sized) return fail(err, EINVAL);
  if (OsSys()->close(f->Fd) != 0 && errno != EINTR) return fail(err, errno);
  *err = EnqFileFreeHandle(hdl);
  return 0;
}

int EnqSizedFileTell(int hdl, int32_t* pos, int* err) {
  EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || !f->Sized) return fail(err, EINVAL);
  *pos = int32_t(f->Cur - ENQ_BCK_HEADER_SIZE);
  *err = 0;
  return 0;
}

// ---- selection -------------------------------------------------------------------------

const EnqFileOps* selected = nullptr;

ORV_UTF16 errText[100];

}  // namespace

const EnqFileOps EnqStdFileOps = {"stream", EnqStdFileOpen, EnqStdFileSeek, EnqStdFileRead, EnqStdFileWrite,
                                  EnqStdFileFlush, EnqStdFileClose, EnqStdFileTell};
const EnqFileOps EnqSizedFileOps = {"sized", EnqSizedFileOpen, EnqSizedFileSeek, EnqSizedFileRead, EnqSizedFileWrite,
                                 EnqSizedFileFlush, EnqSizedFileClose, EnqSizedFileTell};

int EnqPrivFileInit(int kind) {
  if (selected != nullptr) return ENQ_ERROR;
  if (kind == ENQ_FILE_STREAM) selected = &EnqStdFileOps;
  else if (kind == ENQ_FILE_SIZED) selected = &EnqSizedFileOps;
  else return ENQ_ERROR;
  return 0;
}

const EnqFileOps* EnqPrivFileOps() { return selected; }

int EnqPrivFileOpen(const ORV_UTF16* name, int mode, uint32_t dataSize, int* hdl, int* err) {
  *hdl = 0;
  openFailureSaid = false;
  if (selected == nullptr) return fail(err, EINVAL);
  return selected->open(name, mode, dataSize, hdl, err);
}

int EnqPrivFileSeek(int hdl, int32_t offset, int origin, int* err) {
  return selected != nullptr ? selected->seek(hdl, offset, origin, err) : fail(err, EINVAL);
}
int EnqPrivFileRead(int hdl, void* buf, uint32_t n, uint32_t* got, int* err) {
  *got = 0;
  return selected != nullptr ? selected->read(hdl, buf, n, got, err) : fail(err, EINVAL);
}
int EnqPrivFileWrite(int hdl, const void* buf, uint32_t n, uint32_t* put, int* err) {
  *put = 0;
  return selected != nullptr ? selected->write(hdl, buf, n, put, err) : fail(err, EINVAL);
}
int EnqPrivFileFlush(int hdl, int* err) {
  return selected != nullptr ? selected->flush(hdl, err) : fail(err, EINVAL);
}
int EnqPrivFileClose(int hdl, int* err) {
  return selected != nullptr ? selected->close(hdl, err) : fail(err, EINVAL);
}


bool EnqPrivFileOpenFailureSaid() { return openFailureSaid; }

bool EnqPrivFileWasCreated(int hdl) {
  const EnqFileRec* f = EnqFileGetHandle(hdl);
  return f != nullptr && f->Created;
}

bool EnqPrivFileIdentity(int hdl, uint64_t* dev, uint64_t* ino, uint64_t* size) {
  const EnqFileRec* f = EnqFileGetHandle(hdl);
  struct stat st;
  if (f == nullptr || f->InUse == 0 || OsSys()->fstat(f->Fd, &st) != 0) return false;
  *dev = uint64_t(st.st_dev);
  *ino = uint64_t(st.st_ino);
  *size = uint64_t(st.st_size);
  return true;
}

bool EnqPrivFileStatx(int hdl, struct statx* out) {
  const EnqFileRec* f = EnqFileGetHandle(hdl);
  return f != nullptr && f->InUse != 0 &&
         OsSys()->statx(f->Fd, "", AT_EMPTY_PATH,
                        STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME | STATX_MTIME | STATX_CTIME, out) == 0;
}

bool EnqPrivFileBirth(int hdl, int64_t* sec, uint32_t* nsec) {
  const EnqFileRec* f = EnqFileGetHandle(hdl);
  struct statx sx;
  if (f == nullptr || f->InUse == 0 || OsSys()->statx(f->Fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0)
    return false;
  *sec = int64_t(sx.stx_btime.tv_sec);
  *nsec = sx.stx_btime.tv_nsec;
  return true;
}

// Whole-file locks by the descriptor in both forms. Every process of a table
// holds the file shared while it has it open; a start that finds the file
// written on another host converts its own hold to an exclusive one for a
// moment, which only succeeds where no other process holds the file.
bool EnqPrivFileHoldShared(int hdl) {
  const EnqFileRec* f = EnqFileGetHandle(hdl);
  if (f == nullptr || f->InUse == 0) return false;
  // Another table's start holds it exclusively for a moment only: asked again.
  for (int tries = 0; tries < 3; tries++)
    if (OsSys()->flock(f->Fd, LOCK_SH | LOCK_NB) == 0) return true;
  return false;
}

bool EnqPrivFileHeldElsewhere(int hdl, int* err) {
  const EnqFileRec* f = EnqFileGetHandle(hdl);
  *err = 0;
  if (f == nullptr || f->InUse == 0) {
    *err = EBADF;
    return true;
  }
  if (OsSys()->flock(f->Fd, LOCK_EX | LOCK_NB) != 0) {
    *err = errno == EWOULDBLOCK ? 0 : errno;
    return true;
  }
  OsSys()->flock(f->Fd, LOCK_SH | LOCK_NB);
  return false;
}

// The owner words go by the descriptor in both forms.
bool EnqPrivFileReadOwner(int hdl, EnqBackupFileOwner* owner) {
  const EnqFileRec* f = EnqFileGetHandle(hdl);
  return f != nullptr && OsPreadFull(f->Fd, owner, sizeof *owner, ENQ_BCK_OWNER_OFFSET) == ssize_t(sizeof *owner);
}

bool EnqPrivFileWriteOwner(int hdl, const EnqBackupFileOwner* owner) {
  const EnqFileRec* f = EnqFileGetHandle(hdl);
  constexpr size_t skip = offsetof(EnqBackupFileOwner, Flags);
  const auto* bytes = reinterpret_cast<const uint8_t*>(owner) + skip;
  if (f == nullptr || !f->Writable) return false;
  aboutToWrite(f->Fd);
  return wrote(f->Fd, OsPwriteFull(f->Fd, bytes, sizeof *owner - skip, ENQ_BCK_OWNER_OFFSET + skip)) ==
         ssize_t(sizeof *owner - skip);
}

int EnqFileErrorText(int err, const ORV_UTF16** text) {
  memset(errText, 0, sizeof errText);
  *text = errText;
  char buf[256];
  const char* t = strerror_r(err, buf, sizeof buf);
  int len = 0;
  if (t == nullptr || *t == 0 || strncmp(t, "Unknown error", 13) == 0) {
    snprintfU16(errText, 100, u"unknown UNIX error = %d", err);
    return ENQ_ERROR;
  }
  ORV_UTF16 wide[256];
  if (RscpUtf8ToU16Buf(wide, 256, &len, t) != 0 && len == 0) {
    snprintfU16(errText, 100, u"unknown UNIX error = %d", err);
    return ENQ_ERROR;
  }
  for (int i = 0; i < 99 && wide[i] != 0; i++) errText[i] = wide[i];
  return 0;
}

void EnqBackupFileLayerReset() {
  for (int h = 1; h < fileTabSize; h++) {
    EnqFileRec& f = fileTab[h];
    if (f.InUse == 0) continue;
    OsSysReal()->close(f.Fd);
  }
  free(fileTab);
  fileTab = nullptr;
  fileTabSize = 0;
  selected = nullptr;
}
