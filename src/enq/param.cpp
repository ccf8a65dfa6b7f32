// Enqueue parameters: reads the client's profile parameters once per process
// and decides the process location (see param.h).
#include "enq/param.h"

#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "enc/enc.h"
#include "enqdef/enqid.h"
#include "enqdef/services.h"
#include "locktab/locktab.h"
#include "os/os.h"
#include "text/text.h"

int32_t EnqConfiguredLocation = ENQ_COM_LOCAL;
int32_t EnqTraceLevel = 3;
uint8_t EnqDequeWaitAnswer = 0;
int32_t EnqAsyncReqMax = 20;
int32_t delay_max = 5;
int32_t delay_max_refine = 1;
int32_t delay_jitter = 400;
int32_t delay_log_time = 300;
int32_t delay_log_level = 1;
int32_t ComBufferSize = 102400;
int32_t EnqSnapTimeout = 10;
int32_t EnqSnapPckIdMax = 10000;
int32_t EnqSnapPckSize = 51200;
int32_t EnqSnapDump = 0;
int32_t EnqQueryCondense = 16;
int32_t EnqSaveKeyAlways = 1;
int32_t EnqTransStatistics = 1;
ORV_UTF16 EnqWildcardChar = u'@';
EnqClockFn EnqRequestClock = PfClock;

