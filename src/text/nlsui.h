// I18N initialisation: the nine character-class and case-mapping slots that
// every component classifies 16-bit text through, the loading of ICU at run
// time on the first call through a slot, the C-library emergency mode, and the
// initialisation's own trace (standard error, or a trace file named after the
// process id when standard error is closed).
//
// The slots start out holding stubs. The first call through any of them runs
// loadIcu(0): it loads ICU's common library, binds its entry points into typed
// groups (names carry the version suffix of the installed library, "_72" for
// Debian's ICU 72), checks ICU's data and leaves ICU's character functions in
// the slots. Without ICU the process ends with exit code -1 unless
// NLSUI_7BIT_FALLBACK is set; then the stubs stay and answer through the C
// library's wide-character classification (iswalpha, towupper, ...), whose
// answers follow the process locale. The outcome holds for the whole process.
//
// Process-global state without lock apart from the first-use guard of the
// stubs; after the initialisation the slots change only through
// nlsui_wctypeOn / nlsui_wctypeOff.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "text/orvtypes.h"

// ---- character slots ------------------------------------------------------------
typedef uint8_t (*NlsuiClassFn)(int32_t c);  // one-byte truth value, 0 or 1
typedef int32_t (*NlsuiCaseFn)(int32_t c);

struct NlsuiCtypeSlotTable {
  NlsuiClassFn isalnum;
  NlsuiClassFn isalpha;
  NlsuiClassFn iscntrl;
  NlsuiClassFn islower;
  NlsuiClassFn isprint;
  NlsuiClassFn isspace;
  NlsuiClassFn isupper;
  NlsuiCaseFn tolower;
  NlsuiCaseFn toupper;
};
// The nine slots; initially the stubs below.
extern NlsuiCtypeSlotTable NlsuiCtypeSlots;

// The stubs: the first call runs loadIcu(0) and answers through the slot;
// afterwards (ICU absent or switched off) they answer through the C library.
ORV_API uint8_t isalnumU16Stub(int32_t c);
ORV_API uint8_t isalphaU16Stub(int32_t c);
ORV_API uint8_t iscntrlU16Stub(int32_t c);
ORV_API uint8_t islowerU16Stub(int32_t c);
ORV_API uint8_t isprintU16Stub(int32_t c);
ORV_API uint8_t isspaceU16Stub(int32_t c);
ORV_API uint8_t isupperU16Stub(int32_t c);
ORV_API int32_t tolowerU16Stub(int32_t c);
ORV_API int32_t toupperU16Stub(int32_t c);

// Calls through the slots, for the rest of the system.
inline bool isalnumU16(ORV_UTF16 c) { return NlsuiCtypeSlots.isalnum(c) != 0; }
inline bool isalphaU16(ORV_UTF16 c) { return NlsuiCtypeSlots.isalpha(c) != 0; }
inline bool iscntrlU16(ORV_UTF16 c) { return NlsuiCtypeSlots.iscntrl(c) != 0; }
inline bool islowerU16(ORV_UTF16 c) { return NlsuiCtypeSlots.islower(c) != 0; }
inline bool isprintU16(ORV_UTF16 c) { return NlsuiCtypeSlots.isprint(c) != 0; }
inline bool isspaceU16(ORV_UTF16 c) { return NlsuiCtypeSlots.isspace(c) != 0; }
inline bool isupperU16(ORV_UTF16 c) { return NlsuiCtypeSlots.isupper(c) != 0; }
inline ORV_UTF16 tolowerU16(ORV_UTF16 c) { return (ORV_UTF16)NlsuiCtypeSlots.tolower(c); }
inline ORV_UTF16 toupperU16(ORV_UTF16 c) { return (ORV_UTF16)NlsuiCtypeSlots.toupper(c); }
// Printable and not the blank.
ORV_API uint8_t isgraphU16(int32_t c);
// Printable, not alphanumeric and not the blank.
ORV_API uint8_t ispunctU16(int32_t c);
// '0'-'9', 'A'-'F', 'a'-'f' (no slot).
ORV_API uint8_t isxdigitU16(int32_t c);

