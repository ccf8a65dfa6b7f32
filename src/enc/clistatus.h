// Status lines of the enqueue clients (standalone server and high
// availability): the connection states both keep, their texts with the
// placeholders "&1" (the server component) and "&2" (the identifier), and
// the composition of a line from a template and typed arguments.
#pragma once
#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

// Connection states of a client.
enum : int32_t {
  ENC_ST_CLI_UNKNOWN = 0,   // no identifier could be built
  ENC_ST_CLI_READY = 1,
  ENC_ST_CLI_STARTING = 2,
  ENC_ST_CLI_RUNNING = 3,
  ENC_ST_CLI_PAUSED = 4,    // never entered
  ENC_ST_CLI_STOPPING = 5,
  ENC_ST_CLI_STOPPED = 6,
  ENC_ST_CLI_LOST = 7,
};

// Typed arguments of a status message.
enum : int32_t {
  ENC_ARG_NONE = 0,
  ENC_ARG_TEXT = 1,    // text
  ENC_ARG_TIME = 2,    // 2 to 4: a time value, shown as ctime text
  ENC_ARG_TIME3 = 3,
  ENC_ARG_TIME4 = 4,
  ENC_ARG_DOUBLE = 5,  // floating-point number
  ENC_ARG_INT = 6,     // integer
};
struct EncMsgArg {
  int32_t type;
  const ORV_UTF16* text;
  int64_t time;
  double real;
  int32_t integer;
};

// The template of a state: states 1 to 7 their own, any other the
// unknown-state text (which names only the component). A lost connection
// that no connect of the client ever made (everConnected 0) reads "could
// not be made": it was never there to be lost.
ORV_API const ORV_UTF16* EncCliStateText(int32_t state, int everConnected);
// Severity of a state's line: 1 for states 1 to 6, 3 for lost and unknown.
ORV_API int EncCliStateSeverity(int32_t state);
// "<prefix>: <text>\n" to the enqueue trace: severities 1 and 2 at level 2,
// any other as an error line.
ORV_API void EncCliStatusLine(int severity, const ORV_UTF16* prefix, const ORV_UTF16* text);
// The template with each argument in place of the first "&1" .. "&4" (an
// argument's own text is not searched for placeholders), cut to `units`.
ORV_API void EncCliStatusCompose(ORV_UTF16* line, size_t units, const ORV_UTF16* text,
                                 const EncMsgArg* const args[4]);

// "<ORVSYSTEMNAME>_<ORVSYSTEM>_<suffix>" into out (cut to `units` with the
// NUL): true; false with the error line of the missing parameter.
ORV_API bool EncCliSystemIdentifier(ORV_UTF16* out, size_t units, const ORV_UTF16* suffix);