namespace {

int paramsRead = 0;  // the once-flag: EnqParams has run

// The 32-bit value a C conversion to int would give.
int32_t asInt32(const ORV_UTF16* s) { return static_cast<int32_t>(orvparam_parse_number(s)); }

// "GJ0", then "GZZ" with text: the log pair of a refused setting. The GZZ text
// is cut or padded to 32 characters.
void logRefused(const ORV_UTF16* text) {
  DPTRC_LOG(u"GJ0", u"");
  DPTRC_LOG(u"GZZ", u"%-32.32s", text);
}

void logRefusedValue(const ORV_UTF16* name, const ORV_UTF16* value) {
  ORV_UTF16 text[256];
  snprintfU16(text, 256, u"%s=%s", name, value ? value : u"");
  logRefused(text);
}

void traceParam(const ORV_UTF16* name, const ORV_UTF16* value) {
  DPTRC(TrcFileEnq, 2, u"Profile-Parameter: %s = %s\n", name, value);
}

// Matches an upper-cased location name against the table; 0 for none.
int32_t locationByName(const ORV_UTF16* upper) {
  for (const EnqLocationEntry* e = EnqLocationTable; e->Name != nullptr; ++e) {
    size_t i = 0;
    while (e->Name[i] != 0 && upper[i] == static_cast<ORV_UTF16>(e->Name[i])) ++i;
    if (e->Name[i] == 0 && upper[i] == 0 && e->Value != ENQ_COM_INVALID) return e->Value;
  }
  return 0;
}

// The location that enque/process_location names (0 when it names none),
// traced and logged as the first step of EnqParams does it.
int32_t configuredLocation() {
  const ORV_UTF16* value = orvparam_value(u"enque/process_location");
  if (value == nullptr) return 0;
  ORV_UTF16 upper[49];
  size_t n = 0;
  for (; n < 48 && value[n] != 0; ++n) {
    ORV_UTF16 u = value[n];
    upper[n] = (u >= u'a' && u <= u'z') ? static_cast<ORV_UTF16>(u - 32) : u;
  }
  upper[n] = 0;
  int32_t loc = locationByName(upper);
  if (loc != 0) {
    traceParam(u"enque/process_location", upper);
  } else {
    logRefusedValue(u"enque/process_location", value);
  }
  return loc;
}

bool isEmptyOrBlank(const ORV_UTF16* s) {
  if (s == nullptr) return true;
  for (; *s != 0; ++s)
    if (*s != u' ') return false;
  return true;
}

void setLocation(int32_t loc) { ProcessLocation = EnqConfiguredLocation = loc; }

// OPTIMIZE: the location follows from the work-process parameters.
void deriveOptimize() {
  setLocation(ENQ_COM_REMOTE_TASKHANDLER);
  const ORV_UTF16* myname = orvparam_value(u"rdisp/myname");
  const ORV_UTF16* enqname = orvparam_value(u"rdisp/enqname");
  const ORV_UTF16* wpNoEnq = orvparam_value(u"rdisp/wp_no_enq");
  const ORV_UTF16* master = orvparam_value(u"ENNI/MasterServer");
  (void)orvparam_value(u"enque/enq_host");
  (void)orvparam_value(u"enque/enq_serv");

  int32_t wpCount = orvparam_has_text(wpNoEnq) ? asInt32(wpNoEnq) : 0;
  if (isEmptyOrBlank(enqname) && wpCount > 0) {
    DPTRC(TrcFileEnq, 1, u"Enqueue Info: rdisp/wp_no_enq=%d, rdisp/enqname=<empty>, assume %s\n", wpCount,
          myname ? myname : u"");
    enqname = myname;
  }
  if (!orvparam_has_text(myname) || !orvparam_has_text(enqname) || !orvparam_has_text(wpNoEnq)) {
    DPTRC_LOG(u"GJ0", u"");
    if (!orvparam_has_text(myname)) DPTRC_LOG(u"GZZ", u"%-32.32s", u"rdisp/myname undefined=");
    if (!orvparam_has_text(enqname)) DPTRC_LOG(u"GZZ", u"%-32.32s", u"rdisp/enqname undefined=");
    if (!orvparam_has_text(wpNoEnq)) DPTRC_LOG(u"GZZ", u"%-32.32s", u"rdisp/wp_no_enq undefined=");
    return;
  }
  if (master != nullptr) {
    if (*master != 0 && strcmpU16(master, myname) != 0) {
      setLocation(ENQ_COM_REMOTENI);
      DPTRC(TrcFileEnq, 2, u"ENNI: Using remote ENNI Enqueue Services\n");
    }
    return;
  }
  bool same = strcmpU16(myname, enqname) == 0;
  if ((same && wpCount >= 1) || (same && wpCount == 0)) {
    setLocation(ENQ_COM_LOCAL);
    DPTRC(TrcFileEnq, 2, u"Resulting ProcessLocation: ENQ_COM_LOCAL");
    return;
  }
  if (!same && wpCount == 0) {
    DPTRC(TrcFileEnq, 2, u"Resulting ProcessLocation: ENQ_COM_REMOTE_TASKHANDLER");
    return;
  }
  DPTRC_LOG(u"GJ0", u"");
  DPTRC_LOG(u"GJ2", u"");
  logRefusedValue(u"rdisp/myname", myname);
  logRefusedValue(u"rdisp/enqname", enqname);
  logRefusedValue(u"rdisp/wp_no_enq", wpNoEnq);
  if (!same && wpCount >= 1) DPTRC(TrcFileEnq, 2, u"Resulting ProcessLocation: ENQ_COM_REMOTE_TASKHANDLER");
}

uint32_t timeOfDayClock() { return PfGetTimeOfDay(); }

void readClock() {
  EnqRequestClock = PfClock;
  const ORV_UTF16* v = orvparam_value(u"enque/use_pfclock2");
  if (v == nullptr) return;
  DPTRC(TrcFileEnq, 1, u"Enqueue Info: enque/use_pfclock2 = %s\n", v);
  if (orvparam_is(v, "TRUE", ORVPARAM_UPPER_OR_LOWER) || orvparam_is(v, "ALL", ORVPARAM_UPPER_OR_LOWER)) {
    EnqRequestClock = timeOfDayClock;
    DPTRC(TrcFileEnq, 1, u"Enqueue Info: use pfclock2 for time measurement\n");
  } else {
    DPTRC_ERR(TrcFileEnq, u"Enqueue Info: enque/use_pfclock2, invalid value");
  }
}

// A number accepted within [lo, hi], compared as an unsigned 32-bit value.
struct RangeRow {
  const ORV_UTF16* name;
  int32_t* setting;
  uint32_t lo, hi;
};

void readRanges() {
  static const RangeRow rows[] = {
      {u"enque/async_req_max", &EnqAsyncReqMax, 0, 0x7FFFFFFFu},
      {u"enque/delay_max", &delay_max, 1, 9999},
      {u"enque/delay_max_refine", &delay_max_refine, 1, 100},
      {u"enque/delay_jitter", &delay_jitter, 0, 800},
      {u"enque/delay_log_time", &delay_log_time, 100, 9999},
      {u"enque/delay_log_level", &delay_log_level, 0, 3},
  };
  for (const RangeRow& r : rows) {
    const ORV_UTF16* v = orvparam_value(r.name);
    if (v == nullptr) continue;
    traceParam(r.name, v);
    uint32_t n = static_cast<uint32_t>(asInt32(v));
    if (n >= r.lo && n <= r.hi) {
      *r.setting = static_cast<int32_t>(n);
    } else {
      logRefusedValue(r.name, v);
    }
  }
}

// A minimum check that also runs without a value: logs "<name> %s=<value>"
// (or "undefined") when the setting is below the minimum.
void logBelowMinimum(const ORV_UTF16* name, const ORV_UTF16* v) {
  ORV_UTF16 text[256];
  snprintfU16(text, 256, u"%s %%s=%s", name, v ? v : u"undefined");
  logRefused(text);
}

// A number parameter read into *setting when it is set (and traced); the
// value's text, or null for an unknown parameter (the setting unchanged).
const ORV_UTF16* readNumber(const ORV_UTF16* name, int32_t* setting) {
  const ORV_UTF16* v = orvparam_value(name);
  if (v != nullptr) {
    traceParam(name, v);
    *setting = asInt32(v);
  }
  return v;
}

void readBuffers() {
  const ORV_UTF16* v = readNumber(u"enque/com_buffer_size", &ComBufferSize);
  // Compared unsigned as the parameter always was; a negative or huge value
  // would overflow the buffer arithmetic, so it is clamped to the minimum too.
  uint32_t cbs = static_cast<uint32_t>(ComBufferSize);
  if (cbs < ENQ_COM_BUFFER_MIN || cbs > ENQ_COM_BUFFER_MAX) {
    logBelowMinimum(u"enque/com_buffer_size", v);
    ComBufferSize = ENQ_COM_BUFFER_MIN;
  }

  v = readNumber(u"enque/snapshot_timeout", &EnqSnapTimeout);
  if (EnqSnapTimeout < ENQ_SNAP_TIMEOUT_MIN) {
    logBelowMinimum(u"enque/snapshot_timeout", v);
    EnqSnapTimeout = ENQ_SNAP_TIMEOUT_MIN;
  }

  readNumber(u"enque/snapshot_pck_ids", &EnqSnapPckIdMax);
  v = readNumber(u"enque/snapshot_pck_size", &EnqSnapPckSize);
  // Below the minimum the value is only logged and stays in force; the query
  // clamps a package that could not hold one row.
  if (EnqSnapPckSize < ENQ_SNAP_PCK_SIZE_MIN) logBelowMinimum(u"enque/snapshot_pck_size", v);
  // A size of zero or less can't hold a package at all: the minimum instead.
  if (EnqSnapPckSize <= 0) EnqSnapPckSize = ENQ_SNAP_PCK_SIZE_MIN;
}

void readSwitches() {
  readNumber(u"enque/TRACE", &EnqTraceLevel);
  const ORV_UTF16* v = orvparam_value(u"enque/deque_wait_answer");
  if (v != nullptr) {
    traceParam(u"enque/deque_wait_answer", v);
    if (orvparam_is(v, "TRUE")) {
      EnqDequeWaitAnswer = 1;
    } else if (orvparam_is(v, "FALSE")) {
      EnqDequeWaitAnswer = 0;
    } else {
      logRefusedValue(u"enque/deque_wait_answer", v);
    }
  }
  v = orvparam_value(u"enque/snapshot_dump");
  if (v != nullptr) {
    traceParam(u"enque/snapshot_dump", v);
    if (orvparam_is(v, "TRUE", ORVPARAM_UPPER_OR_LOWER)) {
      EnqSnapDump = 1;
    } else if (orvparam_lead_digit(v) >= 0) {
      EnqSnapDump = asInt32(v);
    }
  }
  v = orvparam_value(u"enque/query_condense");
  if (v != nullptr) {
    traceParam(u"enque/query_condense", v);
    if (orvparam_is(v, "TRUE", ORVPARAM_UPPER_OR_LOWER)) {
      EnqQueryCondense = 16;
      DPTRC(TrcFileEnq, 1, u"Enqueue Info: row condense enabled");
    } else if (orvparam_is(v, "FALSE", ORVPARAM_UPPER_OR_LOWER)) {
      EnqQueryCondense = 0;
      DPTRC(TrcFileEnq, 1, u"Enqueue Info: row condense disabled");
    } else if (orvparam_lead_digit(v) >= 0) {
      EnqQueryCondense = asInt32(v);
    } else {
      DPTRC_ERR(TrcFileEnq, u"Enqueue: invalid enque/query_condense %s", v);
    }
  }
  v = orvparam_value(u"enque/save_key_always");
  if (v != nullptr) {
    traceParam(u"enque/save_key_always", v);
    if (orvparam_is(v, "0") || orvparam_is(v, "FALSE", ORVPARAM_UPPER_OR_LOWER)) EnqSaveKeyAlways = 0;
    DPTRC(TrcFileEnq, 2, u"enque/save_key_always is %s\n", v);
  } else {
    DPTRC(TrcFileEnq, 2, u"enque/save_key_always not set\n");
  }
}

}  // namespace

