// The high-availability enqueue client: loads the vendor library, connects
// under the system's identifier, hands it each request of the REMOTEHA road
// and reports the connection state and the library's replication and
// configuration details as trace lines with the prefix "enhaclnt".
//
// Map: identifier and library path; status lines; status reports; connect,
// disconnect, shutdown; the request.
#include "enc/enha.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diag/diag.h"
#include "enqdef/enqdef.h"
#include "os/dl.h"
#include "text/text.h"
#include "text/byteorder.h"

namespace {

// Identifier buffers hold kIdMax units plus one more for the terminator, so an identifier is cut
// to 127 units.
constexpr int kIdMax = 127;            // units of the identifier
constexpr int kPathMax = 512;          // units of the library path
constexpr int kLine = 1024;            // units of one status line
// Each response buffer is calloc'ed with comSize + kSlack bytes. The library itself is offered
// only comSize of them.
constexpr int32_t kSlack = 4096;       // response buffer beyond the communication buffer
constexpr int32_t kSizeAt = offsetof(EnqExternalRequest, Size);    // big-endian total size of a form
constexpr int32_t kMinForm = offsetof(EnqExternalRequest, OpCode);  // up to and with the return code
// Caps the role and component loops of ENHA_ConfigurationStatus, whatever count the library's
// record carries.
constexpr int kMaxRecordItems = 4096;  // more components or roles than any library lists
const ORV_UTF16 kPrefix[] = u"enhaclnt";

// Set only by a successful load in ENHA_Connect and cleared by ENHA_Disconnect. Every library call
// checks it first or runs just after it is set.
EnhaInterface* gIf = nullptr;  // null while not connected
void* gContext = nullptr;
// Each status report takes its text and severity from this state. It starts at READY; connect,
// disconnect and failed sends move it.
int32_t gState = ENHA_ST_READY;
bool gEverConnected = false;  // a connect of this process has succeeded
EnhaStatusMte gStatus{};
// Owned here. ENHA_DoRequest frees it at the start of the next call, so a pointer handed out
// earlier is valid only until then.
uint8_t* gResponse = nullptr;

// Each built flag caches its text for the process. A failed build leaves the flag false, so the
// next call tries again.
bool gIdBuilt = false;
ORV_UTF16 gId[kIdMax + 1];
bool gIdA7Built = false;
char gIdA7[kIdMax + 1];
bool gPathBuilt = false;
ORV_UTF16 gPath[kPathMax];
// The defaults used until describeLibrary succeeds. They are restored when describe fails and by
// EnhaResetForTest.
ORV_UTF16 gLibName[251] = u"Somersault Client Library Implementation";
ORV_UTF16 gLibVersion[251] = u"Version Unknown";

// A 7-bit text of at most `width` bytes (no terminator needed inside the
// width) widened into `out`; false for a null text.
bool widen(const char* text, size_t width, ORV_UTF16* out, size_t outUnits) {
  // strnlen bounds the read to `width`, so a fixed field with no terminator is not overrun.
  // Example: a 32-byte name with no NUL gives n = 32, which fits the 33-unit output.
  if (text == nullptr) return false;
  size_t n = strnlen(text, width);
  // n is cut to the output size less one, then to the 255 bytes of the local copy. Either way,
  // `copy` always gets a terminator.
  if (n >= outUnits) n = outUnits - 1;
  char copy[256];
  if (n >= sizeof copy) n = sizeof copy - 1;
  memcpy(copy, text, n);
  copy[n] = 0;
  // The widened text is copied into `out` before returning. A null result counts as a failure, and
  // `out` stays unchanged.
  const ORV_UTF16* w = A7sToUcsVola(copy);
  if (w == nullptr) return false;
  strcpy_sU16(out, outUnits, w);
  return true;
}

}  // namespace

// ---- identifier and library path ------------------------------------------------------

