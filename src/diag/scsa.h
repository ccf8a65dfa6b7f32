// The SCSA area, the terminal status record and a few 16-bit stream and
// locale routines that the system log and the kernel trace stand on.
//
// The SCSA area is one shared-memory segment of the host under key 5
// (SHM_ORVSCSA_AREA_KEY) with a fixed header: a start stamp and the offsets
// of the blocks placed in it (the kernel trace's switch block, the system
// log's block). Blocks are reserved at the free offset, which is advanced
// atomically, so processes starting at once never get the same bytes. The
// process keeps one pointer to the attached area (ScsaArea).
//
// The terminal status record is process-global: the identity of the process
// (program, client, user, terminal, display, process id) that fills the
// identification fields of system-log records. Unguarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "text/orvtypes.h"

#define SCSA_HEADER_LEN 136  // header length rounded up to a multiple of 8

// The header of the SCSA area (shared memory; byte offsets fixed, host order).
struct ScsaHeader {
  uint8_t reserved0[8];       // not written
  uint32_t size;              // area size in bytes
  uint32_t freeOffset;        // where the next block goes; 0 until the header is ready
  ORV_UTF16 faultText[16];    // first fault seen by a block's user ("RSLGSHM too old"), blank when none
  uint32_t swbOffset;         // the kernel trace's switch block, 0 none
  uint32_t slgOffset;         // the system log's block, 0 none
  int32_t faultTime;          // seconds since 1970 of the first fault
  ORV_UTF16 stamp[16];        // start time stamp, blank until ScsaStamp
  ORV_UTF16 stampText[16];    // the text given with the stamp
  uint8_t reserved1[12];      // not written
};
static_assert(sizeof(ScsaHeader) == SCSA_HEADER_LEN, "SCSA header");
static_assert(offsetof(ScsaHeader, size) == 8 && offsetof(ScsaHeader, freeOffset) == 12);
static_assert(offsetof(ScsaHeader, swbOffset) == 48 && offsetof(ScsaHeader, slgOffset) == 52);
static_assert(offsetof(ScsaHeader, stamp) == 60 && offsetof(ScsaHeader, stampText) == 92);

// The attached area, null when none.
extern ORV_API ScsaHeader* ScsaArea;

// Creates the segment (size from scsa/shm/size), writes the header and a
// system-log entry ("E11", or "E10" on failure). The area or null.
ORV_API ScsaHeader* ScsaCreate(void);
// Attaches the segment, creating it when it does not exist; on another
// failure the area the process already had.
ORV_API ScsaHeader* ScsaAttach(void);
// Whether the segment can be attached.
ORV_API bool ScsaExists(void);
// Removes the segment (system-log entry "E12"); false with a message and an
// OS-error entry on failure. The pointer becomes null.
ORV_API bool ScsaCleanup(void);
// Deletes the segment; the pointer becomes null in any case.
ORV_API void ScsaDelete(void);
// Puts the current system-log time stamp and the 16-unit text into the
// header while its stamp is blank.
ORV_API void ScsaStamp(const ORV_UTF16* text);
// Reserves `size` bytes (rounded up to 8) for a block whose offset the
// header keeps at `slot` (&area->swbOffset or &area->slgOffset). The block's
// offset, 0 when the slot is already taken (*exists true) or the area is too
// small (*exists false).
ORV_API uint32_t ScsaReserveBlock(uint32_t size, uint32_t* slot, bool* exists);
// Free bytes of the area.
ORV_API uint32_t ScsaFreeBytes(void);
// Records a first-fault text with the time, only while none is recorded.
ORV_API void ScsaNoteFault(const ORV_UTF16* text);

// The terminal status record of this process.
struct TsstContext {
  int32_t state;            // 1 not yet filled, 2 filled, 3 logged off
  ORV_UTF16 program[8];
  ORV_UTF16 user[12];
  ORV_UTF16 terminal[20];   // "noTC" at start
  ORV_UTF16 logoff[40];     // the program name after logoff
  ORV_UTF16 kind[2];        // "TT"; "sa" after logoff
  ORV_UTF16 flag;           // '0'
  ORV_UTF16 cleared;        // 0
  ORV_UTF16 client[3];      // "000" at start
  ORV_UTF16 display[8];
  ORV_UTF16 osUser[16];
  int32_t pid;
  int32_t second;           // second number of the terminal status (0 here)
};
extern ORV_API TsstContext Tsst;

// Fills the record once (state 1 -> 2); a blank program field takes the
// argument in every state.
ORV_API void TsstInit(const ORV_UTF16* program);
ORV_API void TsstLogoff(void);
ORV_API void TsstPid(void);
ORV_API int32_t TsstProcessId(void);
ORV_API void TsstDefaultDisplay(ORV_UTF16* field);
// Back to the state of a fresh process (tests).
ORV_API void TsstResetForTest(void);

// 16-bit text on UTF-8 streams.
ORV_API size_t RstrWrite(const ORV_UTF16* buffer, size_t unitSize, size_t count, FILE* stream);
ORV_API int RstrWriteText(const ORV_UTF16* text, FILE* stream);
ORV_API int RstrNewline(FILE* stream, int flush);
// setlocale, recorded by the kernel trace when its call records are on.
ORV_API char* RstrSetlocale(int category, const char* locale);
ORV_API void RstrSleep(uint32_t seconds);
