// Buffered files of the kernel trace and the system log: a file read and
// written in slices through one buffer of one slice.
//
// A 64-byte control block per open file holds the descriptor, the position
// and the buffer. A caller asks for pointers into the buffer (rstrbfl),
// copies its record there, marks the buffer modified and flushes it; seeking
// moves the buffer to the slice that holds the position. Offsets are 32-bit:
// files beyond 2 GB are out of range. One thread per control block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "text/orvtypes.h"

#define RSTRBMAGIC "BFIL"
#define RSTRB_DEFAULT_SLICE 8192
#define RSTRB_CB_SIZE 64

// Error codes of the package's own (beside errno values).
#define RSTRB_ERR_FINAL_FLUSH 405  // set by rstrbfl_flushlast
#define RSTRB_ERR_NO_DATA 406      // a read found no data

// Control-block flags.
#define RSTRB_DIRECT 1     // positioned by a seek; cleared by sequential access
#define RSTRB_EOF 2        // a read reached the end of the file
#define RSTRB_WRITE 4      // opened for writing
#define RSTRB_READ 8       // opened for reading
#define RSTRB_INTERNAL 16  // used by the trace itself (its accesses are not traced)
#define RSTRB_OWN_CB 32    // control block allocated by the package

// Buffer flags.
#define RSTRB_FILLED 1     // the buffer holds the slice's data
#define RSTRB_MODIFIED 2   // the buffer must be written
#define RSTRB_OWN_BUF 4    // buffer allocated by the package

// The control block. Valid data lie between `start` and buf + `valid`; only
// they are written back, so an unread slice of a write-only file never
// overwrites the file's bytes before the first byte written.
struct RstrbFile {
  char magic[4];      // "BFIL"
  int32_t slice;      // length of one slice and of the buffer's data part
  int32_t cursor;     // offset of the descriptor's position (-1: unknown)
  int32_t err;        // error code of the last operating-system action
  int32_t flags;      // RSTRB_DIRECT ...
  int32_t fd;         // file descriptor
  uint8_t* buf;       // buffer (16-byte aligned)
  uint8_t* start;     // first valid byte in the buffer
  uint8_t* next;      // next byte to access
  int32_t bufLen;     // length of the buffer
  int32_t valid;      // bytes from buf to the end of the valid data
  int32_t offset;     // file offset of buf[0], a multiple of slice
  int32_t bflags;     // RSTRB_FILLED ...
};
static_assert(sizeof(RstrbFile) == RSTRB_CB_SIZE, "the control block is 64 bytes");

// Opens `name` with a mode like a C stream's ("r", "w", "a", optional "+",
// optional "b"/"t"), after any number of prefixes "i" (internal) and "s"
// with one letter ("sy" direct location; "su", "sr", "sn" accepted). `cb`
// and `buf` may be null (allocated); unaligned ones are used from the next
// 16-byte boundary. slice <= 0: 8192. Null with errno 22 for a bad mode,
// 12 when memory is short, or the open's errno.
ORV_API RstrbFile* rstrbopen(const char* name, void* cb, void* buf, int32_t slice, const char* mode);
// Closes the descriptor and opens `name` again with the same buffer.
ORV_API RstrbFile* rstrbreopen(const char* name, RstrbFile* f, const char* mode);
// rstrbopen on an open descriptor (position unknown).
ORV_API RstrbFile* rstrbfdopen(int fd, void* cb, void* buf, int32_t slice, const char* mode);
// Flushes, closes the descriptor and frees what the package allocated.
// true on success.
ORV_API bool rstrbclose(RstrbFile* f);
// whence 0 start, 1 current, 2 end (flushes first). New offset or -1.
ORV_API int32_t rstrbseek(RstrbFile* f, int32_t offset, int whence);
ORV_API int32_t rstrbtell(RstrbFile* f);
// The buffer's start, next byte, data end and buffer end. Access "r" or "+"
// reads an unfilled buffer first (no data: error code 406, false).
ORV_API bool rstrbfl(RstrbFile* f, uint8_t** start, uint8_t** next, uint8_t** dataEnd, uint8_t** bufEnd,
                     const char* access);
// Sets / advances the next byte; the valid data grow to cover it.
ORV_API void rstrbsetpos(RstrbFile* f, uint8_t* at);
ORV_API void rstrbadvance(RstrbFile* f, int32_t count);
ORV_API void rstrbmodified(RstrbFile* f);
// Moves to the next slice. New offset or -1.
ORV_API int32_t rstrbnext(RstrbFile* f);
// Bytes read (0 at the end) or -1.
ORV_API int32_t rstrbread(RstrbFile* f, void* dst, int32_t count);
// Bytes written or -1.
ORV_API int32_t rstrbwrite(RstrbFile* f, const void* src, int32_t count);
// Writes a modified buffer's valid bytes. 0 or -1.
ORV_API int rstrbfl_flush(RstrbFile* f);
// rstrbfl_flush, then error code 405. 1 or -1.
ORV_API int rstrbfl_flushlast(RstrbFile* f);
ORV_API bool rstrbeof(RstrbFile* f);
ORV_API int32_t rstrberror(RstrbFile* f);
ORV_API int rstrbfileno(RstrbFile* f);
ORV_API int rstrbstat(RstrbFile* f, struct stat* st);
// Prints the control block, one field a line.
ORV_API void rstrbinfo(RstrbFile* f, FILE* stream);