const ORV_UTF16* ENHA_Identifier(void) {
  if (gIdBuilt) return gId;
  // The value "none" is treated like an empty parameter and falls through to the system
  // identifier.
  const ORV_UTF16* given = orvparam_value(u"ENHA_Identifier");
  // The built-in "none" says that no identifier was given.
  if (orvparam_has_text(given) && strcmpU16(given, u"none") != 0) {
    // A given identifier is taken as it stands, cut to 127 units.
    snprintfU16Cut(gId, kIdMax + 1, u"%s", given);
  } else {
    // Without a given identifier, it is built from the system's identifier with the component
    // "HPSOM_ENQUEUE". On failure nothing is cached.
    if (!EncCliSystemIdentifier(gId, kIdMax + 1, u"HPSOM_ENQUEUE")) return nullptr;
  }
  gIdBuilt = true;
  return gId;
}

const char* ENHA_IdentifierA7(void) {
  if (gIdA7Built) return gIdA7;
  // The 7-bit form is built from the cached UTF-16 identifier. It is cached separately, so it too
  // is built only once.
  const char* narrow = UcsToA7sVola(ENHA_Identifier());
  if (narrow == nullptr) return nullptr;
  // Copies at most kIdMax bytes into the 128-byte buffer.
  strncpy_s8(gIdA7, sizeof gIdA7, narrow, kIdMax);
  gIdA7Built = true;
  return gIdA7;
}

const ORV_UTF16* EnhaLibraryPath(void) {
  if (gPathBuilt) return gPath;
  ORV_UTF16 home[kPathMax];
  // HPSOM_HOME is read as UTF-8. Bad bytes become '?', and the length passed includes the
  // terminator.
  const char* env = getenv("HPSOM_HOME");
  if (env != nullptr) {
    size_t bad = 0;
    // When conversion fails, home becomes empty, giving the path "/libhpsom.dll".
    if (Utf8NToUtf16Repl(home, kPathMax, env, strlen(env) + 1, &bad, u'?') == 0) home[0] = 0;
  } else {
    strcpy_sU16(home, kPathMax, u"/var/opt/hpsom/Runtime");
  }
  // Example: with HPSOM_HOME unset, the path is "/var/opt/hpsom/Runtime/libhpsom.dll", cut to 512
  // units.
  snprintfU16Cut(gPath, kPathMax, u"%s/libhpsom.dll", home);
  gPathBuilt = true;
  return gPath;
}

// ---- status lines ---------------------------------------------------------------------

int EnhaStatusMsg(EnhaStatusMte* status, int severity, const ORV_UTF16* prefix, const ORV_UTF16* text) {
  // A null element is allowed. Otherwise it counts lines and keeps the last severity, and the line
  // is written either way.
  if (status != nullptr) {
    status->reports++;
    status->severity = severity;
  }
  EncCliStatusLine(severity, prefix, text);
  return 0;
}

int EnhaStatusMsgArgs(EnhaStatusMte* status, int severity, const ORV_UTF16* text, const EnhaMsgArg* a1,
                      const EnhaMsgArg* a2, const EnhaMsgArg* a3, const EnhaMsgArg* a4,
                      const ORV_UTF16* prefix) {
  // EnhaMsgArg is EncMsgArg, so the four pointers go straight into the array, nulls included.
  const EncMsgArg* args[4] = {a1, a2, a3, a4};
  ORV_UTF16 line[kLine];
  EncCliStatusCompose(line, kLine, text, args);
  return EnhaStatusMsg(status, severity, prefix, line);
}

// ---- status reports -------------------------------------------------------------------

int ENHA_Status(void*, EnhaStatusMte* status) {
  if (status == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"ENHA_Status(): Input parameter pStatusMTE is a NULL pointer\n");
    return ENQ_ERROR;
  }
  // gEverConnected selects the state text given for a process that has connected before.
  const ORV_UTF16* text = EncCliStateText(gState, gEverConnected ? 1 : 0);
  // States 1 to 6 are news; a lost or unknown connection is an error.
  int severity = EncCliStateSeverity(gState);
  // The placeholder stands until ENHA_Identifier has built the identifier once.
  const ORV_UTF16* id = gIdBuilt ? gId : u"* * * UNKNOWN * * *";
  EnhaMsgArg lib{ENHA_ARG_TEXT, gLibName, 0, 0, 0};
  EnhaMsgArg ident{ENHA_ARG_TEXT, id, 0, 0, 0};
  // The template gets the library name as &1 and the identifier as &2.
  return EnhaStatusMsgArgs(status, severity, text, &lib, &ident, nullptr, nullptr, kPrefix);
}

