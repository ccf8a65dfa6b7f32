// Status lines of the enqueue clients: state texts and the composition of a
// line from a template and its typed arguments.
#include "enc/clistatus.h"

#include <ctime>

#include "diag/diag.h"
#include "text/text.h"

namespace {

// One argument as text.
void formatArg(const EncMsgArg* a, ORV_UTF16* out, size_t units) {
  // Clearing first makes a null argument or an unknown type produce an empty text.
  out[0] = 0;
  if (a == nullptr) return;
  switch (a->type) {
    case ENC_ARG_TEXT:
      snprintfU16Cut(out, units, u"%s", a->text != nullptr ? a->text : u"");
      break;
    // All three time types are formatted the same way.
    case ENC_ARG_TIME:
    case ENC_ARG_TIME3:
    case ENC_ARG_TIME4:
      // asctime's text without its line end.
      LocalTimeTextU16(out, units, "%a %b %e %H:%M:%S %Y", static_cast<time_t>(a->time));
      break;
    case ENC_ARG_DOUBLE:
      snprintfU16Cut(out, units, u"%f", a->real);
      break;
    case ENC_ARG_INT:
      snprintfU16Cut(out, units, u"%d", a->integer);
      break;
    default:
      break;
  }
}

}  // namespace

const ORV_UTF16* EncCliStateText(int32_t state, int everConnected) {
  if (state == ENC_ST_CLI_LOST && !everConnected) return u"Connection to &1 '&2' could not be made.";
  // Entry 0 is never returned: the range check below starts at READY (1), so state 0 gets the
  // unknown-state text.
  static const ORV_UTF16* const kText[] = {
      nullptr,
      u"Ready to connect to &1 '&2'.",
      u"Starting to connect to &1 '&2'.",
      u"Running and connected to &1 '&2'.",
      u"Paused while connected to &1 '&2'.",
      u"Stopping the connection to &1 '&2'.",
      u"Connection to &1 '&2' has been stopped.",
      u"Connection to &1 '&2' has been lost.",
  };
  // The range check keeps the index inside kText's eight entries.
  if (state >= ENC_ST_CLI_READY && state <= ENC_ST_CLI_LOST) return kText[state];
  return u"Connection to &1 is in an unknown state.";
}

int EncCliStateSeverity(int32_t state) {
  return state >= ENC_ST_CLI_READY && state < ENC_ST_CLI_LOST ? 1 : 3;
}

void EncCliStatusLine(int severity, const ORV_UTF16* prefix, const ORV_UTF16* text) {
  if (prefix == nullptr) prefix = u"";
  if (text == nullptr) text = u"";
  if (severity == 1 || severity == 2) {
    DPTRC(TrcFileEnq, 2, u"%s: %s\n", prefix, text);
  } else {
    DPTRC_ERR(TrcFileEnq, u"%s: %s\n", prefix, text);
  }
}

void EncCliStatusCompose(ORV_UTF16* line, size_t units, const ORV_UTF16* text,
                         const EncMsgArg* const args[4]) {
  // Each placeholder is replaced only at its first occurrence and later ones are copied as they
  // stand: "&1 '&1'" with argument "X" gives "X '&1'".
  bool used[4] = {};
  size_t o = 0;
  // The o + 1 < units bound keeps one unit free for the closing NUL.
  for (const ORV_UTF16* p = text != nullptr ? text : u""; *p != 0 && o + 1 < units; ++p) {
    int k = (p[0] == u'&' && p[1] >= u'1' && p[1] <= u'4') ? p[1] - u'1' : -1;
    if (k < 0 || used[k]) {
      line[o++] = *p;
      continue;
    }
    used[k] = true;
    // An argument's text is cut to 255 units before it is copied.
    ORV_UTF16 arg[256];
    formatArg(args[k], arg, 256);
    for (const ORV_UTF16* s = arg; *s != 0 && o + 1 < units; ++s) line[o++] = *s;
    // This step and the loop's own step together skip both units of the placeholder.
    ++p;
  }
  line[o] = 0;
}

bool EncCliSystemIdentifier(ORV_UTF16* out, size_t units, const ORV_UTF16* suffix) {
  const ORV_UTF16* name = orvparam_value(u"ORVSYSTEMNAME");
  // The name is checked first, so when both parameters are missing only the ORVSYSTEMNAME error
  // line is traced.
  if (name == nullptr || name[0] == 0) {
    DPTRC_ERR(TrcFileEnq, u"orvgparam(): Parameter ORVSYSTEMNAME missing\n");
    return false;
  }
  const ORV_UTF16* nr = orvparam_value(u"ORVSYSTEM");
  if (nr == nullptr || nr[0] == 0) {
    DPTRC_ERR(TrcFileEnq, u"orvgparam(): Parameter ORVSYSTEM missing\n");
    return false;
  }
  snprintfU16Cut(out, units, u"%s_%s_%s", name, nr, suffix);
  return true;
}
