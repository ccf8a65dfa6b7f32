// A high-availability vendor library for tests: the entry hpsom_wp1GetInterface
// and the function table the REMOTEHA client calls (records in enc/enha.h).
//
// It is an enqueue server of its own: the library carries its own copy of the
// server side (linked in, nothing of it exported) and executes each request on
// the lock table of its own configuration: the table in shared memory of the
// system number it is given, so that every process of that system on the host
// that goes through this library shares one table. A query form (opcode 'Q')
// goes to the query server, every other form to the request server.
//
// In forward mode it executes nothing itself: it hands each form, unchanged,
// to a standalone enqueue server through its own copy of the library's
// standalone-server client (ENSA_DoRequest) and passes the answer back, so
// that the processes going through it share that server's table.
//
// Switches (environment, read at each call unless said otherwise):
//   HPSOM_ARGS        profile settings of the library's own server side,
//                     "name=value" separated by blanks (ORVSYSTEM, table size,
//                     ...); the process location is always LOCAL. Read once,
//                     at the first connect.
//   HPSOM_FORWARD     "host:port" of a standalone enqueue server: forward
//                     mode (read once, at the first connect; HPSOM_ARGS still
//                     configures the client, e.g. enque/con_timeout)
//   HPSOM_TRACE       the server side's trace file (default "dev_hpsom")
//   HPSOM_FAIL        comma-separated entry names (entry, connect, disconnect,
//                     send, location, configuration, describe, shutdown), each
//                     optionally "@n" (only the n-th call since the switch
//                     took its value) or "@n+" (from the
//                     n-th call on): entry, location, configuration and
//                     describe answer null, the others 9
//   HPSOM_SIZE        "zero", "short", "long" or "over": the size of a waited
//                     answer is reported as 0, 4 bytes too small, 4 bytes too
//                     large, or one beyond the buffer
//   HPSOM_COMPONENTS  replication components "name=value" (available) or
//                     "name*" (unavailable), comma-separated; default
//                     "lktabsrv=primary"; "-" lists none
//   HPSOM_ROLES       roles "role:comp+comp", semicolon-separated; default
//                     "ENQUEUE:lktabsrv"; "-" lists none
//   HPSOM_NAME, HPSOM_VERSION  the description's texts
//   HPSOM_LOG         a file that receives one line per call
//
// The library stays loaded once loaded (linked with -z nodelete): its server
// side keeps its table attached and its counters for the life of the process.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "enc/enha.h"
#include "enqdef/extform.h"
#include "enq/param.h"
#include "enqdef/query.h"
#include "enqdef/request.h"
#include "enc/ensa.h"
#include "text/byteorder.h"

#define HPSOM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int gCalls[16];  // calls per entry, counted from 1
int gContexts = 0;
bool gServerReady = false;
bool gForward = false;  // forward mode: every form goes to the standalone server

enum Entry { kEntry, kConnect, kDisconnect, kSend, kLocation, kConfiguration, kDescribe, kShutdown, kRelease };
const char* const kNames[] = {"entry",    "connect",       "disconnect", "send",   "location",
                              "configuration", "describe", "shutdown",   "release"};

std::string env(const char* name, const char* fallback = "") {
  const char* v = getenv(name);
  return v != nullptr ? v : fallback;
}

