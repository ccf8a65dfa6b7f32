// The listing native jEnquLocktableList: a selection (client, user name, lock
// name, argument) goes out as a listing request (OPCODE_QUERY) through the client call,
// and every selected line comes back through the line callback EnqLineToJava,
// which calls the method "add" of the calling object once per line.
//
// Strings cross as UTF-16. The ten strings made for a line are released right
// after its "add", so a listing of any length keeps the local frame small. A
// Java exception thrown by "add" stops the listing; Java sees it on return.
//
// On the local table the selection runs under the table semaphore: its lines
// are copied there and handed to Java only after the semaphore is released,
// so a slow or paused JVM never holds up the other processes of the host.
#include <jni.h>
#include <unistd.h>

#include <memory>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diag/trace.h"
#include "enq/client.h"
#include "enqdef/ownerkey.h"
#include "enqdef/query.h"
#include "enqdef/opcodes.h"
#include "text/nlsui.h"
#include "jni/bridge.h"
#include "jni/heldlines.h"
#include "jni/listing.h"
#include "os/clock.h"
#include "os/ntport.h"
#include "os/ntposix.h"
#include "text/text.h"
#include "text/u16.h"

namespace {

const char16_t kList[] = u"jEnquLocktableList";
const char16_t kIList[] = u"jEnquILocktableList";
const char16_t kLine[] = u"EnqLineToJava";
// The method cache of the listings: env, class (a global reference) and
// method id of "add", looked up again when the env or the object's class
// changed, unless the object is of the class the natives' monitor was fixed
// for (its id was looked up then: EqClassCallback). A running listing keeps
// its own env, object and id.
struct MethodCache {
  JNIEnv* env = nullptr;
  jclass cls = nullptr;  // global reference
  jmethodID add = nullptr;
};
MethodCache methods;

// The method id of "add" for the object's class, or null (traced).
jmethodID addMethod(JNIEnv* env, jobject self) {
  jclass cls = env->GetObjectClass(self);
  jmethodID fixed = EqClassCallback(env, cls, EqCbAdd);
  if (fixed == nullptr && methods.env == env && methods.cls != nullptr && methods.add != nullptr &&
      env->IsSameObject(methods.cls, cls))
    fixed = methods.add;
  if (fixed != nullptr) {
    env->DeleteLocalRef(cls);
    return fixed;
  }
  EqUpcallBegin();
  jmethodID mid = env->GetMethodID(cls, EqCallbacks[EqCbAdd].name, EqCallbacks[EqCbAdd].signature);
  EqUpcallEnd();
  if (mid == nullptr) {
    env->ExceptionClear();
    DPTRC_ERR(TrcFileEnq, u"%s: calculate mid: env=%p, obj=%lu cls=%lu mid=%lu\n", kIList, static_cast<void*>(env),
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(self)),
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cls)), 0ul);
  }
  if (methods.cls != nullptr) env->DeleteGlobalRef(methods.cls);
  methods.cls = mid != nullptr ? static_cast<jclass>(env->NewGlobalRef(cls)) : nullptr;
  methods.env = env;
  methods.add = mid;
  env->DeleteLocalRef(cls);
  return mid;
}

// ---- the listing owner key --------------------------------------------------------

// Local time with microseconds: "YYYYMMDDhhmmss" and six digits (20 units).
// The seconds' text is made again only when the second changed: the local
// time of one second is the same every time it is broken down (three
// localtime calls and a strftime, the larger part of a short listing's own
// cost).
void makeTimeStamp(ORV_UTF16* out) {
  static time_t lastSecs = -1;
  static ORV_UTF16 secsText[32];
  static size_t secsUnits = 0;
  NtTimeval tv{};
  NtGettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  if (secs != lastSecs) {
    struct tm t {};
    NtLocaltimeR(&secs, &t);
    secsUnits = TimeTextU16(secsText, 32, "%Y%m%d%H%M%S", &t);
    lastSecs = secs;
  }
  ORV_UTF16 buf[32];
  std::memcpy(buf, secsText, secsUnits * sizeof(ORV_UTF16));
  snprintfU16(buf + secsUnits, 32 - secsUnits, u"%06d", int(tv.tv_usec));
  std::memcpy(out, buf, ENQ_KEY_STAMP_LN * sizeof(ORV_UTF16));
}

}  // namespace