// ---- initialisation ----------------------------------------------------------------
// Runs the initialisation: 0 when ICU's common library loaded, bound
// completely and passed the data check, 1 otherwise. force non-zero permits
// the emergency mode without NLSUI_7BIT_FALLBACK. May end the process (-1).
ORV_API int loadIcu(int force);
// The i18n step alone: its earlier result (-1 or 0) when it ran, else 0 on
// full success and 1 on any failure.
ORV_API int nlsui_initI18n();
// Classification through the C library (the seven class slots get their stubs
// back; the case slots keep theirs) / through ICU again. Both 0.
ORV_API int nlsui_wctypeOn();
ORV_API int nlsui_wctypeOff();

// Library names of one ICU version; a names field may hold several file names
// separated by ':', tried in order.
struct IcuLibraryRecord {
  const char* version;
  const char* subDirectory;
  const char* commonLibs;
  const char* dataLibs;
  const char* i18nLibs;
};
ORV_API const char* const* nlsui_getCompatibleVersions();
ORV_API const IcuLibraryRecord* nlsui_getIcuRecord();

// Where ICU is looked for: the library record and the fixed ICU directory
// (each compatible version in a sub-directory of it). Tests point them
// elsewhere before the first classification call.
struct NlsuiIcuLocation {
  const IcuLibraryRecord* record;
  const char* fixedDir;
};
extern NlsuiIcuLocation NlsuiIcuWhere;

// Loader helpers; kind names the library in messages ("ICU").
ORV_API void* nlsui_dlopen(const char* name, const char* kind);
ORV_API void* nlsui_dlsym(void* handle, const char* name, void* fallback);
ORV_API int nlsui_dlclose(void* handle);
// Prefixes PATH with dir for the length of a load, and restores it.
ORV_API void nlsui_setPath(const char* dir);
ORV_API void nlsui_resetPath();

#define NLSUI_MAX_PATH_LN 1024
// Joins dir and name with '/' into out (NLSUI_MAX_PATH_LN bytes; may be dir
// itself). Too long: out empty and a report.
ORV_API void nlsui_pathJoin(const char* dir, const char* name, char* out);
// Copy and append within size bytes; a source that does not fit is truncated
// with a report.
ORV_API void nlsui_strcpy(char* dst, const char* src, int size);
ORV_API void nlsui_strcat(char* dst, const char* src, int size);
// Ends the process through abort.
[[noreturn]] ORV_API void nlsui_abort();

// ---- initialisation trace ------------------------------------------------------------
#define NLSUI_TRC_NONE 0
#define NLSUI_TRC_LOW 1
#define NLSUI_TRC_MEDIUM 4
#define NLSUI_TRC_HIGH 16

// Level of the initialisation trace (initially 1).
extern int NlsuiInitTraceLevel;
// Reads NLSUI_INIT_TRACE_LEVEL ("none", "low", "medium", "high", exactly) once
// per process.
ORV_API void nlsui_readTraceLevel();
// One message at a level: on standard error with the emitting source position
// and the pid, or, when standard error is closed, into the trace file.
ORV_API void nlsui_trace(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A single line feed on standard error at a level (never into the trace file).
ORV_API void nlsui_emptyLine(int level);
// One message into "nlsui_init_trc_file_<pid>.trc" in the current directory
// (created by the first such message); for level 1 also the operator notice
// and an error event "ORV-UNICODE" in the system log.
ORV_API void nlsui_initTrcFile(int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
ORV_API void nlsui_vinitTrcFile(int level, const char* format, va_list args);
// Non-zero when the process runs under the service manager (a service or a
// descendant of one), so that no operator notice is raised.
ORV_API int nlsui_isServiceChild();

// The process error mode that decides whether an operator notice is raised:
// with all three bits set, none is.
#define NLSUI_SEM_FAILCRITICALERRORS 0x0001
#define NLSUI_SEM_NOGPFAULTERRORBOX 0x0002
#define NLSUI_SEM_NOOPENFILEERRORBOX 0x8000
// Sets the error mode and returns the previous one.
ORV_API unsigned nlsui_setErrorMode(unsigned mode);

#define NLSUI_TRC(level, ...) nlsui_trace((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
