// The record calls of the kernel trace: seven kinds of record (100 to 106)
// built in one buffer per kind and handed by address to the registered record
// writer's hooks.
//
// A first call fills its record and hands it to the keep hook (or, for the
// one-step kinds, to the write hook); a completing call reads the kept record
// back by its id, checks it, adds results and the elapsed time and writes it.
// Texts and lists are referenced from a record by length and address; they
// stay valid until the receiving hook returns. Process-global, unguarded.
#include <string.h>

#include <vector>

#include "diag/rstr.h"
#include "diag/scsa.h"
#include "os/clock.h"
#include "text/text.h"

namespace {

// Each record buffer, whether a kind's own, read back or fresh, has 680 bytes.
constexpr int kRecLen = 680;

// Hooks of the unregistered state: each does nothing and reports success, and the name hooks give
// fixed texts.
int hookOk0(void*, int) { return 0; }
int hookOk1() { return 0; }
int hookOk2(void*) { return 0; }
int hookKeep(intptr_t, void*, uint32_t*) { return 0; }
int hookRead(intptr_t, uint32_t, void*) { return 0; }
int hookInPlace(intptr_t, uint32_t, void**) { return 0; }
int hookRelease(intptr_t, uint32_t) { return 0; }
int hookCheck(const void*, int) { return 0; }
int hookReport(const void*, int, const char*) { return 0; }
const char* hookTypeName(int) { return "unknown record type"; }
const char* hookErrorText(int) { return "unknown error"; }

// The hooks used while no writer is registered, so g_hooks is never null.
const RstrWriterHooks kEmpty = {"empty",     hookOk0,     hookOk1,   hookOk2,   hookKeep,     hookRead,
                                hookInPlace, hookRelease, hookCheck, hookReport, hookTypeName, hookErrorText};

const RstrWriterHooks* g_hooks = &kEmpty;
intptr_t g_writer = 0;
bool g_registered = false;
// Set only by RstrSetWriterConnected. Until then a first call tries the connect hook each time,
// and readBack refuses.
bool g_connected = false;
RstrContextFn g_context = nullptr;
ORV_UTF16 g_separator = u'&';
// Set when a kind-100 first call is filtered out, so that the next completing call is skipped. It
// is one flag for all handles.
bool g_skip100 = false;

// One buffer per kind, reused by each first call of that kind. Bytes a call does not write keep
// what the open hook or earlier calls put there.
struct Kind {
  alignas(8) uint8_t rec[kRecLen];
  bool opened;
};
Kind g_kind[7];

// List buffers of the kinds 101 and 102: never freed, grown by doubling.
struct ListBuf {
  ORV_UTF16* units = nullptr;
  size_t cap = 0;
  size_t len = 0;
};
// The pointer stored in a record stays valid only until the next call of the same kind rebuilds
// the list.
ListBuf g_list101, g_list102;

// The byte written at offset 8 of each kind's record and checked by readBack. A zero leaves that
// byte as the open hook set it.
const uint8_t kLetter[7] = {'d', 0, 'f', 'g', 'h', 0, 'j'};

// Kinds are indexed from RSTR_KIND_TABLE into the seven-entry table.
Kind& K(int kind) { return g_kind[kind - RSTR_KIND_TABLE]; }

// ---- record field writers ----
void put8(uint8_t* r, int off, uint8_t v) { r[off] = v; }
// Fields are written through memcpy, unaligned, in host byte order.
void put16(uint8_t* r, int off, uint16_t v) { memcpy(r + off, &v, 2); }
void put32(uint8_t* r, int off, uint32_t v) { memcpy(r + off, &v, 4); }
// A pointer is always stored in 8 bytes, whatever its width.
void putPtr(uint8_t* r, int off, const void* p) {
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  memcpy(r + off, &v, 8);
}
uint32_t get32(const uint8_t* r, int off) {
  uint32_t v;
  memcpy(&v, r + off, 4);
  return v;
}
ORV_UTF16* unitsAt(uint8_t* r, int off) { return reinterpret_cast<ORV_UTF16*>(r + off); }
void putBlanks(uint8_t* r, int off, int n) {
  for (int i = 0; i < n; i++) put16(r, off + 2 * i, u' ');
}
// A NUL-terminated (or counted, n >= 0) text cut at the field's width, blank-filled.
void putText(uint8_t* r, int off, int width, const ORV_UTF16* text, int n = -1) {
  int len = 0;
  // A counted text longer than the field is cut to the width; a NUL-terminated one is measured
  // only up to the width.
  if (text != nullptr) len = n >= 0 ? n : static_cast<int>(strnlenU16(text, static_cast<size_t>(width)));
  if (len > width) len = width;
  // The staging copy holds fields of up to 160 units.
  ORV_UTF16 f[160];
  StrCpyLenBlankU(f, width, text, len);
  memcpy(r + off, f, static_cast<size_t>(width) * 2);
}
// A blank-padded field of the caller: up to its last non-blank unit (a NUL
// ends it early), blank-filled.
void putField(uint8_t* r, int off, int width, const ORV_UTF16* field) {
  int len = static_cast<int>(strnlenU16(field, static_cast<size_t>(width)));
  len = StrLenNoBlankU(field, len);
  putText(r, off, width, field, len);
}

// Seconds and then microseconds, each cut to 32 bits, in 8 bytes.
void putTime(uint8_t* r, int off) {
  HrTimeval tv{};
  HrClockNow(&tv, nullptr);
  put32(r, off, static_cast<uint32_t>(tv.sec));
  put32(r, off + 4, static_cast<uint32_t>(tv.usec));
}

struct Context {
  ORV_UTF16 text[40];
  uint32_t number;
};
// A missing hook or a nonzero return gives 40 blanks (80 bytes, as callers copy) and number 0. The
// hook's second output is not used.
void context(Context* c) {
  uint32_t second = 0;
  if (g_context == nullptr || g_context(c->text, &c->number, 0, &second) != 0) {
    memsetU16(c->text, u' ', 40);
    c->number = 0;
  }
}

// The clock wraps after PfClockMax. Example: with PfClockMax 999, a start of 990 and now 5 give
// 999 - 990 + 5 + 1 = 15.
uint32_t elapsed(uint32_t now, uint32_t s) { return now >= s ? now - s : PfClockMax - s + now + 1; }

// Whether a first call may hand its record on: a writer is registered, the
// kind's record is opened (once) and the writer is connected.
bool ready(int kind) {
  if (!g_registered) return false;
  Kind& k = K(kind);
  // The open hook runs once per kind after each registration, because RstrRegisterWriter resets
  // `opened`. The kind's letter then overwrites offset 8.
  if (!k.opened) {
    if (g_hooks->open(k.rec, kind) != 0) return false;
    k.opened = true;
    if (kLetter[kind - RSTR_KIND_TABLE] != 0) k.rec[8] = kLetter[kind - RSTR_KIND_TABLE];
  }
  if (!g_connected && g_hooks->connect() != 0) return false;
  return true;
}

// The kept record of a completing call read back by its id and checked: its
// check sum and its kind's letter.
bool readBack(uint32_t id, uint8_t* buf, int reportLen, const char* corrupt, uint8_t letter) {
  // The record is copied into the caller's local buffer. A bad check sum or letter is reported
  // with a length that differs by kind, and the call gives up.
  if (!g_registered || !g_connected) return false;
  if (g_hooks->readBack(g_writer, id, buf) != 0) return false;
  if (g_hooks->check(buf, 0) != 0) {
    g_hooks->errorReport(buf, reportLen, corrupt);
    return false;
  }
  if (buf[8] != letter) {
    g_hooks->errorReport(buf, reportLen, "Contents of wrong record");
    return false;
  }
  return true;
}

// Appends the field up to its last non-blank unit, then the separator, so a blank one-unit field
// adds only the separator.
void listAdd(ListBuf* l, const ORV_UTF16* field, int width, ORV_UTF16 sep) {
  int n = StrLenNoBlankU(field, width);
  // Capacity starts at 256 units and doubles. Example: with cap 256, len 250 and n 10, 261 > 256
  // gives 512. If allocation fails, the field is dropped and the list keeps what it had.
  while (l->len + static_cast<size_t>(n) + 1 > l->cap) {
    size_t cap = l->cap == 0 ? 256 : l->cap * 2;
    ORV_UTF16* u = reallocU16(l->units, cap);
    if (u == nullptr) return;
    l->units = u;
    l->cap = cap;
  }
  memcpyU16(l->units + l->len, field, static_cast<size_t>(n));
  l->len += static_cast<size_t>(n);
  l->units[l->len++] = sep;
}

bool gate(int kind) { return RstrTraceActive(kind); }

// Kind 100 selected by its SWB switch alone (the process switch unset).
bool tableBySwb() { return RstrSwb->sw100 && !RstrProcSwitch[1]; }

template <int W>
bool matchList(const ORV_UTF16* name, int nameLen, const ORV_UTF16 (*list)[W], const int32_t* lens) {
  // Up to 5 entries, ending at the first zero length. An entry matches when the name begins with
  // its first min(length, W) units; "ABC" matches "ABCD".
  for (int i = 0; i < 5 && lens[i] != 0; i++) {
    int n = lens[i] > W ? W : lens[i];
    if (n <= nameLen && memcmpU16(name, list[i], static_cast<size_t>(n)) == 0) return true;
  }
  return false;
}

template <int W>
bool selected(const ORV_UTF16* name, int nameLen, const ORV_UTF16 (*incl)[W], const int32_t* inclLen,
              const ORV_UTF16 (*excl)[W], const int32_t* exclLen) {
  // An empty include list selects every name; an exclude match always wins.
  if (inclLen[0] != 0 && !matchList<W>(name, nameLen, incl, inclLen)) return false;
  return !matchList<W>(name, nameLen, excl, exclLen);
}

}  // namespace