// A fresh listing owner key: the owner key's time stamp, sequence within it,
// work-process number and system (ownerkey.h), then the host in up to 32
// units and the process id as exactly six digits at units 50-55 (the id
// modulo 1000000). No terminator lies inside the 58 units. With `next`, a
// second key from the same clock and process-id read: the first with the
// sequence counted on by one.
constexpr int kListHostLn = 32;   // units ENQ_KEY_HOST_POS on: the host, '.' after it
constexpr int kListPidPos = 50;   // units 50-55: the process id, 6 decimal digits
constexpr int kListPidDigits = 6;
static_assert(ENQ_KEY_HOST_POS + kListHostLn <= ENQ_KEY_LN && kListPidPos + kListPidDigits <= ENQ_KEY_LN);
void EqMakeOwnerKey(ORV_UTF16* key, ORV_UTF16* next) {
  static ORV_UTF16 lastTime[ENQ_KEY_STAMP_LN];
  static int seq = 0;
  ORV_UTF16 k[ENQ_KEY_LN];
  makeTimeStamp(k);
  if (std::memcmp(k, lastTime, sizeof lastTime) != 0) {
    std::memcpy(lastTime, k, sizeof lastTime);
    seq = 0;
  } else {
    ++seq;
  }
  k[ENQ_KEY_SEQ_POS] = k[ENQ_KEY_SEQ_POS + 1] = u'0';  // the sequence, set per key below
  k[ENQ_KEY_WP_POS] = ORV_UTF16(u'0' + ENQ_WP_NUMBER % 100 / 10);
  k[ENQ_KEY_WP_POS + 1] = ORV_UTF16(u'0' + ENQ_WP_NUMBER % 10);
  k[ENQ_KEY_SYS_POS] = k[ENQ_KEY_SYS_POS + 1] = u'0';
  const ORV_UTF16* sys = EnqGetSystemNumber();
  for (int i = 0; i < 2 && sys[i] != 0; ++i) k[ENQ_KEY_SYS_POS + i] = sys[i];
  for (int i = ENQ_KEY_HOST_POS; i < ENQ_KEY_LN; ++i) k[i] = u'.';
  const ORV_UTF16* host = EnqGetLocalHost();
  for (int i = 0; i < kListHostLn && host[i] != 0; ++i) k[ENQ_KEY_HOST_POS + i] = host[i];
  long pid = OsProcessId() % 1000000;
  for (int i = kListPidPos + kListPidDigits - 1; i >= kListPidPos; --i, pid /= 10) k[i] = ORV_UTF16(u'0' + pid % 10);
  for (ORV_UTF16& c : k)
    if ((c < 0x20 || c > 0x7E) && !isprintU16(c)) c = u'.';  // ASCII from blank to tilde is printable
  auto withSeq = [&k](ORV_UTF16* out, int n) {
    k[ENQ_KEY_SEQ_POS] = ORV_UTF16(u'0' + n % 100 / 10);
    k[ENQ_KEY_SEQ_POS + 1] = ORV_UTF16(u'0' + n % 10);
    std::memcpy(out, k, sizeof k);
  };
  withSeq(key, seq);
  if (next != nullptr) withSeq(next, ++seq);
}

