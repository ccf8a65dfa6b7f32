// The buffered-file package: slices of a file through one buffer.
//
// Position model: the buffer stands for the slice at `offset`; `next` points
// at the next byte; valid data lie between `start` and buf + `valid`. A seek
// into another slice flushes and drops the buffer; filling reads the slice
// (readable files) and marks the buffer filled.
#include "diag/rstrb.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "diag/param.h"
#include "diag/rstr_int.h"
#include "os/osfile.h"

namespace {

// Rounds p up to the next multiple of 16, so an aligned pointer stays as it is. For example,
// 0x1003 becomes 0x1010. A caller's control block or buffer is used from that point, so its area
// needs up to 15 bytes to spare beyond what is used.
uint8_t* align16(void* p) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t(15));
}

// The block dump of a control block whose magic is wrong, on stderr.
void dumpBad(const void* p) {
  fprintf(stderr, "rstr bin. dump : %s \n", "Error detected in file info block");
  fprintf(stderr, "%s (addr.: %p) \n", "fi_magic != RSTRBMAGIC", p);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // The control block is dumped as eight lines of eight bytes. Each line shows its decimal offset,
  // the bytes in hex, and the printable characters, with '.' for any other byte.
  for (int line = 0; line < RSTRB_CB_SIZE; line += 8) {
    fprintf(stderr, "%6.6d|", line);
    for (int i = 0; i < 8; i++) fprintf(stderr, "%2.2x", b[line + i]);
    fputc('|', stderr);
    for (int i = 0; i < 8; i++) {
      uint8_t c = b[line + i];
      if (c == '%') fputs("%%", stderr);
      else fputc(c >= 32 && c < 127 ? c : '.', stderr);
    }
    fputs("|\n", stderr);
  }
}

// Every public call starts here. A null pointer and a wrong magic both end with errno EBADF and
// false, but only a non-null block is dumped to stderr.
bool ok(RstrbFile* f) {
  if (f != nullptr && memcmp(f->magic, RSTRBMAGIC, 4) == 0) return true;
  if (f != nullptr) dumpBad(f);
  errno = EBADF;
  return false;
}

// The parsed mode: open(2) flags, control-block flags (RSTRB_*), and whether the file is
// positioned at its end once opened.
struct Mode {
  int oflags = 0;
  int flags = 0;
  bool append = false;
};

// Parses the mode text; false for an invalid one.
bool parseMode(const char* m, Mode* out) {
  if (m == nullptr) return false;
  for (;;) {
    if (*m == 'i') {
      out->flags |= RSTRB_INTERNAL;
      m++;
    } else if (*m == 's') {
      // An 's' needs a second letter. "sy" sets RSTRB_DIRECT, "su", "sr" and "sn" have no effect,
      // and anything else is refused, including the end of the text.
      char c = m[1];
      if (c == 'y') out->flags |= RSTRB_DIRECT;
      else if (c != 'u' && c != 'r' && c != 'n') return false;
      m += 2;
    } else {
      break;
    }
  }
  char kind = *m;
  if (kind != 'r' && kind != 'w' && kind != 'a') return false;
  m++;
  bool plus = false;
  // A 'b' or 't' may come before or after the '+', so "rb+" and "r+b" are both accepted, but a
  // second one such as "rbt" is refused. Example: "isyw+" gives O_RDWR|O_CREAT|O_TRUNC with
  // INTERNAL|DIRECT|WRITE|READ.
  if (*m == 'b' || *m == 't') m++;
  if (*m == '+') {
    plus = true;
    m++;
    if (*m == 'b' || *m == 't') m++;
  }
  if (*m != 0) return false;
  switch (kind) {
    case 'r':
      out->oflags = plus ? O_RDWR : O_RDONLY;
      out->flags |= RSTRB_READ | (plus ? RSTRB_WRITE : 0);
      break;
    case 'w':
      out->oflags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      out->flags |= RSTRB_WRITE | (plus ? RSTRB_READ : 0);
      break;
    case 'a':
      // O_APPEND is not used here. Append opens instead seek to the end once the control block is
      // set up.
      out->oflags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      out->flags |= RSTRB_WRITE | (plus ? RSTRB_READ : 0);
      out->append = true;
      break;
    default:
      return false;
  }
  return true;
}