// Read by RstrSpanEnd and set outside this file.
uint8_t** RstrPendingList = nullptr;

void RstrRegisterWriter(const RstrWriterHooks* hooks, intptr_t writer) {
  // A null hook table falls back to the empty hooks and unregisters. Each kind's buffer is opened
  // again on its next use.
  g_hooks = hooks != nullptr ? hooks : &kEmpty;
  g_registered = hooks != nullptr;
  g_writer = writer;
  g_connected = false;
  for (Kind& k : g_kind) k.opened = false;
}

void RstrSetWriterConnected(bool connected) { g_connected = connected; }

void RstrSetContextHook(RstrContextFn fn) { g_context = fn; }
RstrContextFn RstrGetContextHook(RstrContextFn* out) {
  if (out != nullptr) *out = g_context;
  return g_context;
}

// The separator applies only to kind-101 lists; kind 102 always uses '&'.
void RstrSetSeparatorTab(void) { g_separator = u'\t'; }
void RstrSetSeparatorAmp(void) { g_separator = u'&'; }
ORV_UTF16 RstrGetSeparator(void) { return g_separator; }

// ---- kind 100 ---------------------------------------------------------------

void RstrTableRecord(uint8_t b1, uint8_t b2, const ORV_UTF16* table, uint8_t b3, const ORV_UTF16* text,
                     int textLen, RstrStateHandle* h) {
  // State 0 (filtered or not traced) and state 2 (traced, but nothing kept) both make
  // RstrTableRecordDone return without a write.
  h->state = 0;
  if (!gate(RSTR_KIND_TABLE)) return;
  if (tableBySwb()) {
    ORV_UTF16 name[30];
    // The name is blank-padded to 30 units and matched over all 30.
    StrCpyLenBlankU(name, 30, table, table ? static_cast<int>(strnlenU16(table, 30)) : 0);
    const RstrSwitchBlock* b = RstrSwb;
    if (!selected<30>(name, 30, b->incl100, b->incl100Len, b->excl100, b->excl100Len)) {
      g_skip100 = true;
      return;
    }
  }
  h->state = 2;
  if (!ready(RSTR_KIND_TABLE)) return;
  Context c;
  context(&c);
  uint8_t* r = K(RSTR_KIND_TABLE).rec;
  putTime(r, 12);
  put8(r, 32, b1);
  put8(r, 33, b2);
  put8(r, 34, b3);
  putText(r, 36, 30, table);
  put32(r, 96, c.number);
  memcpy(r + 100, c.text, 80);
  // The result fields start at zero and are filled by RstrTableRecordDone.
  put32(r, 184, 0);
  put32(r, 188, 0);
  int len = text == nullptr ? 0 : textLen < 0 ? static_cast<int>(strlenU16(text)) : textLen;
  put32(r, 192, static_cast<uint32_t>(len));
  put32(r, 196, 0);
  putPtr(r, 200, text);
  putPtr(r, 208, nullptr);
  // The start clock goes where RstrTableRecordDone later stores the elapsed time.
  put32(r, 180, PfStatClock());
  uint32_t id = 0;
  // Only a kept record gives the handle its id and state 1.
  if (g_hooks->keep(g_writer, r, &id) != 0) return;
  h->id = id;
  h->state = 1;
}