int EnqParams(void) {
  if (EnqIsEnserver()) {
    setLocation(ENQ_COM_LOCAL);
    DPTRC(TrcFileEnq, 2, u"Enqueue Server: set process location to local\n");
  } else {
    int32_t loc = configuredLocation();
    if (loc != 0) {
      setLocation(loc);
    } else if (orvparam_value(u"enque/process_location") != nullptr) {
      // A misspelt location must not quietly run a private table whose locks
      // protect nothing: the process refuses its requests instead.
      setLocation(ENQ_COM_INVALID);
      DPTRC_ERR(TrcFileEnq, u"Enqueue: enque/process_location names no process location: requests are refused");
      // Said where a user looks, once a value: the trace may be off.
      static char said[160];
      char value[160];
      size_t n = Utf16ToUtf8N(value, sizeof value, orvparam_value(u"enque/process_location"), U16_CONV_FAIL);
      if (n == 0 || n == U16_CONV_FAIL) strcpy(value, "?");
      if (strcmp(said, value) != 0) {
        fprintf(stderr,
                "enque/process_location = %s names no process location (LOCAL, REMOTESA, REMOTEHA, DUMMY, ...): "
                "every lock request answers 8\n",
                value);
        fflush(stderr);
        strcpy(said, value);
      }
    }
    if (EnqConfiguredLocation == ENQ_COM_OPTIMIZE) deriveOptimize();
  }
  if (ProcessLocation == ENQ_COM_REMOTESA) {
    int rc = ENSA_Connect();
    if (rc != 0)
      DPTRC_ERR(TrcFileEnq, u"EnqParams: failed to connect to remote standaloneenqueue server (rc=%d)\n", rc);
  }
  readClock();
  readSwitches();
  readRanges();
  readBuffers();
  DPTRC(TrcFileEnq, 2, u"Enque: ComBufferSize = %d\n", ComBufferSize);
  DPTRC(TrcFileEnq, 2, u"Enque: EnqSnapTimeout = %d\n", EnqSnapTimeout);
  DPTRC(TrcFileEnq, 2, u"Enque: EnqSnapPckIdMax = %d\n", EnqSnapPckIdMax);
  DPTRC(TrcFileEnq, 2, u"Enque: EnqSnapPckSize = %d\n", EnqSnapPckSize);
  EnqId_EN_ReadProfileParam();
  return 1;
}