// install/umask, an octal number, read once.
mode_t fileMask() {
  // The value -1 marks the mask as not yet read. The base-8 value keeps only the permission bits.
  // Example: install/umask "027" makes created files 0666 & ~027 = 0640.
  static long mask = -1;
  if (mask < 0) mask = long(orvparam_parse_number(orvparam_value(u"install/umask"), 8));
  return static_cast<mode_t>(mask & 0777);
}

// The kernel trace and the system log lie in shared folders: the name is
// never followed through a link, never opened blocking (a FIFO), and taken
// only as a regular file, with one link when written. A file created gets
// 0666 less install/umask, then the process's umask as every file does
// (the process-wide umask is never changed: other threads create files
// meanwhile). A name refused for what lies there is said on standard error.
int openFile(const char* name, int oflags) {
  // Only opens that can write require a single link; a read-only open asks nothing beyond the
  // checks of OsOpenNamed.
  const unsigned require = (oflags & (O_WRONLY | O_RDWR)) != 0 ? unsigned(OS_NAMED_ONE_LINK) : 0u;
  char why[96];
  int fd;
  do fd = OsOpenNamed(name, oflags, 0666 & ~fileMask(), require, why, sizeof why);
  while (fd < 0 && errno == EINTR);
  // errno is saved before fprintf, which may change it, and is put back for the caller.
  const int err = errno;
  // Only these refusals are reported on stderr; other failures, such as a missing file, stay
  // silent.
  if (fd < 0 && (err == ELOOP || err == EISDIR || err == EINVAL || err == EMLINK)) {
    fprintf(stderr, "rstrbopen: %s refused: %s\n", name, why);
    errno = err;
  }
  return fd;
}

// Drops the buffer's data and positions it at `pos`.
void place(RstrbFile* f, int32_t pos) {
  // The offset is rounded down to the slice, and the valid range is left empty at `next`, so a
  // later flush writes only bytes placed from here on. Example: with slice 8192 and pos 10000,
  // offset is 8192, next is buf+1808 and valid is 1808. Modified data is dropped unwritten, so
  // callers flush first.
  f->offset = pos - pos % f->slice;
  f->next = f->buf + (pos - f->offset);
  f->start = f->next;
  f->valid = static_cast<int32_t>(f->next - f->buf);
  f->bflags &= ~(RSTRB_FILLED | RSTRB_MODIFIED);
}

// `cursor` caches the descriptor's position to save an lseek. After a failure it becomes -1, so
// the next call always seeks.
bool seekFd(RstrbFile* f, int32_t pos) {
  if (f->cursor == pos) return true;
  if (lseek(f->fd, pos, SEEK_SET) < 0) {
    f->err = errno;
    f->cursor = -1;
    return false;
  }
  f->cursor = pos;
  return true;
}

