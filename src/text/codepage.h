// Code-page converters: UTF-16 <-> UTF-8, UCS-4 <-> UTF-8, checked UTF-16 copies,
// byte-order swaps, a ring of scratch buffers, and the single-byte code pages
// (7-bit ASCII and an EBCDIC page).
//
// The converters share one style: the caller passes the source position (in/out),
// the source end, the destination position (in/out) and the destination end
// (ends exclusive); the converter advances both positions as far as it got and
// returns a result code whose bits say why it stopped. Every error first goes to
// the one replaceable error callback, whose answer is what the converter returns
// (the default callback answers the code itself). A character is never split:
// a surrogate pair or a multi-byte sequence is written whole or not at all.
//
// Scratch buffers come from a ring of 40 per thread, so a buffer is never handed
// to two threads at once; a buffer stays valid for 40 further scratch requests
// of the same thread. The replacement counters are atomics.
#pragma once
#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

// ---- result codes (bits) -------------------------------------------------------
// X(constant, value, text)
#define RSCP_RC_LIST(X)                                                       \
  X(RSCP_DEST_TOO_SMALL, 32u, "destination too small")                        \
  X(RSCP_CP_NOT_NUMERIC, 128u, "code page name not numeric")                  \
  X(RSCP_SOURCE_INCOMPLETE, 512u, "source ends inside a character")           \
  X(RSCP_INVALID_INPUT, 2048u, "invalid input")

enum : uint32_t {
  RSCP_OK = 0u,
#define RSCP_RC_ENUM(name, value, text) name = value,
  RSCP_RC_LIST(RSCP_RC_ENUM)
#undef RSCP_RC_ENUM
};

// Name of a single result bit ("RSCP_OK" for 0, "(none)" for anything else).
ORV_API const char* RscpRcName(uint32_t rc);

// ---- error callback ----------------------------------------------------------------
// Arguments: result code, the 16-bit value 79, the 32-bit value -1, the module's
// identification text from its fifth unit on, message number, source line,
// message text, five further arguments that are always 0. The answer is what the
// converter returns.
typedef uint32_t (*RscpErrCb)(uint32_t rc, uint16_t kind, int32_t minusOne, const ORV_UTF16* module,
                              int msgNo, int line, const ORV_UTF16* text, intptr_t, intptr_t, intptr_t,
                              intptr_t, intptr_t);
// The default callback: answers its first argument.
ORV_API uint32_t RscpDefaultErrCb(uint32_t rc, uint16_t kind, int32_t minusOne, const ORV_UTF16* module,
                                  int msgNo, int line, const ORV_UTF16* text, intptr_t, intptr_t, intptr_t,
                                  intptr_t, intptr_t);
// Installs a callback (null: the default) and answers the one now installed.
ORV_API RscpErrCb RscpSetErrCb(RscpErrCb cb);

// ---- converters ------------------------------------------------------------------------
ORV_API uint32_t RscpU16ToUtf8Conv(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd);
// As above; units below 0x20 and from 0x7F to 0x9F are refused (2048).
ORV_API uint32_t RscpU16ToUtf8ConvNoCtrl(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_RAW** dst,
                                         ORV_RAW* dstEnd);
// Joins valid pairs, writes a lone surrogate in the middle by itself; a high
// surrogate as last unit gives 512.
ORV_API uint32_t RscpU16ToUtf8ConvLoose(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_RAW** dst,
                                        ORV_RAW* dstEnd);
// Full validation. With a replacement unit, illegal input is replaced and counted
// (counter may be null) instead of stopping the conversion.
ORV_API uint32_t RscpUtf8ToU16Conv(const ORV_RAW** src, const ORV_RAW* srcEnd, ORV_UTF16** dst, ORV_UTF16* dstEnd,
                                   const ORV_UTF16* replacement, uint32_t* counter);
// No validation of follow-up bytes.
ORV_API uint32_t RscpUtf8ToU16ConvFast(const ORV_RAW** src, const ORV_RAW* srcEnd, ORV_UTF16** dst,
                                       ORV_UTF16* dstEnd);