void RstrTableRecordDone(uint32_t n1, uint32_t n2, const ORV_UTF16* text, int textLen, RstrStateHandle* h) {
  if (!gate(RSTR_KIND_TABLE)) return;
  if (tableBySwb() && g_skip100) {
    g_skip100 = false;
    return;
  }
  // The clock is read before the read back, so the hook's time is not counted.
  uint32_t now = PfStatClock();
  if (h->state != 1) return;
  alignas(8) uint8_t r[kRecLen];
  // The kept record is copied back, completed and written from the local copy.
  if (!readBack(h->id, r, 232, "Contents of corrupt record", 'd')) return;
  put32(r, 188, n1);
  put32(r, 184, n2);
  int len = text == nullptr ? 0 : textLen < 0 ? static_cast<int>(strlenU16(text)) : textLen;
  put32(r, 196, static_cast<uint32_t>(len));
  putPtr(r, 208, text);
  uint32_t s = get32(r, 180);
  put32(r, 180, elapsed(now, s));
  g_hooks->write(r);
}

// ---- kind 101 ---------------------------------------------------------------

void RstrListRecord(const ORV_UTF16* name, int32_t pairs, const ORV_UTF16* array, uint16_t number) {
  // A one-step kind: the record goes straight to the write hook.
  if (!gate(RSTR_KIND_LIST) || !ready(RSTR_KIND_LIST)) return;
  Context c;
  context(&c);
  uint8_t* r = K(RSTR_KIND_LIST).rec;
  putTime(r, 12);
  // Copied as a bounded wide copy: up to 10 units, zero units after a shorter name.
  ORV_UTF16 n10[10] = {};
  if (name != nullptr) memcpyU16(n10, name, strnlenU16(name, 10));
  memcpy(r + 32, n10, 20);
  put16(r, 52, number);
  put32(r, 56, static_cast<uint32_t>(pairs));
  memcpy(r + 60, c.text, 80);
  put32(r, 140, c.number);
  ListBuf& l = g_list101;
  l.len = 0;
  // Each pair is 50 units, a 10-unit name and a 40-unit value. With '&', two pairs give
  // "N1&V1&N2&V2&", each trimmed of trailing blanks.
  for (int32_t i = 0; array != nullptr && i < pairs; i++) {
    const ORV_UTF16* pair = array + static_cast<size_t>(i) * 50;
    listAdd(&l, pair, 10, g_separator);
    listAdd(&l, pair + 10, 40, g_separator);
  }
  // The list length is in units, separators included.
  put32(r, 144, static_cast<uint32_t>(l.len));
  putPtr(r, 152, l.units);
  g_hooks->write(r);
}