// Reads one slice into an unfilled buffer. false after an OS error.
bool fill(RstrbFile* f) {
  // Modified bytes are written before a read can overwrite them.
  if ((f->bflags & RSTRB_MODIFIED) && rstrbfl_flush(f) < 0) return false;
  // A write-only file is never read. Its buffer keeps the empty valid range from place() and is
  // only marked filled.
  if (f->flags & RSTRB_READ) {
    if (!seekFd(f, f->offset)) return false;
    int32_t got = 0;
    // Reads go on until the slice is full or the file ends, so a short count below the slice means
    // the end of the file.
    while (got < f->slice) {
      ssize_t n = read(f->fd, f->buf + got, static_cast<size_t>(f->slice - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        f->err = errno;
        f->cursor = -1;
        return false;
      }
      if (n == 0) break;
      got += static_cast<int32_t>(n);
    }
    f->cursor = f->offset + got;
    if (got == 0) f->flags |= RSTRB_EOF;
    // All bytes read become valid from buf on. Bytes beyond `valid` in a short slice are left from
    // earlier use.
    f->valid = got;
    f->start = f->buf;
  }
  // After a seek the next byte stays at the position sought; sequential access starts at the valid
  // data.
  if (!(f->flags & RSTRB_DIRECT)) f->next = f->start;
  f->bflags |= RSTRB_FILLED;
  return true;
}

RstrbFile* setUp(int fd, void* cb, void* buf, int32_t slice, const Mode& m) {
  if (slice <= 0) slice = RSTRB_DEFAULT_SLICE;
  RstrbFile* f;
  int flags = m.flags;
  if (cb == nullptr) {
    // A control block the package allocates is 64 bytes and 16-byte aligned; release() frees it
    // because of RSTRB_OWN_CB.
    f = static_cast<RstrbFile*>(aligned_alloc(16, RSTRB_CB_SIZE));
    if (f == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    flags |= RSTRB_OWN_CB;
  } else {
    f = reinterpret_cast<RstrbFile*>(align16(cb));
  }
  memset(f, 0, sizeof *f);
  if (buf == nullptr) {
    // An allocated buffer is rounded up to 16 bytes, for example slice 100 gives bufLen 112. A
    // caller's buffer must hold `slice` bytes after its alignment.
    f->bufLen = (slice + 15) & ~15;
    f->buf = static_cast<uint8_t*>(aligned_alloc(16, static_cast<size_t>(f->bufLen)));
    if (f->buf == nullptr) {
      // On failure only a control block the package allocated is freed.
      if (flags & RSTRB_OWN_CB) free(f);
      errno = ENOMEM;
      return nullptr;
    }
    f->bflags = RSTRB_OWN_BUF;
  } else {
    f->buf = align16(buf);
    f->bufLen = slice;
  }
  memcpy(f->magic, RSTRBMAGIC, 4);
  f->slice = slice;
  f->flags = flags;
  f->fd = fd;
  // A freshly opened descriptor is at 0; rstrbfdopen sets -1 afterwards.
  f->cursor = 0;
  place(f, 0);
  return f;
}

// The descriptor is not closed here, so every caller closes it itself. Clearing the magic makes
// later calls on a caller-owned block fail in ok().
void release(RstrbFile* f) {
  if (f->bflags & RSTRB_OWN_BUF) free(f->buf);
  memset(f->magic, 0, 4);
  if (f->flags & RSTRB_OWN_CB) free(f);
}

}  // namespace

RstrbFile* rstrbopen(const char* name, void* cb, void* buf, int32_t slice, const char* mode) {
  Mode m;
  if (!parseMode(mode, &m)) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = openFile(name, m.oflags);
  if (fd < 0) return nullptr;
  RstrbFile* f = setUp(fd, cb, buf, slice, m);
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  // The seek to the end sets RSTRB_DIRECT, and an append open clears it again, even with an "sy"
  // prefix.
  if (m.append && rstrbseek(f, 0, 2) < 0) {
    // The error code is taken before release() clears or frees the block.
    int e = f->err;
    close(fd);
    release(f);
    errno = e;
    return nullptr;
  }
  if (m.append) f->flags &= ~RSTRB_DIRECT;
  return f;
}

RstrbFile* rstrbreopen(const char* name, RstrbFile* f, const char* mode) {
  if (!ok(f)) return nullptr;
  Mode m;
  if (!parseMode(mode, &m)) {
    errno = EINVAL;
    return nullptr;
  }
  // The old file's pending data is written before its descriptor closes.
  if (f->bflags & RSTRB_MODIFIED) rstrbfl_flush(f);
  close(f->fd);
  int fd = openFile(name, m.oflags);
  if (fd < 0) {
    // On failure the block stays valid, with fd -1 and the error code, but the call returns null.
    f->err = errno;
    f->fd = -1;
    return nullptr;
  }
  f->fd = fd;
  // Only package ownership of the block carries over. The buffer, its ownership bit in bflags and
  // the slice are kept.
  f->flags = (f->flags & RSTRB_OWN_CB) | m.flags;
  f->cursor = 0;
  f->err = 0;
  place(f, 0);
  if (m.append && rstrbseek(f, 0, 2) < 0) return nullptr;
  if (m.append) f->flags &= ~RSTRB_DIRECT;
  return f;
}

RstrbFile* rstrbfdopen(int fd, void* cb, void* buf, int32_t slice, const char* mode) {
  Mode m;
  if (!parseMode(mode, &m)) {
    errno = EINVAL;
    return nullptr;
  }
  RstrbFile* f = setUp(fd, cb, buf, slice, m);
  if (f == nullptr) return nullptr;
  // The descriptor's position is unknown, so the first seekFd always calls lseek.
  f->cursor = -1;
  if (m.append && rstrbseek(f, 0, 2) < 0) {
    // On failure the caller's descriptor stays open; only the block and buffer are released.
    release(f);
    return nullptr;
  }
  if (m.append) f->flags &= ~RSTRB_DIRECT;
  return f;
}

bool rstrbclose(RstrbFile* f) {
  if (!ok(f)) return false;
  // The block is released even when the flush or the close fails; both results go into the return
  // value.
  bool good = !(f->bflags & RSTRB_MODIFIED) || rstrbfl_flush(f) == 0;
  if (close(f->fd) != 0) good = false;
  release(f);
  return good;
}

int32_t rstrbseek(RstrbFile* f, int32_t offset, int whence) {
  if (!ok(f)) return -1;
  int64_t pos;
  if (whence == 0) {
    pos = offset;
  } else if (whence == 1) {
    // The current position comes from the buffer (rstrbtell), not from the descriptor's cursor.
    pos = int64_t(rstrbtell(f)) + offset;
  } else if (whence == 2) {
    // Buffered bytes are written first so that the file size includes them.
    if ((f->bflags & RSTRB_MODIFIED) && rstrbfl_flush(f) < 0) return -1;
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
      f->err = errno;
      return -1;
    }
    pos = int64_t(st.st_size) + offset;
  } else {
    f->err = EINVAL;
    errno = EINVAL;
    return -1;
  }
  // The position is checked in 64 bits, so a sum past 32 bits is refused. Example: a size of
  // 2147483000 plus an offset of 1000 gives EINVAL.
  if (pos < 0 || pos > INT32_MAX) {
    f->err = EINVAL;
    errno = EINVAL;
    return -1;
  }
  int32_t p = static_cast<int32_t>(pos);
  int32_t slice = p - p % f->slice;
  // Within the filled slice already buffered, only `next` moves, and modified bytes stay buffered.
  // `valid` does not grow here.
  if (slice == f->offset && (f->bflags & RSTRB_FILLED)) {
    f->next = f->buf + (p - slice);
  } else {
    if ((f->bflags & RSTRB_MODIFIED) && rstrbfl_flush(f) < 0) return -1;
    place(f, p);
  }
  // The flag makes the next fill keep `next` at the byte sought, and it clears the end-of-file
  // state.
  f->flags |= RSTRB_DIRECT;
  f->flags &= ~RSTRB_EOF;
  return p;
}