int ENHA_ReplicationStatus(void* context, EnhaStatusMte* status) {
  if (status == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"ENHA_ReplicationStatus(): Input parameter pStatusMTE is a NULL pointer\n");
    return ENQ_ERROR;
  }
  if (gIf == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"ENHA_ReplicationStatus(): Disconnected. Replication status unavailable.\n");
    return ENQ_ERROR;
  }
  // The record is the library's memory. Everything shown from it is copied into `part` before
  // releaseLocation frees it.
  EnhaLocation* loc = gIf->location(context, status);
  if (loc == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"hpsom_wp_location(): Function returned a NULL pointer\n");
    return ENQ_ERROR;
  }
  // At most three components are shown, one per slot &2..&4 of the template. A negative count or
  // null items shows none. Example: count 5 gives three parts; count -1 gives three empty parts
  // and "0".
  int n = loc->count < 3 ? loc->count : 3;
  if (n < 0 || loc->items == nullptr) n = 0;
  ORV_UTF16 part[3][64] = {};
  for (int i = 0; i < n; ++i) {
    const EnhaComponent& c = loc->items[i];
    ORV_UTF16 name[33];
    // sizeof c.name is 32, so a name that fills the field is still read only up to its width.
    if (!widen(c.name, sizeof c.name, name, 33)) {
      DPTRC_ERR(TrcFileEnq, u"A7sToUcsVola(): Function returned a NULL pointer\n");
      strcpy_sU16(name, 33, u"<unknown>");
    }
    ORV_UTF16 value[31];
    // For an unavailable component only "name=*" is written, and its value pointer is not read.
    if (c.available == 0) {
      snprintfU16Cut(part[i], 64, u"%.15s=*", name);
    } else {
      if (!widen(c.value, 30, value, 31)) strcpy_sU16(value, 31, u"<unknown>");
      // The name is cut to 15 units and the value to 30, so one part stays under 64 units.
      // Example: "disk=online".
      snprintfU16Cut(part[i], 64, u"%.15s=%.30s", name, value);
    }
  }
  // Nothing of `loc` is read after the release.
  gIf->releaseLocation(loc);
  EnhaMsgArg count{ENHA_ARG_INT, nullptr, 0, 0, n};
  EnhaMsgArg t1{ENHA_ARG_TEXT, part[0], 0, 0, 0}, t2{ENHA_ARG_TEXT, part[1], 0, 0, 0},
      t3{ENHA_ARG_TEXT, part[2], 0, 0, 0};
  // This is always written at severity 1. The function returns 0 once the record was received,
  // even if a text failed to widen.
  EnhaStatusMsgArgs(status, 1, u"&1 HA Replication Components (* = unavailable): &2 &3 &4", &count, &t1, &t2, &t3,
                    kPrefix);
  return 0;
}