namespace {

// The fields' names in the line trace.
const char16_t* const kLabel[EqLineFields] = {u"Name", u"Mode",   u"Arg",   u"User", u"UsVB",
                                              u"Obj",  u"Client", u"Uname", u"Tcode"};

// Units of a text before its NUL, at most max; no unit after the NUL is read.
int unitsUpTo(const ORV_UTF16* s, int max) {
  int n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// Traces the line's fields (level 2).
void traceFields(const EqLineView& v) {
  if (TrcLevel >= 2) {
    for (int i = 0; i < EqLineFields; ++i)
      DPTRC(TrcFileEnq, 2, u"%s: %s[%d] = %.*s\n", kLine, kLabel[i], EqLineWidth[i], EqLineWidth[i], v.text[i]);
    DPTRC(TrcFileEnq, 2, u"%s: %10s = %c\n", kLine, u"BackupType", v.backupType);
  }
}

// A running listing: the env, object and method id its lines go to, and the
// held lines of a local table. A line sink may start a listing of its own
// (Java's lock is re-entrant): the inner listing runs with a state of its
// own and the outer one goes on where it was once the inner one returned.
struct Listing {
  JNIEnv* env = nullptr;
  jobject obj = nullptr;
  jmethodID add = nullptr;
  bool stopped = false;         // "add" threw: no further upcalls
  bool inRequest = false;       // its client call runs: lines arrive from it
  EqHeldLines* held = nullptr;    // the held lines of its local table
  Listing* outer = nullptr;     // the listing whose line started this one
};
// The innermost running listing; EnqLineToJava and the line sink of a local
// table serve it.
Listing* running = nullptr;

bool mayCallAdd(const Listing& l) { return l.env != nullptr && l.obj != nullptr && l.add != nullptr && !l.stopped; }

// Turns the line into ten Java strings and calls "add" with them; the strings
// are released after the call. The caller accounts the upcall time. False
// when a string could not be made or "add" threw: no further upcalls.
bool sendLine(Listing& l, const EqLineView& v) {
  JNIEnv* env = l.env;
  const ORV_UTF16 bt[1] = {v.backupType};
  jstring s[EqLineFields + 1] = {};
  bool made = true;
  for (int i = 0; i < EqLineFields && made; ++i) made = (s[i] = EqNewJString(env, v.text[i], v.len[i])) != nullptr;
  if (made) made = (s[EqLineFields] = EqNewJString(env, bt, v.backupType != 0 ? 1 : 0)) != nullptr;
  if (made)
    env->CallVoidMethod(l.obj, l.add, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], jint(v.use),
                        jint(v.useVB), s[9]);
  for (jstring x : s)
    if (x != nullptr) env->DeleteLocalRef(x);
  if (!made || env->ExceptionCheck()) {
    l.stopped = true;
    return false;
  }
  return true;
}

// Traces the line, turns it into ten Java strings and calls "add" with them
// (upcall time accounted); the strings are released after the call. An
// argument with marked units goes as a copy with at signs.
int lineToJava(Listing& l, const EqLineView& v) {
  DPTRC(TrcFileEnq, 2, u"%s: entered\n", kLine);
  if (!mayCallAdd(l)) return ENQ_ERROR;
  traceFields(v);
  EqLineView w = v;
  ORV_UTF16 argCopy[ENQ_ARG_LN];
  if (int first = EqFirstMarked(v.text[EqLineArg], v.argMarked); first < v.argMarked) {
    std::memcpy(argCopy, v.text[EqLineArg], size_t(v.len[EqLineArg]) * sizeof(ORV_UTF16));
    for (int i = first; i < v.argMarked; ++i)
      if (EqIsMarked(argCopy[i])) argCopy[i] = u'@';
    w.text[EqLineArg] = argCopy;
  }
  DPTRC(TrcFileEnq, 2, u"%s:  java upcall\n", kLine);
  EqUpcallBegin();
  const bool sent = sendLine(l, w);
  EqUpcallEnd();
  DPTRC(TrcFileEnq, 2, u"%s:  java upcall done\n", kLine);
  return sent ? 0 : ENQ_ERROR;
}

}  // namespace

bool EqListingRequestRuns(const char16_t* native) {
  for (const Listing* l = running; l != nullptr; l = l->outer)
    if (l->inRequest) {
      DPTRC_ERR(TrcFileEnq, u"%s: called from the line sink of a listing whose request runs, refused", native);
      return true;
    }
  return false;
}

int EnqLineToJava(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                  const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                  const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  EqLineView v{{name, mode, arg, user, usvb, obj, client, uname, tcode}, {}, 0, use, useVB, backupType};
  for (int i = 0; i < EqLineFields; ++i) v.len[i] = unitsUpTo(v.text[i], EqLineWidth[i]);
  v.argMarked = v.len[EqLineArg];
  if (running == nullptr) return ENQ_ERROR;  // no listing runs: no object to take the line
  return lineToJava(*running, v);
}

namespace {

// The line sink of a local listing: holds the line in the running listing's
// store (under the table's semaphore). The table hands every field at its
// full width. Nothing may be thrown through the table's frame: without
// memory for the line it answers 8, which ends the selection.
int holdLine(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
             const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
             const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  if (running == nullptr || running->held == nullptr) return ENQ_ERROR;
  const ORV_UTF16* const text[EqLineFields] = {name, mode, arg, user, usvb, obj, client, uname, tcode};
  return running->held->hold(text, use, useVB, backupType);
}

// Hands the listing's held lines to Java, one at a time in their order,
// until "add" fails. A line sink may start a listing of its own meanwhile:
// that one holds its lines elsewhere, so the lines here stay as they are.
void deliverHeldLines(Listing& l) {
  EqHeldLines& held = *l.held;
  EqLineBuffers one;
  one.clear();
  EqLineView v;  // written whole by each rebuild
  bool stop = false;
  for (size_t b = 0; b < held.blocks() && !stop; ++b) {
    const unsigned char* p = held.begin(b);
    const unsigned char* end = held.end(b);
    while (p < end && !stop) {
      p += held.rebuild(p, &one, &v);
      stop = lineToJava(l, v) != 0;
    }
  }
  held.drop();
}

// A record's text fields as blanks with their NULs. Only the first granule
// is zeroed: the request names no other (the record is static and the rest
// is never written).
void initQueryRecord(EnqGlobalRequest* r) {
  std::memset(r, 0, offsetof(EnqGlobalRequest, Granule) + sizeof r->Granule[0]);
  EnqBlankField(r->User, ENQ_KEY_LN);
  EnqBlankField(r->UsVB, ENQ_KEY_LN);
  EnqBlankField(r->UsTp, 1);
  EnqBlankField(r->Client, ENQ_CLIENT_LN);
  EnqBlankField(r->Uname, ENQ_UNAME_LN);
  EnqBlankField(r->Tcode, ENQ_TCODE_LN);
  EnqBlankField(r->Obj, ENQ_OBJ_LN);
  EnqBlankField(r->Granule[0].Mode, 1);
  EnqBlankField(r->Granule[0].Name, ENQ_NAME_LN);
  EnqBlankField(r->Granule[0].Arg, ENQ_ARG_LN);
}

}  // namespace