int32_t rstrbtell(RstrbFile* f) {
  if (!ok(f)) return -1;
  // The position is computed from the buffer's slice offset and the next byte.
  return f->offset + static_cast<int32_t>(f->next - f->buf);
}

bool rstrbfl(RstrbFile* f, uint8_t** start, uint8_t** next, uint8_t** dataEnd, uint8_t** bufEnd,
             const char* access) {
  if (!ok(f)) return false;
  // Only an access text with 'r' or '+' fills the buffer. A null access or "w" returns the
  // pointers as they stand.
  bool reads = access != nullptr && (strchr(access, 'r') != nullptr || strchr(access, '+') != nullptr);
  if (reads && !(f->bflags & RSTRB_FILLED)) {
    if (!fill(f)) return false;
    // A fill that found nothing leaves the buffer filled and RSTRB_EOF set, and reports 406.
    if (f->valid == 0) {
      f->err = RSTRB_ERR_NO_DATA;
      return false;
    }
  }
  if (start) *start = f->start;
  if (next) *next = f->next;
  if (dataEnd) *dataEnd = f->buf + f->valid;
  // The buffer end is buf + slice; the padding up to bufLen is never handed out.
  if (bufEnd) *bufEnd = f->buf + f->slice;
  return true;
}

void rstrbsetpos(RstrbFile* f, uint8_t* at) {
  if (!ok(f)) return;
  // The position is clamped into [buf, buf + slice]. The valid range only grows: with start at
  // buf+1808 and valid 1808, a call with buf+1900 makes valid 1900, so the caller must have filled
  // those 92 bytes.
  if (at < f->buf) at = f->buf;
  if (at > f->buf + f->slice) at = f->buf + f->slice;
  f->next = at;
  if (at < f->start) f->start = at;
  if (at - f->buf > f->valid) f->valid = static_cast<int32_t>(at - f->buf);
}