int ENHA_ConfigurationStatus(void* context, EnhaStatusMte* status) {
  if (status == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"ENHA_ConfigurationStatus(): Input parameter pStatusMTE is a NULL pointer\n");
    return ENQ_ERROR;
  }
  if (gIf == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"ENHA_ConfigurationStatus(): Disconnected. Configuration unavailable.\n");
    return ENQ_ERROR;
  }
  EnhaConfiguration* cfg = gIf->configuration(context, status);
  if (cfg == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"hpsom_wp_configuration(): Function returned a NULL pointer\n");
    return ENQ_ERROR;
  }
  // A null item pointer or a count of zero or less gives no roles, and the call ends in ENQ_ERROR.
  int roles = cfg->items != nullptr && cfg->count > 0 ? cfg->count : 0;
  if (roles > kMaxRecordItems) roles = kMaxRecordItems;
  for (int r = 0; r < roles; ++r) {
    const EnhaRole& role = cfg->items[r];
    ORV_UTF16 roleName[33];
    if (!widen(role.name, sizeof role.name, roleName, 33)) {
      DPTRC_ERR(TrcFileEnq, u"A7sToUcsVola(): Function returned a NULL pointer\n");
      strcpy_sU16(roleName, 33, u"N/A");
    }
    // Each role's component count is checked and capped the same way as the roles.
    int comps = role.components != nullptr && role.count > 0 ? role.count : 0;
    if (comps > kMaxRecordItems) comps = kMaxRecordItems;
    EnhaMsgArg lib{ENHA_ARG_TEXT, gLibName, 0, 0, 0}, ver{ENHA_ARG_TEXT, gLibVersion, 0, 0, 0},
        cnt{ENHA_ARG_INT, nullptr, 0, 0, role.count}, rn{ENHA_ARG_TEXT, roleName, 0, 0, 0};
    // Each role writes one severity-1 line, followed by one severity-2 line per component.
    EnhaStatusMsgArgs(status, 1, u"&1 version &2. &3 Components Configured for Role=&4.", &lib, &ver, &cnt, &rn,
                      kPrefix);
    for (int c = 0; c < comps; ++c) {
      ORV_UTF16 comp[256];
      // A component name is read up to 255 bytes, whether or not it has a terminator.
      if (!widen(role.components[c], 255, comp, 256)) {
        DPTRC_ERR(TrcFileEnq, u"A7sToUcsVola(): Function returned a NULL pointer\n");
        strcpy_sU16(comp, 256, u"N/A");
      }
      EnhaMsgArg cn{ENHA_ARG_TEXT, comp, 0, 0, 0};
      EnhaStatusMsgArgs(status, 2, u" >>> &1 configured for role &2", &cn, &rn, nullptr, nullptr, kPrefix);
    }
  }
  // Released only after every role and component text has been copied.
  gIf->releaseConfiguration(cfg);
  return roles == 0 ? ENQ_ERROR : ORV_O_K;
}

// ---- connect, disconnect, shutdown ------------------------------------------------------

namespace {

// The slots the client calls; a table without one of them is not used.
bool checkInterface(const EnhaInterface* t) {
  struct Slot {
    bool present;
    const ORV_UTF16* name;
  };
  // Slots 3 and 6 are not checked. The first missing slot in this order is traced, and the table
  // is refused.
  const Slot slots[] = {
      {t->connect != nullptr, u"0 (connect)"},          {t->disconnect != nullptr, u"1 (disconnect)"},
      {t->send != nullptr, u"2 (send)"},                {t->location != nullptr, u"4 (location)"},
      {t->releaseLocation != nullptr, u"5 (release location)"},
      {t->shutdown != nullptr, u"7 (shutdown)"},        {t->configuration != nullptr, u"8 (configuration)"},
      {t->releaseConfiguration != nullptr, u"9 (release configuration)"},
      {t->describe != nullptr, u"10 (describe)"},
  };
  for (const Slot& s : slots)
    if (!s.present) {
      DPTRC_ERR(TrcFileEnq, u"ENHA_Connect(): the HA library %s has no function in slot %s\n", gPath, s.name);
      return false;
    }
  return true;
}

void describeLibrary() {
  // Both texts are taken from the description, or both defaults are restored. A name widened
  // before a failing version is overwritten by the default.
  const EnhaDescription* d = gIf->describe();
  if (d == nullptr || !widen(d->name, sizeof d->name, gLibName, 251) ||
      !widen(d->version, sizeof d->version, gLibVersion, 251)) {
    strcpy_sU16(gLibName, 251, u"Somersault Client Library Implementation");
    strcpy_sU16(gLibVersion, 251, u"Version Unknown");
  }
}

}  // namespace