ORV_API uint32_t RscpUcs4ToUtf8Conv(const uint32_t** src, const uint32_t* srcEnd, ORV_RAW** dst, ORV_RAW* dstEnd);
ORV_API uint32_t RscpUcs4ToUtf8ConvNoCtrl(const uint32_t** src, const uint32_t* srcEnd, ORV_RAW** dst,
                                          ORV_RAW* dstEnd);
ORV_API uint32_t RscpUcs4ToUtf8ConvLoose(const uint32_t** src, const uint32_t* srcEnd, ORV_RAW** dst,
                                         ORV_RAW* dstEnd);
ORV_API uint32_t RscpUtf8ToUcs4ConvFast(const ORV_RAW** src, const ORV_RAW* srcEnd, uint32_t** dst,
                                        uint32_t* dstEnd);
ORV_API uint32_t RscpUtf8ToUcs4Conv(const ORV_RAW** src, const ORV_RAW* srcEnd, uint32_t** dst, uint32_t* dstEnd,
                                    const uint32_t* replacement, uint32_t* counter);
// Copies units, checking surrogates: half surrogates become '#' and are reported.
ORV_API uint32_t RscpU16CopyChecked(const ORV_UTF16** src, const ORV_UTF16* srcEnd, ORV_UTF16** dst,
                                    ORV_UTF16* dstEnd);

// ---- pointer-pair entries (destination first) ---------------------------------------
ORV_API uint32_t RscpUtf8ToU16Range(ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd);
ORV_API uint32_t RscpUtf8ToU16Lenient(void* ignored, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src,
                                      const ORV_RAW* srcEnd);
ORV_API uint32_t RscpU16ToUtf8Range(void* ignored, ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src,
                                    const ORV_UTF16* srcEnd);
ORV_API uint32_t RscpUtf8ToU16Repl(ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd);
ORV_API uint32_t RscpUtf8ToU16Strict(void* ignored, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src,
                                     const ORV_RAW* srcEnd);
ORV_API uint32_t RscpUtf8ToU16Step(void* ignored, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src,
                                   const ORV_RAW* srcEnd);
ORV_API uint32_t RscpU16ToUtf8Step(ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd);
ORV_API uint32_t RscpU16ToUtf8Step2(void* ignored, ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src,
                                    const ORV_UTF16* srcEnd);
ORV_API uint32_t RscpU16ToUtf8Step3(void* ignored, ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src,
                                    const ORV_UTF16* srcEnd);
// Converts with U+FFFD for illegal input, then fills the rest of the destination
// with blanks; the destination position ends at the destination end.
ORV_API uint32_t RscpUtf8ToU16Pad(ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_RAW** src, const ORV_RAW* srcEnd);
// Converts, then fills the rest of the destination with blank bytes.
ORV_API uint32_t RscpU16ToUtf8Pad(ORV_RAW** dst, ORV_RAW* dstEnd, const ORV_UTF16** src, const ORV_UTF16* srcEnd);
// Copies min(room, remaining) units; 32 when the source did not fit.
ORV_API uint32_t RscpU16CopyStep(void* ignored, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_UTF16** src,
                                 const ORV_UTF16* srcEnd);
ORV_API uint32_t RscpU16CheckStep(void* ignored, ORV_UTF16** dst, ORV_UTF16* dstEnd, const ORV_UTF16** src,
                                  const ORV_UTF16* srcEnd);
// 3 when the state is not 4-byte aligned, else stores 0 and answers 0.
ORV_API uint32_t RscpConvStateInit(uint32_t* state);
ORV_API uint32_t RscpConvNop(void* any);