// Sends the listing request; the lines arrive through the callback while the
// client call runs (a local table's lines once it returned). Its result is
// not passed on. Runs for the running listing (EnqLineToJava's).
void ReadEnqTable(const ORV_UTF16* client, const ORV_UTF16* uname, const ORV_UTF16* name, const ORV_UTF16* arg) {
  static EnqGlobalRequest q;
  initQueryRecord(&q);
  EqMakeOwnerKey(q.User, q.UsVB);
  std::memcpy(q.Client, client, ENQ_CLIENT_LN * sizeof(ORV_UTF16));
  std::memcpy(q.Uname, uname, ENQ_UNAME_LN * sizeof(ORV_UTF16));
  std::memcpy(q.Granule[0].Name, name, ENQ_NAME_LN * sizeof(ORV_UTF16));
  std::memcpy(q.Granule[0].Arg, arg, ENQ_ARG_LN * sizeof(ORV_UTF16));
  EnqOwnerBlock owner{};
  owner.User = q.User;
  owner.UsVB = q.UsVB;
  owner.UsTp = u' ';
  owner.Client = q.Client;
  owner.Uname = q.Uname;
  owner.Tcode = q.Tcode;
  owner.Obj = q.Obj;
  owner.Mode = u' ';
  owner.Name = q.Granule[0].Name;
  owner.Arg = q.Granule[0].Arg;
  DPTRC(TrcFileEnq, 3, u"%s: select %s,%s,%s,%s\n", u"ReadEnqTable", q.Client, q.Uname, q.Granule[0].Name,
        q.Granule[0].Arg);
  // The local selection holds the table semaphore: its lines wait until it is released.
  Listing* l = running;
  const bool local = ProcessLocation == ENQ_COM_LOCAL && l != nullptr;
  std::unique_ptr<EqHeldLines> own;
  if (local) {
    if (l->outer == nullptr) {
      l->held = &EqKeptLines();
    } else {
      try {
        own = std::make_unique<EqHeldLines>();
      } catch (...) {
        DPTRC_ERR(TrcFileEnq, u"%s: no memory for the lines of a listing", u"ReadEnqTable");
        return;
      }
      l->held = own.get();
    }
    l->held->drop();
  }
  EnqSetFpToStoreInfo(local ? holdLine : EnqLineToJava);
  if (l != nullptr) l->inRequest = true;
  EqBridge.enqStart = PfClock();
  int rc = EnCcEnque(OPCODE_QUERY, &owner);
  EqBridge.lastEnqTime = static_cast<int32_t>(EqElapsed(EqBridge.enqStart));
  if (l != nullptr) l->inRequest = false;
  DPTRC(TrcFileEnq, 2, u"%s: EnCcEnque(Q) = %d\n", u"ReadEnqTable", rc);
  if (local) {
    EnqSetFpToStoreInfo(EnqLineToJava);
    deliverHeldLines(*l);
    l->held = nullptr;
  }
}

namespace {

// Makes the listing the running one for its lifetime; the one it was started
// from runs again after it.
class RunningListing {
 public:
  RunningListing() {
    l_.outer = running;
    running = &l_;
  }
  ~RunningListing() { running = l_.outer; }
  RunningListing(const RunningListing&) = delete;
  RunningListing& operator=(const RunningListing&) = delete;
  Listing& listing() { return l_; }