// ---- kind 102, the enqueue trace -----------------------------------------------

void RstrEnqRecordCall(const RstrEnqRequest* req, uint32_t* id) {
  if (!gate(RSTR_KIND_ENQ)) return;
  Context c;
  context(&c);
  if (!ready(RSTR_KIND_ENQ)) return;
  uint8_t* r = K(RSTR_KIND_ENQ).rec;
  putTime(r, 12);
  put16(r, 32, req->op);
  put16(r, 34, req->mode);
  putField(r, 48, RSTR_ENQ_OBJ_LN, req->obj);
  putField(r, 80, RSTR_ENQ_UNAME_LN, req->uname);
  // User keys are copied raw, all RSTR_ENQ_KEY_LN units, with no trimming.
  memcpy(r + 104, req->user, RSTR_ENQ_KEY_LN * 2);
  memcpy(r + 220, req->updateUser, RSTR_ENQ_KEY_LN * 2);
  put16(r, 336, req->userType);
  putField(r, 338, RSTR_ENQ_CLIENT_LN, req->client);
  putField(r, 344, RSTR_ENQ_TCODE_LN, req->tcode);
  memcpy(r + 556, c.text, 80);
  put32(r, 640, c.number);
  // The granule count is clamped to 0 through RSTR_ENQ_MAX_GRANULES.
  int32_t count = req->granules;
  if (count < 0) count = 0;
  if (count > RSTR_ENQ_MAX_GRANULES) count = RSTR_ENQ_MAX_GRANULES;
  ListBuf& l = g_list102;
  l.len = 0;
  for (int32_t i = 0; i < count; i++) {
    // The stride and the name and argument offsets are in units. Each granule adds three fields:
    // one unit, its name and its argument.
    const ORV_UTF16* g = req->granule + static_cast<ptrdiff_t>(i) * req->granuleStride;
    listAdd(&l, g, 1, u'&');
    listAdd(&l, g + req->nameAt, RSTR_ENQ_NAME_LN, u'&');
    listAdd(&l, g + req->argAt, RSTR_ENQ_ARG_LN, u'&');
  }
  put32(r, 644, static_cast<uint32_t>(count));
  put32(r, 648, static_cast<uint32_t>(l.len));
  putPtr(r, 656, l.units);
  put32(r, 636, PfStatClock());
  uint32_t kept = 0;
  // The id is stored only when the keep hook succeeds; otherwise *id is left as it was.
  if (g_hooks->keep(g_writer, r, &kept) != 0) return;
  if (id != nullptr) *id = kept;
}

