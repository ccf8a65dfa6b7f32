// Error information: one process-global record of the last error.
//
// The area is a sequence of 21 NUL-terminated 16-bit texts between two "*ERR*"
// eyecatchers, at most 500 units in all (field numbers below). Each new error
// replaces the previous one; nothing is kept per thread. The area travels to
// a peer in a network form (UTF-8) and comes back from one.
//
// Return codes: 0 success; -1 too large or destination too small; -2 no error
// information; -3 field number out of range; -4 bad length or bad parameter;
// -5 no memory; -6 eyecatcher destroyed; -7 fewer than 21 texts; -8 code-page
// conversion failed.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "diag/trace.h"
#include "text/orvtypes.h"

// Size of the area in 16-bit units.
#define ERR_MAX_AREA 500

// Field numbers of the area.
enum {
  ERR_FLD_EYE1 = 0,          // "*ERR*"
  ERR_FLD_VERSION_OF_AREA = 1,  // "1"
  ERR_FLD_ERROR = 2,         // the error text
  ERR_FLD_RC = 3,            // return code "%d"; empty when 0
  ERR_FLD_COMPONENT = 4,     // e.g. "NI (network interface)"
  ERR_FLD_RELEASE = 5,       // "700"
  ERR_FLD_VERSION = 6,       // component version "%d"; empty when 0
  ERR_FLD_MODULE = 7,        // source module
  ERR_FLD_LINE = 8,          // source line "%d"; empty when 0
  ERR_FLD_DETAIL = 9,        // the detail message
  ERR_FLD_TIME = 10,         // asctime text without line end
  ERR_FLD_SYSCALL = 11,      // failing system call
  ERR_FLD_ERRNO = 12,        // OS error number "%d"; empty when 0
  ERR_FLD_ERRNO_TEXT = 13,   // OS error text
  ERR_FLD_COUNTER = 14,      // count of recorded errors
  ERR_FLD_LOCATION = 15,     // location text (ErrSetLocation)
  ERR_FLD_DESCR_MSG_NO = 16, // message number of the error text
  ERR_FLD_DESCR_VARGS = 17,  // its arguments joined by ";;;;"
  ERR_FLD_DETAIL_MSG_NO = 18,// message number of the detail
  ERR_FLD_DETAIL_VARGS = 19, // its arguments joined by ";;;;"
  ERR_FLD_EYE2 = 20,         // "*ERR*"
  ERR_FLD_COUNT = 21
};

// Recording. `text` names the return code (its conversions take the first
// arguments); `fmt` is the detail message whose first "%s" is by convention
// the failing function's own name. A text or format may begin with "(nnn)", a
// message number of the set length (ErrSetMsgNoLen). -> 0, -1 (too large: the
// area is emptied), -5.
ORV_API int ErrSet(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
                   const ORV_UTF16* text, int rc, const ORV_UTF16* fmt, ...);
// The same for a failed system call; with logFlag set (and the trace's log
// switch on) also a "***LOG Q0I=> " line to TrcFileDefault.
ORV_API int ErrSetSys(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
                      unsigned char logFlag, const ORV_UTF16* text, int rc, const ORV_UTF16* fmt,
                      const ORV_UTF16* syscall, int errnum, ...);
ORV_API int ErrSetV(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
                    const ORV_UTF16* text, int rc, const ORV_UTF16* fmt, va_list args);
// Builds and stores the area from finished texts (both setters end here).
ORV_API int ErrISetSys(const ORV_UTF16* component, int version, const ORV_UTF16* module, int line,
                       unsigned char logFlag, const ORV_UTF16* errText, int rc,
                       const ORV_UTF16* detail, const ORV_UTF16* syscall, int errnum,
                       const ORV_UTF16* descrMsgNo, const ORV_UTF16* descrVargs,
                       const ORV_UTF16* detailMsgNo, const ORV_UTF16* detailVargs);
ORV_API int ErrSetLocation(const ORV_UTF16* fmt, ...);
ORV_API const ORV_UTF16* ErrGetLocation(void);

// Replaces one field and rebuilds the area. Text form: ERROR (2), DETAIL (9),
// LOCATION (15), DESCR/DETAIL MSG NO (16, 18) take a format and arguments;
// fields 4-8, 11, 13, 17, 19 take the value as it is. Number form: RC (3),
// ERRNO (12, also its text) and COUNTER (14). -> 0, -1, -2, -3, -4.
ORV_API int ErrReplace(int field, const ORV_UTF16* value, ...);
ORV_API int ErrReplace(int field, int value);

ORV_API int ErrSetLength(unsigned length);
ORV_API int ErrClear(void);
ORV_API bool ErrIsSet(void);