void rstrbadvance(RstrbFile* f, int32_t count) {
  if (!ok(f)) return;
  // A negative count moves back; setpos clamps the result.
  rstrbsetpos(f, f->next + count);
}

// A caller writing through rstrbfl's pointers must call this, or flushes write nothing.
void rstrbmodified(RstrbFile* f) {
  if (ok(f)) f->bflags |= RSTRB_MODIFIED;
}

int32_t rstrbnext(RstrbFile* f) {
  if (!ok(f)) return -1;
  // Moving to the start of the following slice flushes and drops the buffer. Clearing RSTRB_DIRECT
  // makes the next fill begin at the valid data.
  int32_t r = rstrbseek(f, f->offset + f->slice, 0);
  if (r >= 0) f->flags &= ~RSTRB_DIRECT;
  return r;
}

int32_t rstrbread(RstrbFile* f, void* dst, int32_t count) {
  if (!ok(f)) return -1;
  if (!(f->flags & RSTRB_READ)) {
    f->err = EBADF;
    errno = EBADF;
    return -1;
  }
  uint8_t* out = static_cast<uint8_t*>(dst);
  int32_t done = 0;
  while (done < count) {
    // After an error, the bytes already copied are returned if there are any, else -1.
    if (!(f->bflags & RSTRB_FILLED) && !fill(f)) return done > 0 ? done : -1;
    int32_t avail = static_cast<int32_t>(f->buf + f->valid - f->next);
    // An exhausted full slice moves on, and an exhausted short slice is the end of the file.
    // Example: with slice 8192 and a 10000-byte file, the second slice holds 1808 bytes, and the
    // read stops with RSTRB_EOF after them.
    if (avail <= 0) {
      if (f->valid < f->slice) {
        f->flags |= RSTRB_EOF;
        break;
      }
      if (rstrbnext(f) < 0) return done > 0 ? done : -1;
      continue;
    }
    int32_t n = avail < count - done ? avail : count - done;
    memcpy(out + done, f->next, static_cast<size_t>(n));
    f->next += n;
    done += n;
  }
  f->flags &= ~RSTRB_DIRECT;
  return done;
}