void RstrEnqRecordTimedCall(const RstrEnqResult* res, uint32_t firstTime, uint32_t secondTime, uint32_t id) {
  if (!gate(RSTR_KIND_ENQ)) return;
  uint32_t now = PfStatClock();
  alignas(8) uint8_t r[kRecLen];
  // The id must come from RstrEnqRecordCall; the whole 680 bytes are reported if the record is
  // corrupt.
  if (!readBack(id, r, 680, "Contents of corrupt record\n", 'f')) return;
  put32(r, 36, static_cast<uint32_t>(res->rc));
  put32(r, 40, firstTime);
  put32(r, 44, secondTime);
  memcpy(r + 384, res->collUser, RSTR_ENQ_KEY_LN * 2);
  putField(r, 500, RSTR_ENQ_OBJ_LN, res->collObj);
  putField(r, 532, RSTR_ENQ_UNAME_LN, res->collUname);
  // The start clock kept by the first call becomes the elapsed time.
  uint32_t s = get32(r, 636);
  put32(r, 636, elapsed(now, s));
  g_hooks->write(r);
}

// ---- kind 103 ---------------------------------------------------------------

namespace {
// Blanks every text field and zeroes the three values and the numbers. The kind's buffer is
// reused, and a fresh record in RstrSpanEnd starts from this too.
void spanFields(uint8_t* r) {
  putBlanks(r, 52, 8);
  putBlanks(r, 68, 16);
  putBlanks(r, 100, 16);
  putBlanks(r, 132, 32);
  putBlanks(r, 196, 16);
  double zero = 0.0;
  memcpy(r + 232, &zero, 8);
  memcpy(r + 240, &zero, 8);
  memcpy(r + 248, &zero, 8);
  putBlanks(r, 256, 40);
  put32(r, 420, 0);
  put32(r, 424, 0);
  put32(r, 428, 0);
  memset(r + 440, 0, 8);
}
}  // namespace

int RstrSpanBegin(uint16_t number, const ORV_UTF16* text1, const ORV_UTF16* text2, const ORV_UTF16* name8,
                  RstrSpanHandle* h) {
  // When the kind is not traced, the handle is left as it was. RstrSpanEnd is gated the same way.
  if (!gate(RSTR_KIND_SPAN)) return 0;
  Context c;
  context(&c);
  h->id = 0;
  if (!ready(RSTR_KIND_SPAN)) return 0;
  uint8_t* r = K(RSTR_KIND_SPAN).rec;
  spanFields(r);
  putTime(r, 12);
  put8(r, 32, 0);
  memset(r + 44, 0, 8);
  // The eight-unit name (16 bytes) is copied only when its first unit's low byte is nonzero;
  // otherwise the field stays blank.
  if (name8 != nullptr && (name8[0] & 0xFF) != 0) memcpy(r + 52, name8, 16);
  putText(r, 68, 16, text1);
  putText(r, 196, 16, text2);
  put32(r, 336, c.number);
  memcpy(r + 340, c.text, 80);
  put16(r, 432, number);
  // The begin time is the record's own time stamp, copied to offsets 36 to 43.
  memcpy(r + 36, r + 12, 8);
  uint32_t id = 0;
  if (g_hooks->keep(g_writer, r, &id) != 0) return 0;
  h->id = id;
  // The handle keeps the begin time, so RstrSpanEnd can match the record by time as well as by id.
  h->beginSec = get32(r, 36);
  h->beginUsec = get32(r, 40);
  return 0;
}