 private:
  Listing l_;
};

// Whether a listing of another thread runs: one whose line sink waits (on
// the class's lock, which it may release) while this thread got in. Its
// state, its held lines and the line sink are the process's one set, and the
// listings end in the order they started only on one thread: a second
// thread's listing would leave the first one's state behind it (traced).
bool listingOfAnotherThread(JNIEnv* env) {
  if (running == nullptr || running->env == env) return false;
  DPTRC_ERR(TrcFileEnq, u"%s: called while a listing of another thread runs, refused", kIList);
  return true;
}

// A listing started while another one's client call runs (from the line sink
// of a remote listing) would run a second request through the client, whose
// request record and buffers the first one still reads: refused with 4, and
// so is one of another thread while a listing runs (a listing otherwise
// answers 0, also when its request failed).
int listing(JNIEnv* env, jobject self, jstring jclient, jstring juname, jstring jname, jstring jarg) {
  const char* trace = std::getenv("TRACE");
  DPTRC(TrcFileEnq, 2, u"%s: entering\n", kIList);
  DPTRC(TrcFileEnq, 2, u"%s: p1, env=%p, client = %p \n", kIList, static_cast<void*>(env),
        static_cast<void*>(jclient));
  if (listingOfAnotherThread(env) || EqListingRequestRuns(kIList)) return ENQ_INVALID_REQUEST;
  if (trace != nullptr) TrcLevel = static_cast<int32_t>(std::strtol(trace, nullptr, 10));
  RunningListing r;
  Listing& l = r.listing();
  l.env = env;
  l.obj = self;
  l.add = addMethod(env, self);

  // A missing selection string selects like an empty one: a field of blanks.
  ORV_UTF16 client[ENQ_CLIENT_LN + 2], uname[ENQ_UNAME_LN + 2], name[ENQ_NAME_LN + 2], arg[ENQ_ARG_LN + 2];
  struct {
    const char16_t* label;
    jstring s;
    ORV_UTF16* field;
    int width;
  } const sel[4] = {{u"client", jclient, client, ENQ_CLIENT_LN},
                    {u"uname", juname, uname, ENQ_UNAME_LN},
                    {u"name", jname, name, ENQ_NAME_LN},
                    {u"arg", jarg, arg, ENQ_ARG_LN}};
  for (const auto& x : sel) {
    if (EqJStringToField(env, x.s, x.field, x.width) < 0) EnqBlankField(x.field, size_t(x.width));
    x.field[x.width] = 0;
    DPTRC(TrcFileEnq, 3, u"%s: %s[%d] = %s\n", kIList, x.label, x.width, x.field);
  }

  DPTRC(TrcFileEnq, 3, u"%s: call EnqSetFpToStoreInfo(&EnqLineToJava)\n", kIList);
  EnqSetFpToStoreInfo(EnqLineToJava);
  DPTRC(TrcFileEnq, 3, u"%s: call EnqSetFpToStoreInfo done\n", kIList);
  if (EqBridge.diagLevel < 1) {
    DPTRC(TrcFileEnq, 2, u"%s: call ReadEnqTable(... )\n", kIList);
    ReadEnqTable(client, uname, name, arg);
  } else if (l.add != nullptr) {
    DPTRC(TrcFileEnq, 2, u"%s: call EnqLineToJava with test data\n", kIList);
    const ORV_UTF16 e[1] = {0};
    for (int i = 0; i < 4; ++i)
      if (EnqLineToJava(e, e, e, e, e, e, e, e, e, 1, 0, u'B') != 0) break;
  }
  DPTRC(TrcFileEnq, 3, u"%s: call EnqSetFpToStoreInfo(0)\n", kIList);
  EnqSetFpToStoreInfo(nullptr);
  DPTRC(TrcFileEnq, 3, u"%s: call EnqSetFpToStoreInfo done\n", kIList);
  return 0;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(
    JNIEnv* env, jobject self, jstring client, jstring uname, jstring name, jstring arg) {
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  EqFrameEnter();
  DPTRC(TrcFileEnq, 2, u"%s: call jEnquILocktableList(%p, %p %p %p %p %p)\n", kList, static_cast<void*>(env),
        static_cast<void*>(self), static_cast<void*>(client), static_cast<void*>(uname), static_cast<void*>(name),
        static_cast<void*>(arg));
  int rc = 0;
  try {
    rc = listing(env, self, client, uname, name, arg);
  } catch (...) {
    EnqSetFpToStoreInfo(nullptr);  // never let a failure cross into the JVM
  }
  DPTRC(TrcFileEnq, 2, u"%s: return\n", kList);
  EqFrameExit();
  return rc;
}