int32_t rstrbwrite(RstrbFile* f, const void* src, int32_t count) {
  if (!ok(f)) return -1;
  if (!(f->flags & RSTRB_WRITE)) {
    f->err = EBADF;
    errno = EBADF;
    return -1;
  }
  const uint8_t* in = static_cast<const uint8_t*>(src);
  int32_t done = 0;
  while (done < count) {
    // A read-write file keeps the bytes of the slice around the written part.
    if ((f->flags & RSTRB_READ) && !(f->bflags & RSTRB_FILLED) && !fill(f)) return done > 0 ? done : -1;
    // Room runs to the end of the slice, not the valid data, so writing extends the file past its
    // end.
    int32_t room = static_cast<int32_t>(f->buf + f->slice - f->next);
    if (room <= 0) {
      if (rstrbnext(f) < 0) return done > 0 ? done : -1;
      continue;
    }
    int32_t n = room < count - done ? room : count - done;
    memcpy(f->next, in + done, static_cast<size_t>(n));
    f->bflags |= RSTRB_MODIFIED;
    // setpos grows the valid range over the new bytes. For a write-only file, `start` stays at the
    // first byte written, so a flush writes only those. Example: 100 bytes written at offset 10000
    // after a seek give 100 bytes written at 10000.
    rstrbsetpos(f, f->next + n);
    done += n;
  }
  f->flags &= ~RSTRB_DIRECT;
  return done;
}

int rstrbfl_flush(RstrbFile* f) {
  if (!ok(f)) return -1;
  if (!(f->bflags & RSTRB_MODIFIED)) return 0;
  // The valid bytes [start, buf + valid) are written at their own file position.
  int32_t from = static_cast<int32_t>(f->start - f->buf);
  if (!seekFd(f, f->offset + from)) return -1;
  int32_t left = f->valid - from;
  const uint8_t* p = f->start;
  // Partial writes are continued; `cursor` follows each one.
  while (left > 0) {
    ssize_t n = write(f->fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      f->err = errno;
      f->cursor = -1;
      return -1;
    }
    p += n;
    left -= static_cast<int32_t>(n);
    f->cursor += static_cast<int32_t>(n);
  }
  // The buffer stays filled and in place, so later writes go on in the same slice.
  f->bflags &= ~RSTRB_MODIFIED;
  return 0;
}

int rstrbfl_flushlast(RstrbFile* f) {
  // On success, 405 is left as the error code and 1 returned; a failed flush keeps the OS error
  // and returns -1.
  if (rstrbfl_flush(f) < 0) return -1;
  f->err = RSTRB_ERR_FINAL_FLUSH;
  return 1;
}

// Set by a fill that found nothing or a read at a short slice's end; cleared by every seek.
bool rstrbeof(RstrbFile* f) { return ok(f) && (f->flags & RSTRB_EOF) != 0; }

int32_t rstrberror(RstrbFile* f) { return ok(f) ? f->err : EBADF; }

int rstrbfileno(RstrbFile* f) { return ok(f) ? f->fd : -1; }

int rstrbstat(RstrbFile* f, struct stat* st) {
  if (!ok(f)) return -1;
  if (fstat(f->fd, st) != 0) {
    f->err = errno;
    return -1;
  }
  return 0;
}

// The fields are printed raw; flags are decimal sums of the bit values.
void rstrbinfo(RstrbFile* f, FILE* stream) {
  if (!ok(f)) return;
  fputs("________ Info about open buffered file __________\n", stream);
  fprintf(stream, "magic      : %.4s\n", f->magic);
  fprintf(stream, "slice      : %d\n", f->slice);
  fprintf(stream, "cursor     : %d\n", f->cursor);
  fprintf(stream, "error      : %d\n", f->err);
  fprintf(stream, "flags      : %d\n", f->flags);
  fprintf(stream, "descriptor : %d\n", f->fd);
  fprintf(stream, "buffer     : %p\n", static_cast<void*>(f->buf));
  fprintf(stream, "data start : %p\n", static_cast<void*>(f->start));
  fprintf(stream, "next byte  : %p\n", static_cast<void*>(f->next));
  fprintf(stream, "buffer len : %d\n", f->bufLen);
  fprintf(stream, "valid      : %d\n", f->valid);
  fprintf(stream, "offset     : %d\n", f->offset);
  fprintf(stream, "buf. flags : %d\n", f->bflags);
}