// Completes the kind-103 record that RstrSpanBegin began (h): the record kept
// under h->id if its begin time is h's, else the newest record of the pending
// list with that begin time (the list is cut behind it and dropped after the
// write), else a fresh record with h's begin time and an elapsed time of 0.
// Byte 32 tells which (1, 4, 5). It takes text1 (only where the record's text
// is blank), text2, text3, number and the three values, the end time and the
// microseconds since the begin, and goes to the write hook. 0 also when the
// kind is not traced or no writer is registered or connected; else the open
// or write hook's code.
int RstrSpanEnd(const ORV_UTF16* text1, const ORV_UTF16* text2, const ORV_UTF16* text3, uint32_t number,
                double v1, double v2, double v3, RstrSpanHandle* h) {
  if (!gate(RSTR_KIND_SPAN)) return 0;
  HrTimeval now{};
  HrClockNow(&now, nullptr);
  // Unlike the first calls, this needs no opened buffer; a fresh record opens its own.
  if (!g_registered) return 0;
  if (!g_connected && g_hooks->connect() != 0) return 0;
  alignas(8) uint8_t own[kRecLen];
  uint8_t* r = nullptr;
  bool found = false;
  bool fromPending = false;
  void* kept = nullptr;
  if (h->id != 0 && g_hooks->readInPlace(g_writer, h->id, &kept) == 0 && kept != nullptr) {
    const uint8_t* k = static_cast<const uint8_t*>(kept);
    // The check sum, the letter and the begin time must all match, so a record kept under a reused
    // id is not taken.
    if (g_hooks->check(k, 0) == 0 && k[8] == 'g' && get32(k, 36) == h->beginSec && get32(k, 40) == h->beginUsec) {
      // Taken into the call's own buffer: the writer may drop the kept copy on release.
      memcpy(own, k, kRecLen);
      r = own;
      put8(r, 32, 1);
      found = true;
      g_hooks->release(g_writer, h->id);
    }
  }
  // Entries are 680-byte records; the newest are searched first.
  if (r == nullptr && RstrPendingList != nullptr && *RstrPendingList != nullptr) {
    uint8_t* area = *RstrPendingList;
    int32_t count;
    memcpy(&count, area + 1488, 4);
    for (int32_t i = count - 1; i >= 0; i--) {
      uint8_t* p = area + 1496 + static_cast<size_t>(i) * kRecLen;
      if (get32(p, 36) == h->beginSec && get32(p, 40) == h->beginUsec) {
        // Entries behind the match are dropped. The matched record is completed and written where
        // it lies.
        int32_t n = i + 1;
        memcpy(area + 1488, &n, 4);
        r = p;
        put8(r, 32, 4);
        found = fromPending = true;
        break;
      }
    }
  }
  if (r == nullptr) {
    memset(own, 0, sizeof own);
    int rc = g_hooks->open(own, RSTR_KIND_SPAN);
    if (rc != 0) return rc;
    r = own;
    r[8] = 'g';
    spanFields(r);
    put8(r, 32, 5);
    put32(r, 36, h->beginSec);
    put32(r, 40, h->beginUsec);
    put32(r, 428, 0);
  }
  // text1 is used only when the record's 40-unit text still starts with a blank, up to 40 units,
  // with the rest blank.
  if (unitsAt(r, 256)[0] == u' ') {
    putBlanks(r, 256, 40);
    if (text1 != nullptr) memcpy(r + 256, text1, strnlenU16(text1, 40) * 2);
  }
  // text2 and text3 overwrite only as many units as they have. Units beyond keep what the record
  // held.
  if (text2 != nullptr) memcpy(r + 100, text2, strnlenU16(text2, 16) * 2);
  if (text3 != nullptr) memcpy(r + 132, text3, strnlenU16(text3, 32) * 2);
  put32(r, 420, number);
  memcpy(r + 232, &v1, 8);
  memcpy(r + 240, &v2, 8);
  memcpy(r + 248, &v3, 8);
  // The end time goes at offsets 12 and 44.
  put32(r, 12, static_cast<uint32_t>(now.sec));
  put32(r, 16, static_cast<uint32_t>(now.usec));
  put32(r, 44, static_cast<uint32_t>(now.sec));
  put32(r, 48, static_cast<uint32_t>(now.usec));
  uint32_t elapsed = 0;
  if (found) {
    uint32_t bs = get32(r, 36), bu = get32(r, 40);
    // Microseconds, in 32 bits. Example: a begin of 10 s 900000 µs and now 12 s 100000 µs give
    // 2*1000000 - 900000 + 100000 = 1200000. A fresh record gets 0.
    elapsed = (static_cast<uint32_t>(now.sec) - bs) * 1000000u - bu + static_cast<uint32_t>(now.usec);
  }
  put32(r, 424, elapsed);
  int rc = g_hooks->write(r);
  // The pending list is dropped only after its record has been written.
  if (fromPending) *RstrPendingList = nullptr;
  return rc;
}

