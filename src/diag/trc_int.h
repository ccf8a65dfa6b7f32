// Inside the developer trace: state shared by the trace modules (writers,
// files, dumps, components) and the time of day.
// Not for other components.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "diag/trace.h"
#include "text/text.h"

// Size of the shared line buffer in units; one line holds at most 8190.
#define TRC_LINE_SIZE 8192
#define TRC_MAX_COMPS 2000

// One slot of the component table.
struct DpTrcComp {
  ORV_UTF16 letter;   // upper case; 0 for a component with a file of its own
  int32_t level;      // component level
  int32_t depth;      // indentation depth, never below 0
  CTrcHookFn hook;    // learns of level changes, or null
  DpTrcThrAdm* adm;   // admin record, or null (use the default admin)
};

extern ORV_UTF16 TrcLineBuffer[TRC_LINE_SIZE];
extern char TrcLineBufferA[TRC_LINE_SIZE];
extern bool TrcAtLineStart;
extern ORV_UTF16 TrcLastCompLetter;
extern bool TrcInitialised;
extern bool TrcCompsClosed;
extern bool TrcThrLevelActive;
extern DpTrcThrAdm TrcDefaultAdm;
extern DpTrcComp TrcComps[TRC_MAX_COMPS];
extern int TrcNextFreeComp;
extern int64_t TrcLastSizeCheck;

// The component a handle designates, or null for a file or null handle.
// A handle into the free rest of the table is reported and taken as a file.
DpTrcComp* trcComp(TrcHandle hdl);
// The file a handle writes to (stderr for null), and its component or null.
FILE* trcResolve(TrcHandle hdl, DpTrcComp** comp);
// The admin record of a component (its own, else the default one).
DpTrcThrAdm* trcAdmOf(DpTrcComp* comp);

// The current time of day, read through the OS layer's system-call table
// (tests replace its clock_gettime with an OsSysOverride).
void trcNow(int64_t* sec, int32_t* usec);
// Clears the time-line memory (every open does).
void trcClearTimeMemory(void);

// The trace formats and writes its 16-bit text with the text library
// (vsnprintfU16, fwriteU16Simple, fputsU16).
// UTF-16 -> UTF-8 with a NUL; false when it does not fit or is not valid.
inline bool trcToUtf8(char* dst, size_t size, const ORV_UTF16* src) {
  int n = 0;
  return RscpU16NToUtf8Buf(dst, (int)size - 1, &n, src, (int)strlenU16(src)) == 0 &&
         (dst[n] = 0, true);
}

// Code page 273 (EBCDIC) to Latin-1 and back.
extern const unsigned char kEbcdicToLatin1[256];
extern const unsigned char kLatin1ToEbcdic[256];

void trcResetWritersForTest(void);
void trcResetFilesForTest(void);
void trcResetCompsForTest(void);
void trcResetDumpForTest(void);
// Test hook: empties the error information and its configuration.
void errResetForTest(void);