void logCall(const char* fmt, ...) {
  std::string p = env("HPSOM_LOG");
  if (p.empty()) return;
  FILE* f = fopen(p.c_str(), "ae");
  if (f == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

// Counts the call and says whether HPSOM_FAIL makes it fail. The counts start
// again whenever the switch takes another value.
bool failing(Entry e) {
  static std::string seen;
  std::string list = env("HPSOM_FAIL");
  if (list != seen) {
    seen = list;
    memset(gCalls, 0, sizeof gCalls);
  }
  int n = ++gCalls[e];
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(pos, end - pos);
    pos = end + 1;
    size_t at = item.find('@');
    if (item.substr(0, at) != kNames[e]) continue;
    if (at == std::string::npos) return true;
    int k = atoi(item.c_str() + at + 1);
    bool from = item.back() == '+';
    if (from ? n >= k : n == k) return true;
  }
  return false;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> r;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(sep, pos);
    if (end == std::string::npos) end = s.size();
    if (end > pos) r.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return r;
}

// ---- the server side ----------------------------------------------------------------

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The server side's profile, trace and location, once. In forward mode the
// profile names the standalone server instead (the server's address wins
// over HPSOM_ARGS) and no table is attached here.
void serverInit() {
  if (gServerReady) return;
  gServerReady = true;
  static std::vector<std::u16string> texts;
  static std::vector<ProfilePair> pairs;
  for (const std::string& a : split(env("HPSOM_ARGS"), ' ')) {
    size_t eq = a.find('=');
    if (eq == std::string::npos) continue;
    texts.push_back(widen(a.substr(0, eq)));
    texts.push_back(widen(a.substr(eq + 1)));
  }
  std::string server = env("HPSOM_FORWARD");
  size_t colon = server.rfind(':');
  gForward = !server.empty();
  if (gForward) {
    texts.push_back(u"enque/encni/hostname");
    texts.push_back(widen(colon == std::string::npos ? std::string("localhost") : server.substr(0, colon)));
    texts.push_back(u"enque/encni/port");
    texts.push_back(widen(colon == std::string::npos ? server : server.substr(colon + 1)));
  }
  texts.push_back(u"enque/process_location");
  texts.push_back(gForward ? u"REMOTESA" : u"LOCAL");
  for (size_t i = 0; i < texts.size(); i += 2) pairs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  pairs.push_back({nullptr, nullptr});
  orvparam_quiet();
  orvparam_set_extra(pairs.data(), 0);
  std::u16string trace = widen(env("HPSOM_TRACE", "dev_hpsom"));
  FILE* f = DpTrcOpenFile(trace.c_str(), 1, 1);
  TrcFileEnq = TrcFileDefault = TrcFileIpc = f;
  if (gForward) return;
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
}

// Forward mode: the form goes unchanged to the standalone server, whose answer
// (the same form) comes back into the response buffer. 0 with *size, or 8
// when the server cannot be reached or its answer does not fit.
int forward(const uint8_t* request, int32_t length, uint8_t* response, int32_t* size, int wait) {
  int32_t room = *size;
  uint8_t* buffer = nullptr;
  int32_t capacity = 0;
  ENSA_GetComBuffer(&buffer, &capacity);
  if (buffer == nullptr || length > capacity) return 8;
  memcpy(buffer, request, size_t(length));
  uint8_t* answer = nullptr;
  int rc = ENSA_DoRequest(buffer, capacity, wait, &answer);
  *size = 0;
  if (rc != 0) return rc;
  if (!wait) return 0;
  if (answer == nullptr) return 8;
  int32_t n = int32_t(OrvGetBe32(answer + 34));
  if (n < 40 || n > room) return 8;
  memcpy(response, answer, size_t(n));
  *size = n;
  return 0;
}

// Executes one form into the response buffer: 0 with *size, or the code of a
// query the query server could not answer. A lock request's own result
// travels in its answer.
int execute(const uint8_t* request, int32_t length, uint8_t* response, int32_t* size, int wait) {
  serverInit();
  int32_t room = *size;
  if (length < 48 || length > room) return 4;
  if (gForward) return forward(request, length, response, size, wait);
  if (request[40] == 0 && request[41] == 'Q') {
    int32_t mode = EnqQueryMode;
    EnqQueryMode = ENQ_QUERY_STORE;
    int32_t answered = 0;
    int rc = EnqueQueryServer(request, response, room, &answered);
    EnqQueryMode = mode;
    *size = wait ? answered : 0;
    return rc;
  }
  memcpy(response, request, size_t(length));
  EnqueRequest(response, room);
  *size = wait ? int32_t(OrvGetBe32(response + 34)) : 0;
  return 0;
}

// ---- the function table -------------------------------------------------------------

int hpConnect(const char* identifier, void** context) {
  if (failing(kConnect)) return 9;
  logCall("connect %s", identifier != nullptr ? identifier : "(null)");
  *context = reinterpret_cast<void*>(intptr_t(++gContexts));
  return 0;
}

int hpDisconnect(void* context) {
  logCall("disconnect %ld", long(reinterpret_cast<intptr_t>(context)));
  return failing(kDisconnect) ? 9 : 0;
}

int hpSend(void* context, const void* request, int32_t length, void* response, int32_t* size, int32_t wait) {
  logCall("send %ld %d %d", long(reinterpret_cast<intptr_t>(context)), int(length), int(wait));
  if (failing(kSend)) return 9;
  int32_t room = *size;
  int rc = execute(static_cast<const uint8_t*>(request), length, static_cast<uint8_t*>(response), size, wait);
  if (rc != 0) return rc;
  if (!wait) return 0;
  std::string bad = env("HPSOM_SIZE");
  if (bad == "zero") *size = 0;
  else if (bad == "short") *size -= 4;
  else if (bad == "long") *size += 4;
  else if (bad == "over") *size = room + 1;
  return 0;
}

// The records handed out live until released.
struct LocationBlock {
  EnhaLocation rec;
  std::vector<EnhaComponent> items;
  std::vector<std::string> values;
};
struct ConfigurationBlock {
  EnhaConfiguration rec;
  std::vector<EnhaRole> items;
  std::vector<std::vector<std::string>> names;
  std::vector<std::vector<const char*>> pointers;
};

void putName(char (&dst)[32], const std::string& s) {
  memset(dst, 0, sizeof dst);
  memcpy(dst, s.data(), s.size() < sizeof dst ? s.size() : sizeof dst);
}

EnhaLocation* hpLocation(void*, EnhaStatusMte*) {
  if (failing(kLocation)) return nullptr;
  auto* b = new LocationBlock{};
  std::string list = env("HPSOM_COMPONENTS", "lktabsrv=primary");
  std::vector<std::string> comps = list == "-" ? std::vector<std::string>() : split(list, ',');
  b->items.resize(comps.size());
  b->values.resize(comps.size());
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string& c = comps[i];
    size_t eq = c.find('=');
    bool down = eq == std::string::npos;
    putName(b->items[i].name, down ? c.substr(0, c.find('*')) : c.substr(0, eq));
    b->values[i] = down ? "" : c.substr(eq + 1);
    b->items[i].available = down ? 0 : 1;
  }
  for (size_t i = 0; i < comps.size(); ++i) b->items[i].value = b->values[i].c_str();
  b->rec.count = int32_t(comps.size());
  b->rec.items = b->items.data();
  return &b->rec;
}