// ---- buffer wrappers (sizes are ints; the length out pointer may be null) -----------
// Zero-terminated UTF-16 source into at most size - 1 bytes of UTF-8 and a 0 byte.
ORV_API uint32_t RscpU16ToUtf8Z(char* dst, int size, int* lenOut, const ORV_UTF16* src);
ORV_API uint32_t RscpU16ToUtf8Buf(char* dst, int size, int* lenOut, const ORV_UTF16* src);
// The same through a scratch buffer.
ORV_API uint32_t RscpU16ToUtf8ZTmp(char* dst, int size, int* lenOut, const ORV_UTF16* src);
ORV_API uint32_t RscpU16ToUtf8BufTmp(char* dst, int size, int* lenOut, const ORV_UTF16* src);
// n units into at most size bytes; no terminator.
ORV_API uint32_t RscpU16NToUtf8Buf(char* dst, int size, int* lenOut, const ORV_UTF16* src, int n);
ORV_API uint32_t RscpU16NToUtf8(char* dst, int size, int* lenOut, const ORV_UTF16* src, int n);
// Zero-terminated UTF-8 into at most size - 1 units and a 0 unit (U+FFFD for illegal input).
ORV_API uint32_t RscpUtf8ToU16Z(ORV_UTF16* dst, int size, int* lenOut, const char* src);
ORV_API uint32_t RscpUtf8ToU16Buf(ORV_UTF16* dst, int size, int* lenOut, const char* src);
ORV_API uint32_t RscpUtf8ToU16ZTmp(ORV_UTF16* dst, int size, int* lenOut, const char* src);
ORV_API uint32_t RscpUtf8ToU16BufTmp(ORV_UTF16* dst, int size, int* lenOut, const char* src);
// n bytes into at most size units; no terminator.
ORV_API uint32_t RscpUtf8NToU16Buf(ORV_UTF16* dst, int size, int* lenOut, const char* src, int n);
ORV_API uint32_t RscpUtf8NToU16(ORV_UTF16* dst, int size, int* lenOut, const char* src, int n);

// ---- scratch buffers, swaps, copies ------------------------------------------------
// A scratch buffer of at least size bytes from this thread's ring of 40; aborts
// the process when memory cannot be had.
ORV_API void* RscpTmpBuf(int size);
// Stores value, widened with its sign, into a 64-bit word of the calling
// thread and returns the word's address (valid for the thread's life).
ORV_API int64_t* RscpThrTimeWord(int32_t value);
// Copy n units swapping the two bytes of each; the same address swaps in place.
ORV_API void RscpSwapCopyU16(ORV_UTF16* dst, const ORV_UTF16* src, int n);
ORV_API void RscpSwapCopyU16Out(ORV_UTF16* dst, const ORV_UTF16* src, int n);
// The same for areas that do not overlap.
ORV_API void RscpSwapCopyU16N(ORV_UTF16* dst, const ORV_UTF16* src, int n);
ORV_API void RscpSwapU16InPlace(ORV_UTF16* buf, int n);
ORV_API void RscpU16Copy(ORV_UTF16* dst, const ORV_UTF16* src);
ORV_API void RscpU16NCopy(ORV_UTF16* dst, const ORV_UTF16* src, int n);
// Brings a UTF-16 buffer of the code page named by four 16-bit digits into host
// order: 0 (4101/4103 as is, 4100/4102 swapped), 128 name not numeric, 512 not
// a UTF-16 code page.
ORV_API uint32_t RscpUtf16CpToNative(const ORV_UTF16* codePage, ORV_UTF16* buf, int n);