int ENHA_Connect(void) {
  // When already connected, this returns 0 without touching state or tracing.
  if (gIf != nullptr) return 0;
  DPTRC(TrcFileEnq, 2, u"ENHA_Connect(): ================================\n");
  DPTRC(TrcFileEnq, 2, u"ENHA_Connect(): Connecting to HA Enqueue Server.\n");
  DPTRC(TrcFileEnq, 2, u"ENHA_Connect(): ================================\n");
  // STARTING is set before the identifier is built, so an identifier failure moves the state
  // straight to UNKNOWN.
  gState = ENHA_ST_STARTING;
  const char* id = ENHA_IdentifierA7();
  if (id == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"UcsToA7sVola(): Function returned a NULL pointer\n");
    gState = ENHA_ST_UNKNOWN;
    DPTRC_ERR(TrcFileEnq, u"ENHA_Identifier(): Function returned a NULL pointer\n");
    return ENQ_ERROR;
  }
  const ORV_UTF16* path = EnhaLibraryPath();
  // errno is cleared so that `err` reflects only the load.
  errno = 0;
  // The adjacent literals join into the UTF-16 entry name passed to the loader.
  auto* table = static_cast<EnhaInterface*>(DlLoadLibShared(u"" ENHA_ENTRY_NAME, path));
  int err = errno;
  // A table missing a slot is unloaded at once and reported like a failed load, with EINVAL.
  if (table != nullptr && !checkInterface(table)) {
    DlUnloadLibShared(path);
    table = nullptr;
    err = EINVAL;
  }
  if (table == nullptr) {
    gState = ENHA_ST_UNKNOWN;
    DPTRC_ERR(TrcFileEnq, u"ENHA_Connect(): Failed to load the HP HA library %s - %s\n", path, strerrorU16(err));
    return ENQ_ERROR;
  }
  // gIf must be set first: describeLibrary calls through it, and the later failure path needs
  // ENHA_Disconnect to find it.
  gIf = table;
  describeLibrary();
  // Reports STARTING, now with the library's own name.
  ENHA_Status(gContext, &gStatus);
  // gIdA7 was filled by the ENHA_IdentifierA7 call above. The library writes the connection
  // context into gContext.
  int r = gIf->connect(gIdA7, &gContext);
  if (r != 0) {
    DPTRC_ERR(TrcFileEnq, u"ENHA_Connect(): hpsom_wp_connect() returned error %d\n", r);
    // ENHA_Disconnect calls the library's disconnect, unloads the library and sets STOPPED. The
    // state is then overwritten with LOST and reported again.
    ENHA_Disconnect();
    gState = ENHA_ST_LOST;
    ENHA_Status(gContext, &gStatus);
    return ENQ_ERROR;
  }
  gState = ENHA_ST_RUNNING;
  gEverConnected = true;
  DPTRC(TrcFileEnq, 2, u"ENHA_Connect(): hpsom_wp_connect() OK\n");
  ENHA_Status(gContext, &gStatus);
  // The replication and configuration reports run only after a successful connect. Their codes do
  // not affect the result.
  ENHA_ReplicationStatus(gContext, &gStatus);
  ENHA_ConfigurationStatus(gContext, &gStatus);
  return 0;
}

int ENHA_Disconnect(void) {
  // Not connected gives ENQ_ERROR and no state change.
  if (gIf == nullptr) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, u"ENHA_Disconnect(): ==================================\n");
  DPTRC(TrcFileEnq, 2, u"ENHA_Disconnect(): Disconnect from HA Enqueue Server.\n");
  DPTRC(TrcFileEnq, 2, u"ENHA_Disconnect(): ==================================\n");
  // STOPPING is reported before the library's disconnect is called.
  gState = ENHA_ST_STOPPING;
  ENHA_Status(gContext, &gStatus);
  gIf->disconnect(gContext);
  // The table lives in the library: it goes with it.
  gIf = nullptr;
  gContext = nullptr;
  // The cached path ensures the unload names the same library that was loaded.
  DlUnloadLibShared(EnhaLibraryPath());
  gState = ENHA_ST_STOPPED;
  // Reports STOPPED. The context argument is unused by ENHA_Status.
  ENHA_Status(gContext, &gStatus);
  return 0;
}

int ENHA_Shutdown(void) {
  // Connects first when needed. After that, the library's shutdown code is ignored and the result
  // is always 0.
  if (gIf == nullptr && ENHA_Connect() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, u"ENHA_Shutdown(): ================================\n");
  DPTRC(TrcFileEnq, 2, u"ENHA_Shutdown(): Shutting down HA Enqueue Server.\n");
  DPTRC(TrcFileEnq, 2, u"ENHA_Shutdown(): ================================\n");
  gIf->shutdown(gContext);
  ENHA_Disconnect();
  return 0;
}

// ---- the request ----------------------------------------------------------------------------

namespace {


void banner() { DPTRC(TrcFileEnq, 2, u"ENHA_DoRequest(): ============================\n"); }

// The answer must be as long as it says, and inside the buffer.
bool answerFits(const uint8_t* answer, int32_t received, int32_t comSize) {
  // Example: with comSize 1000, an answer of 120 bytes that carries 120 fits. If it carries 100,
  // or if 1001 bytes came, it is refused.
  if (received < kMinForm || received > comSize) return false;
  return OrvGetBe32(answer + kSizeAt) == uint32_t(received);
}

}  // namespace