// Reading. Texts handed out belong to the error information.
ORV_API const ORV_UTF16* ErrGetFld(int field);
// The stored error text (field ERROR), empty when none.
ORV_API const ORV_UTF16* ErrGetText(void);
ORV_API int ErrIGet(ORV_UTF16 lang, const ORV_UTF16** component, const ORV_UTF16** version,
                    const ORV_UTF16** module, const ORV_UTF16** line, const ORV_UTF16** error,
                    const ORV_UTF16** rc, const ORV_UTF16** detail, const ORV_UTF16** syscall,
                    const ORV_UTF16** errnum, const ORV_UTF16** location, const ORV_UTF16** time,
                    const ORV_UTF16** release, const ORV_UTF16** errnoText,
                    const ORV_UTF16** counter, const ORV_UTF16** descrMsgNo,
                    const ORV_UTF16** descrVargs, const ORV_UTF16** detailMsgNo,
                    const ORV_UTF16** detailVargs);
// Short forms of ErrIGet: blank language and the first 14 out-pointers; blank
// language and all 18; a language and the first 14.
ORV_API int ErrGet(const ORV_UTF16** component, const ORV_UTF16** version,
                   const ORV_UTF16** module, const ORV_UTF16** line, const ORV_UTF16** error,
                   const ORV_UTF16** rc, const ORV_UTF16** detail, const ORV_UTF16** syscall,
                   const ORV_UTF16** errnum, const ORV_UTF16** location, const ORV_UTF16** time,
                   const ORV_UTF16** release, const ORV_UTF16** errnoText,
                   const ORV_UTF16** counter);
ORV_API int ErrGetAll(const ORV_UTF16** component, const ORV_UTF16** version,
                      const ORV_UTF16** module, const ORV_UTF16** line, const ORV_UTF16** error,
                      const ORV_UTF16** rc, const ORV_UTF16** detail, const ORV_UTF16** syscall,
                      const ORV_UTF16** errnum, const ORV_UTF16** location,
                      const ORV_UTF16** time, const ORV_UTF16** release,
                      const ORV_UTF16** errnoText, const ORV_UTF16** counter,
                      const ORV_UTF16** descrMsgNo, const ORV_UTF16** descrVargs,
                      const ORV_UTF16** detailMsgNo, const ORV_UTF16** detailVargs);
ORV_API int ErrGetLang(ORV_UTF16 lang, const ORV_UTF16** component, const ORV_UTF16** version,
                       const ORV_UTF16** module, const ORV_UTF16** line,
                       const ORV_UTF16** error, const ORV_UTF16** rc, const ORV_UTF16** detail,
                       const ORV_UTF16** syscall, const ORV_UTF16** errnum,
                       const ORV_UTF16** location, const ORV_UTF16** time,
                       const ORV_UTF16** release, const ORV_UTF16** errnoText,
                       const ORV_UTF16** counter);
// Field 2..15 as ErrIGet gives it in that language; empty on failure.
ORV_API const ORV_UTF16* ErrGetFldLang(int field, ORV_UTF16 lang);
ORV_API int ErrGetArea(const ORV_UTF16** area, int* length);
ORV_API int ErrCpFrom(ORV_UTF16* dest, int size);
ORV_API int ErrCpTo(const ORV_UTF16* source, int length);
// The whole information as text (labels and values), empty when none.
ORV_API const ORV_UTF16* ErrGetAsText(ORV_UTF16 lang);
// The framed block of the error information to the trace. -> 0 or -2.
ORV_API int ErrTrace(TrcHandle hdl);
// The OS text of errnum copied into dest (at most size - 1 units, terminated);
// null for a size below 1.
ORV_API ORV_UTF16* ErrErrnoText(int errnum, ORV_UTF16* dest, int size);
ORV_API void ErrGetRelease(ORV_UTF16* dest, int size);
ORV_API int ErrGetVersion(void);

// Network form: the area's units (terminators included) as UTF-8.
ORV_API int ErrCpIntToNet(void* dest, int* length, int size);
// Takes a network form (UTF-8, or EBCDIC when it begins with EBCDIC "*ERR*").
ORV_API int ErrCpNetToInt2(const void* buffer, int length);

// Configuration of translated texts.
typedef bool (*ErrTxtFn)(const ORV_UTF16* msgNo, ORV_UTF16 lang, ORV_UTF16* text, int size);
ORV_API int ErrSetMsgFile(const ORV_UTF16* name);
ORV_API void ErrSetTxtFunc(ErrTxtFn fn);
ORV_API int ErrSetMsgNoLen(int n);
// Default text function: looks the number up in the message file (set name,
// else $ERR_MSG_FILE, else "errmsg").
ORV_API bool ErrGetTxt(const ORV_UTF16* msgNo, ORV_UTF16 lang, ORV_UTF16* text, int size);
// Merges the arguments ("a;;;;b") into the "&n"/"&" placeholders of text.
ORV_API int ErrMergeTxt(ORV_UTF16* out, int size, const ORV_UTF16* text, const ORV_UTF16* vargs);