// ---- 7-bit ASCII ------------------------------------------------------------------------
ORV_API void RscpA7ToU16Z(ORV_UTF16* dst, const char* src);
ORV_API void RscpA7ToU16Copy(ORV_UTF16* dst, const char* src);
ORV_API void RscpA7ToU16N(ORV_UTF16* dst, const char* src, int n);
ORV_API void RscpA7ToU16N2(ORV_UTF16* dst, const char* src, int n);
// Every byte of src as one unit into dst of `units` units: at most units - 1
// of them and a terminator (a longer text is cut to fit). Returns the units
// stored before the terminator; units 0 stores nothing.
ORV_API size_t RscpA7ToU16Cut(ORV_UTF16* dst, size_t units, const char* src);
ORV_API ORV_UTF16* RscpA7ToU16(const char* src);
ORV_API ORV_UTF16* RscpA7ToU16NTmp(const char* src, int n);
ORV_API void RscpU16ToA7Z(char* dst, const ORV_UTF16* src);
ORV_API void RscpU16NToA7(char* dst, const ORV_UTF16* src, int n);
ORV_API void RscpU16ToA7Repl(char* dst, const ORV_UTF16* src, ORV_UTF16 repl);
ORV_API void RscpU16NToA7Repl(char* dst, const ORV_UTF16* src, int n, ORV_UTF16 repl);
ORV_API void RscpU16NToA7Hash(char* dst, const ORV_UTF16* src, int n);
ORV_API int RscpU16ToA7Exact(char* dst, const ORV_UTF16* src);
ORV_API int RscpU16NToA7Exact(char* dst, const ORV_UTF16* src, int n);
ORV_API char* RscpU16ToA7(const ORV_UTF16* src);
ORV_API char* RscpU16NToA7Tmp(const ORV_UTF16* src, int n);
ORV_API char RscpU16CharToA7(ORV_UTF16 u);
ORV_API char RscpByteToA7(char b);
ORV_API char RscpU16CharToA7Plain(ORV_UTF16 u);
// Narrowing and widening of whole texts into this thread's scratch ring (a
// result stays valid for 40 further scratch requests): every unit from 0x80
// on becomes '#'; every byte from 0x80 on becomes '#'. Null for a null text.
ORV_API char* UcsToA7sVola(const ORV_UTF16* src);
ORV_API ORV_UTF16* A7sToUcsVola(const char* src);
ORV_API uint32_t RscpA7ReplCount();
ORV_API void RscpA7ReplReset();

// ---- EBCDIC (code page 500 with controls shown as blanks) ------------------------------
ORV_API ORV_UTF16 RscpEbcdicCharToU16(ORV_RAW b);
ORV_API bool RscpEbcdicCharDefined(ORV_RAW b);
ORV_API ORV_RAW RscpU16CharToEbcdic(ORV_UTF16 u);
ORV_API ORV_RAW RscpLatin1CharToEbcdic(ORV_RAW b);
ORV_API ORV_RAW RscpA7CharToEbcdic(ORV_RAW b);
ORV_API ORV_RAW RscpEbcdicCharToA7(ORV_RAW b);
ORV_API void RscpEbcdicToU16Z(ORV_UTF16* dst, const ORV_RAW* src);
ORV_API void RscpEbcdicToU16N(ORV_UTF16* dst, const ORV_RAW* src, int n);
ORV_API int RscpU16ToEbcdicExact(ORV_RAW* dst, const ORV_UTF16* src);
ORV_API int RscpU16NToEbcdicExact(ORV_RAW* dst, const ORV_UTF16* src, int n);
ORV_API void RscpU16ToEbcdicRepl(ORV_RAW* dst, const ORV_UTF16* src, ORV_UTF16 repl);
ORV_API void RscpU16NToEbcdicRepl(ORV_RAW* dst, const ORV_UTF16* src, int n, ORV_UTF16 repl);
ORV_API void RscpU16NToEbcdic(ORV_RAW* dst, const ORV_UTF16* src, int n);
ORV_API void RscpA7ToEbcdicInPlace(ORV_RAW* buf, int n);
ORV_API void RscpEbcdicToA7InPlace(ORV_RAW* buf, int n);
ORV_API uint32_t RscpEbcdicReplCount();
ORV_API void RscpEbcdicReplReset();

// ---- fixed-length fields (no terminator) -------------------------------------------------
ORV_API void RscpCpyBlankU16(ORV_UTF16* field, const ORV_UTF16* src, int n);
ORV_API void RscpCpyLenBlankU16(ORV_UTF16* field, int n, const ORV_UTF16* src, int srcLen);