int ENHA_DoRequest(uint8_t* request, int32_t comSize, int wait, uint8_t** answer) {
  // The previous call's buffer goes here, even if this call then fails on its arguments.
  free(gResponse);
  gResponse = nullptr;
  // This keeps comSize + kSlack within int32 and refuses a size of zero or less.
  if (comSize <= 0 || comSize > INT32_MAX - kSlack) return ENQ_ERROR;
  gResponse = static_cast<uint8_t*>(calloc(1, size_t(comSize) + kSlack));
  // *answer is set before any later failure, and it is null when calloc failed.
  if (answer != nullptr) *answer = gResponse;
  if (gResponse == nullptr) return ENQ_ERROR;
  banner();
  DPTRC(TrcFileEnq, 2, u"ENHA_DoRequest(): ENQUEUE REQUEST START.\n");
  // Connects on demand. The second test of gIf guards a connect that reports success without a
  // table.
  if (gIf == nullptr && (ENHA_Connect() != 0 || gIf == nullptr)) return ENQ_ERROR;

  // The library reads as many bytes as the form says: never beyond the buffer.
  uint32_t length = OrvGetBe32(request + kSizeAt);
  if (length < uint32_t(kMinForm) || length > uint32_t(comSize)) {
    DPTRC_ERR(TrcFileEnq, u"ENHA_DoRequest(): request size %u outside %d..%d: not sent\n", length, kMinForm,
              comSize);
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 2, u"ENHA_DoRequest(): Calling hpsom_wp_send()\n");
  // `size` goes in as the capacity offered and comes back as the number of bytes received.
  int32_t size = comSize;
  int r = gIf->send(gContext, request, int32_t(length), gResponse, &size, wait ? 1 : 0);
  if (r != 0) {
    // A failed send disconnects and unloads. LOST then replaces the STOPPED state that the
    // disconnect left.
    ENHA_Disconnect();
    gState = ENHA_ST_LOST;
    ENHA_Status(gContext, &gStatus);
    DPTRC_ERR(TrcFileEnq, u"ENHA_DoRequest(): Error %d returned from hpsom_wp_send()\n", r);
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 2, u"ENHA_DoRequest(): hpsom_wp_send() succeeded\n");
  // Without `wait` the buffer is not checked, and it is handed back as calloc left it or as the
  // library filled it.
  if (wait) {
    DPTRC(TrcFileEnq, 3, u"ENHA_DoRequest(): handling response from HPSOM GW\n");
    DPTRC(TrcFileEnq, 3, u"ENHA_DoRequest(): response buffer arrived, recv_buf_sz = %ld\n", size);
    if (!answerFits(gResponse, size, comSize)) {
      // An answer of another size than it says is not read: the dispatcher
      // would take its granules and texts from bytes that never came.
      int32_t own = int32_t(OrvGetBe32(gResponse + kSizeAt));
      DPTRC_ERR(TrcFileEnq, u"ENHA_DoRequest(): bad answer: received %d bytes, answer size %d, buffer size %d\n",
                size, own, comSize);
      return ENQ_ERROR;
    }
  }
  DPTRC(TrcFileEnq, 2, u"ENHA_DoRequest(): ENQUEUE REQUEST FINISHED.\n");
  banner();
  return 0;
}

// ---- for tests ---------------------------------------------------------------------------------

int32_t EnhaState(void) { return gState; }
// Null whenever no connection is open, because ENHA_Disconnect clears it.
void* EnhaContext(void) { return gContext; }

void EnhaResetForTest(void) {
  // Does nothing while connected. The cached texts are not erased, but the cleared flags force
  // them to be rebuilt.
  if (gIf != nullptr) return;
  gIdBuilt = gIdA7Built = gPathBuilt = gEverConnected = false;
  gState = ENHA_ST_READY;
  strcpy_sU16(gLibName, 251, u"Somersault Client Library Implementation");
  strcpy_sU16(gLibVersion, 251, u"Version Unknown");
}