// ---- kind 104 ---------------------------------------------------------------

void RstrCallRecord(const ORV_UTF16* name, int nameLen, const ORV_UTF16* args, int argsLen, int phase,
                    RstrStateHandle* h) {
  h->state = 0;
  // nameLen below 1 means up to the NUL.
  int nlen = name == nullptr ? 0 : nameLen < 1 ? static_cast<int>(strlenU16(name)) : nameLen;
  const RstrSwitchBlock* b = RstrSwb;
  // This kind is filtered by its switch lists only; the wrappers below gate it through
  // RstrCallGate.
  if (!selected<32>(name, nlen, b->incl104, b->incl104Len, b->excl104, b->excl104Len)) return;
  if (!ready(RSTR_KIND_CALL)) return;
  uint8_t* r = K(RSTR_KIND_CALL).rec;
  putTime(r, 12);
  put32(r, 32, static_cast<uint32_t>(phase));
  putText(r, 36, 32, name, nlen);
  int alen = args == nullptr ? 0 : argsLen < 1 ? static_cast<int>(strlenU16(args)) : argsLen;
  putText(r, 100, 32, args, alen);
  put32(r, 164, 0);
  put32(r, 168, 0);
  putPtr(r, 176, nullptr);
  // The record is written first as the call's begin. Only then are the start clock added and the
  // record kept, so no handle is armed without a written begin.
  if (g_hooks->write(r) != 0) return;
  put32(r, 164, PfStatClock());
  uint32_t id = 0;
  if (g_hooks->keep(g_writer, r, &id) != 0) return;
  h->id = id;
  h->state = 1;
}

void RstrCallReturn(int phase, int number, const ORV_UTF16* text, int textLen, RstrStateHandle* h) {
  if (!g_registered || !g_connected || h->state != 1) return;
  uint32_t now = PfStatClock();
  alignas(8) uint8_t r[kRecLen];
  if (!readBack(h->id, r, 200, "Contents of corrupt record", 'h')) return;
  // textLen above 0 is taken as given; otherwise the text is measured to its NUL, and a null text
  // counts as empty.
  int len = textLen > 0 ? textLen : text != nullptr ? static_cast<int>(strlenU16(text)) : 0;
  if (text == nullptr) text = u"";
  ORV_UTF16 result[1024];
  // A longer result is cut at the buffer.
  int n = snprintfU16(result, 1024, u"%d: %*.*s", number, len, len, text);
  // On failure or truncation the length is taken from the buffer. Example: number 7 with text "ok"
  // gives "7: ok", 5 units.
  if (n < 0 || n > 1023) n = static_cast<int>(strlenU16(result));
  put32(r, 32, static_cast<uint32_t>(phase));
  uint32_t s = get32(r, 164);
  put32(r, 164, elapsed(now, s));
  put32(r, 168, static_cast<uint32_t>(n));
  // The result lies on this call's stack and is valid only while the write hook runs.
  putPtr(r, 176, result);
  g_hooks->write(r);
}

void RstrCallRecordName(const ORV_UTF16* name, RstrStateHandle* h) {
  // Each wrapper fixes the phase: 1 for a name, 3 with an eight-unit name or arguments, 2 for a
  // void return, and 4 for a number or text.
  if (RstrCallGate()) RstrCallRecord(name, 0, nullptr, 0, 1, h);
}
void RstrCallRecordName8(const ORV_UTF16* name, RstrStateHandle* h) {
  if (RstrCallGate()) RstrCallRecord(name, 8, nullptr, 0, 3, h);
}
void RstrCallRecordArgs(const ORV_UTF16* name, int nameLen, const ORV_UTF16* args, int argsLen,
                        RstrStateHandle* h) {
  if (RstrCallGate()) RstrCallRecord(name, nameLen, args, argsLen, 3, h);
}
void RstrCallReturnVoid(RstrStateHandle* h) {
  if (RstrCallGate()) RstrCallReturn(2, 0, nullptr, 0, h);
}
void RstrCallReturnNumber(int number, RstrStateHandle* h) {
  if (RstrCallGate()) RstrCallReturn(4, number, nullptr, 0, h);
}
void RstrCallReturnText(int number, const ORV_UTF16* text, int textLen, RstrStateHandle* h) {
  if (RstrCallGate()) RstrCallReturn(4, number, text, textLen, h);
}