int EnqParamsOnce(void) {
  if (!paramsRead) paramsRead = EnqParams();
  return paramsRead;
}

void EnqParamsForget(void) { paramsRead = 0; }

int EnqSetLocationLocal(void) {
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
  DPTRC(TrcFileEnq, 2, u"ProcessLocation = ENQ_COM_LOCAL\n");
  EnqTransStatistics = 0;
  DPTRC(TrcFileEnq, 2, u"Orv-Transaction-Statistics disabled\n");
  return 0;
}

int EnqRestoreLocation(void) {
  EnqParamsOnce();
  ProcessLocation = EnqConfiguredLocation;
  DPTRC(TrcFileEnq, 2, u"ProcessLocation restored to original.\n");
  return 0;
}

int EnqCheckProcessLocation(int readParams) {
  if (readParams == 1) EnqParamsOnce();
  int32_t loc;
  if (paramsRead) {
    loc = ProcessLocation;
  } else if (EnqIsEnserver()) {
    loc = ENQ_COM_LOCAL;
  } else {
    loc = configuredLocation();
  }
  switch (loc) {
    case ENQ_COM_LOCAL:
    case ENQ_COM_REMOTE_TASKHANDLER:
    case ENQ_COM_REMOTENI:
    case ENQ_COM_REMOTEHA:
      return 1;
    case ENQ_COM_REMOTESA:
    case ENQ_COM_REMOTESATH:
      return 2;
    default:
      return 0;
  }
}

const ORV_UTF16* EnqKindName(int kind) {
  if (kind == 1) return u"ENQUEUE IN WP";
  if (kind == 2) return u"ENQUEUE STANDALONE";
  return u"NO_ENQUEUE SERVER";
}
