// The system log: a ring file of 360-byte records shared by all processes of
// an installation.
//
// Each entry has a type, a three-character message id, a time stamp, the
// identity of the writing process (from the terminal status record) and a
// 64-unit variable part. The write position and the wrap counter live in a
// SysLog block of the SCSA area, so all processes write at one position; the
// position is taken and advanced with one compare-and-swap, so two writers
// never get the same record. Without an SCSA (or without the file) an entry
// goes to standard error in a console form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

#define RSLG_RECORD_LEN 360
#define RSLG_BLOCK_LEN 148
#define RSLG_VERSION 2

// One entry of the file (UTF-16 in host order, blank-padded, no terminators).
struct SysLogRecord {
  ORV_UTF16 type;            // "a" wrap record, "j" OS error, else the caller's
  ORV_UTF16 id[3];           // message id, as "E07"
  ORV_UTF16 stamp[16];       // YYYYMMDDhhmmss00, local time
  ORV_UTF16 pid[5];          // "%5.5d"
  ORV_UTF16 second[5];       // second number of the terminal status, "%5.5d"
  ORV_UTF16 code[2];         // two-unit code of the terminal status
  ORV_UTF16 display[8];
  ORV_UTF16 user[12];
  ORV_UTF16 terminal[20];
  ORV_UTF16 program[40];
  ORV_UTF16 client[3];
  ORV_UTF16 flag;
  ORV_UTF16 var[64];         // variable part
};
static_assert(sizeof(SysLogRecord) == RSLG_RECORD_LEN, "system-log record");
static_assert(offsetof(SysLogRecord, stamp) == 8 && offsetof(SysLogRecord, pid) == 40);
static_assert(offsetof(SysLogRecord, display) == 64 && offsetof(SysLogRecord, program) == 144);
static_assert(offsetof(SysLogRecord, client) == 224 && offsetof(SysLogRecord, var) == 232);

// The SysLog block in the SCSA area (shared memory).
struct SysLogBlock {
  uint8_t version;           // 0 while being set up, 2 when ready (1 accepted)
  uint8_t pad0[3];
  uint32_t position;         // byte offset of the next record in the file
  uint32_t maxSize;          // maximum size of the file in bytes
  uint32_t wraps;            // wrap counter
  ORV_UTF16 created[16];     // time stamp at creation
  ORV_UTF16 createdCopy[16]; // copy of it
  uint16_t zero1;            // 0
  uint16_t zero2;            // 0
  ORV_UTF16 name1[8];        // "<init>"
  ORV_UTF16 blank1[8];       // blanks
  ORV_UTF16 name2[8];        // "<init>"
  ORV_UTF16 blank2[8];       // blanks
};
static_assert(sizeof(SysLogBlock) == RSLG_BLOCK_LEN, "SysLog block");
static_assert(offsetof(SysLogBlock, position) == 4 && offsetof(SysLogBlock, wraps) == 12);
static_assert(offsetof(SysLogBlock, created) == 16 && offsetof(SysLogBlock, name1) == 84);

// Writer states.
enum : int32_t { RSLG_INIT = 0, RSLG_READY = 1, RSLG_FAILED = 2, RSLG_STOPPED = 3 };
extern ORV_API int32_t RslgState;

// One entry with this process's identity; var is cut at 64 units.
ORV_API void RslgWrite(ORV_UTF16 type, const ORV_UTF16* id, const ORV_UTF16* var);
// An OS-error entry ("j", "E07").
ORV_API void RslgWriteErrno(const ORV_UTF16* module, int line, int err);
// Builds and writes a record from the given fields (var: 64 units exactly).
ORV_API void RslgWriteRecord(ORV_UTF16 type, const ORV_UTF16* id, int32_t pid, const ORV_UTF16* client,
                             const ORV_UTF16* user, const ORV_UTF16* terminal, const ORV_UTF16* program,
                             const ORV_UTF16* display, ORV_UTF16 flag, const ORV_UTF16* var);
// Mode: negative writes an OS-error entry first; 2 reopens the file; 3 closes
// it and returns to state 0.
ORV_API void RslgInit(int mode);
// Creates the block in the SCSA and finds the position in an existing file.
ORV_API void rslgascs(void);
ORV_API void RslgAttach(void);
// Byte offset of the next record (advances the ring).
ORV_API uint32_t RslgNextPosition(void);
ORV_API void RslgWrapRecord(uint32_t count);
ORV_API void RslgTimeStamp(ORV_UTF16* out16);
typedef void (*RslgSendHookFn)(const ORV_UTF16* id, const ORV_UTF16* var, const ORV_UTF16* user,
                               const ORV_UTF16* client);
ORV_API void RslgSetSendHook(RslgSendHookFn fn);
// The module name of a source identification (at most 8 units, blank-padded
// into out when found); returns out, or text itself when no name is found.
ORV_API const ORV_UTF16* RslgModuleName(const ORV_UTF16* text, ORV_UTF16* out8);
ORV_API bool RslgNotReady(void);
ORV_API int RslgAvailable(void);
ORV_API void RslgClearFlag(void);
ORV_API void RslgSetFlag(void);
// The block in use, null when none (tests).
ORV_API SysLogBlock* RslgBlock(void);
// Closes the file and returns to a fresh process's state (tests).
ORV_API void RslgResetForTest(void);