// ---- kind 105 ---------------------------------------------------------------

void RstrNameRecord(const ORV_UTF16* name, uint32_t number, const void* data, int byteLen) {
  if (!gate(RSTR_KIND_NAME) || !ready(RSTR_KIND_NAME)) return;
  uint8_t* r = K(RSTR_KIND_NAME).rec;
  putTime(r, 12);
  if (name == nullptr) {
    putBlanks(r, 32, 64);
    number = 0;
  } else {
    size_t n = strlenU16(name);
    // A name longer than 64 units keeps its last 64; a 70-unit name loses its first 6.
    const ORV_UTF16* from = n > 64 ? name + (n - 64) : name;
    putText(r, 32, 64, from, static_cast<int>(n > 64 ? 64 : n));
  }
  put32(r, 160, number);
  // byteLen of 0 or less measures data as a NUL-terminated byte string.
  if (byteLen <= 0) byteLen = data != nullptr ? static_cast<int>(strlen(static_cast<const char*>(data))) : 0;
  // The length is stored in 16-bit units, so an odd byte count loses its last byte; 7 bytes give
  // 3.
  put32(r, 164, static_cast<uint32_t>(byteLen / 2));
  putPtr(r, 168, data);
  g_hooks->write(r);
}

void RstrNameRecordU(const ORV_UTF16* name, uint32_t number, const ORV_UTF16* data, int unitLen) {
  // unitLen below 0 measures data to its 16-bit NUL; the units are passed on as bytes.
  if (unitLen < 0) unitLen = data != nullptr ? static_cast<int>(strlenU16(data)) : 0;
  RstrNameRecord(name, number, data, unitLen * 2);
}

// ---- kind 106 ---------------------------------------------------------------

void RstrOpRecord(const void* block60, uint32_t n1, ORV_UTF16 op, int32_t n2, uint32_t n3, const ORV_UTF16* data,
                  int dataLen, uint32_t* id) {
  if (!gate(RSTR_KIND_OP) || !ready(RSTR_KIND_OP)) return;
  Context c;
  context(&c);
  uint8_t* r = K(RSTR_KIND_OP).rec;
  putTime(r, 12);
  // Without a block, the 60 bytes are zeroed.
  if (block60 != nullptr) memcpy(r + 32, block60, 60);
  else memset(r + 32, 0, 60);
  put16(r, 92, op);
  put32(r, 100, n1);
  put32(r, 104, static_cast<uint32_t>(n2));
  put32(r, 108, n3);
  put32(r, 120, c.number);
  memcpy(r + 124, c.text, 80);
  // For ops 'S', 'O' and 'C', n2 is the data length. A length of 0 or less measures data to its
  // NUL.
  int len = (op == u'S' || op == u'O' || op == u'C') ? n2 : dataLen;
  if (len <= 0) len = data != nullptr ? static_cast<int>(strlenU16(data)) : 0;
  put32(r, 204, static_cast<uint32_t>(len));
  putPtr(r, 208, data);
  // The start clock is replaced by the elapsed time in RstrOpRecordDone.
  put32(r, 96, PfStatClock());
  uint32_t kept = 0;
  if (g_hooks->keep(g_writer, r, &kept) != 0) return;
  if (id != nullptr) *id = kept;
}

void RstrOpRecordDone(uint64_t count, uint32_t number, uint32_t id) {
  if (!gate(RSTR_KIND_OP)) return;
  uint32_t now = PfStatClock();
  alignas(8) uint8_t r[kRecLen];
  if (!readBack(id, r, 232, "Contents of corrupt record", 'j')) return;
  // The count saturates at 32 bits, so 5000000000 is stored as 0xFFFFFFFF.
  put32(r, 112, count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(count));
  put32(r, 116, number);
  uint32_t s = get32(r, 96);
  put32(r, 96, elapsed(now, s));
  g_hooks->write(r);
}