void hpReleaseLocation(EnhaLocation* rec) {
  ++gCalls[kRelease];
  delete reinterpret_cast<LocationBlock*>(rec);
}

EnhaConfiguration* hpConfiguration(void*, EnhaStatusMte*) {
  if (failing(kConfiguration)) return nullptr;
  auto* b = new ConfigurationBlock{};
  std::string list = env("HPSOM_ROLES", "ENQUEUE:lktabsrv");
  std::vector<std::string> roles = list == "-" ? std::vector<std::string>() : split(list, ';');
  b->items.resize(roles.size());
  b->names.resize(roles.size());
  b->pointers.resize(roles.size());
  for (size_t i = 0; i < roles.size(); ++i) {
    size_t colon = roles[i].find(':');
    putName(b->items[i].name, roles[i].substr(0, colon));
    if (colon != std::string::npos) b->names[i] = split(roles[i].substr(colon + 1), '+');
    for (const std::string& n : b->names[i]) b->pointers[i].push_back(n.c_str());
    b->items[i].count = int32_t(b->names[i].size());
    b->items[i].components = b->pointers[i].data();
  }
  b->rec.count = int32_t(roles.size());
  b->rec.items = b->items.data();
  return &b->rec;
}

void hpReleaseConfiguration(EnhaConfiguration* rec) {
  ++gCalls[kRelease];
  delete reinterpret_cast<ConfigurationBlock*>(rec);
}

int hpShutdown(void* context) {
  logCall("shutdown %ld", long(reinterpret_cast<intptr_t>(context)));
  return failing(kShutdown) ? 9 : 0;
}

EnhaDescription* hpDescribe() {
  if (failing(kDescribe)) return nullptr;
  static EnhaDescription d;
  memset(&d, 0, sizeof d);
  snprintf(d.name, sizeof d.name, "%s", env("HPSOM_NAME", "HA Test Vendor Library").c_str());
  snprintf(d.version, sizeof d.version, "%s", env("HPSOM_VERSION", "1.0").c_str());
  return &d;
}

EnhaInterface gTable = {hpConnect,  hpDisconnect,    hpSend,          nullptr,
                        hpLocation, hpReleaseLocation, nullptr,       hpShutdown,
                        hpConfiguration, hpReleaseConfiguration, hpDescribe};

}  // namespace

HPSOM_EXPORT EnhaInterface* hpsom_wp1GetInterface(void) {
  logCall("entry");
  if (failing(kEntry)) return nullptr;
  return &gTable;
}
