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
#include <emmintrin.h>
#include <jni.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diag/trace.h"
#include "enq/client.h"
#include "enq/ownerkey.h"
#include "enq/query.h"
#include "enq/opcodes.h"
#include "text/nlsui.h"
#include "jni/bridge.h"
#include "jni/listing.h"
#include "os/clock.h"
#include "os/ntport.h"
#include "text/text.h"
#include "text/u16.h"

namespace {

const char16_t kList[] = u"jEnquLocktableList";
const char16_t kIList[] = u"jEnquILocktableList";
const char16_t kLine[] = u"EnqLineToJava";
const char kAddSig[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;IILjava/lang/String;)V";

// The method cache of the listings: env, class (a global reference) and
// method id of "add", looked up again when the env or the object's class
// changed. A running listing keeps its own env, object and id.
struct MethodCache {
  JNIEnv* env = nullptr;
  jclass cls = nullptr;  // global reference
  jmethodID add = nullptr;
};
MethodCache methods;

// The method id of "add" for the object's class, or null (traced).
jmethodID addMethod(JNIEnv* env, jobject self) {
  jclass cls = env->GetObjectClass(self);
  if (methods.env == env && methods.cls != nullptr && methods.add != nullptr && env->IsSameObject(methods.cls, cls)) {
    env->DeleteLocalRef(cls);
    return methods.add;
  }
  EqUpcallBegin();
  jmethodID mid = env->GetMethodID(cls, "add", kAddSig);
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
  std::memcpy(out, buf, 20 * sizeof(ORV_UTF16));
}

// The process id, read once per process (a system call each time otherwise;
// a child after fork reads its own).
long processId() {
  static long pid = -1;
  if (__builtin_expect(pid < 0, 0)) {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { pid = -1; });
    (void)registered;
    pid = static_cast<long>(getpid());
  }
  return pid;
}

}  // namespace

// A fresh listing owner key: time stamp, sequence within it, work-process
// number, system and host, then the process id as exactly six digits at units
// 50-55 (the id modulo 1000000). No terminator lies inside the 58 units. With
// `next`, a second key from the same clock and process-id read: the first
// with the sequence counted on by one.
void EqMakeOwnerKey(ORV_UTF16* key, ORV_UTF16* next) {
  static ORV_UTF16 lastTime[20];
  static int seq = 0;
  ORV_UTF16 k[ENQ_KEY_LN];
  makeTimeStamp(k);
  if (std::memcmp(k, lastTime, sizeof lastTime) != 0) {
    std::memcpy(lastTime, k, sizeof lastTime);
    seq = 0;
  } else {
    ++seq;
  }
  k[20] = k[21] = u'0';  // the sequence, set per key below
  k[22] = ORV_UTF16(u'0' + ENQ_WP_NUMBER % 100 / 10);
  k[23] = ORV_UTF16(u'0' + ENQ_WP_NUMBER % 10);
  k[24] = k[25] = u'0';
  const ORV_UTF16* sys = EnqGetSystemNumber();
  for (int i = 0; i < 2 && sys[i] != 0; ++i) k[24 + i] = sys[i];
  for (int i = 26; i < ENQ_KEY_LN; ++i) k[i] = u'.';
  const ORV_UTF16* host = EnqGetLocalHost();
  for (int i = 0; i < 32 && host[i] != 0; ++i) k[26 + i] = host[i];
  long pid = processId() % 1000000;
  for (int i = 55; i >= 50; --i, pid /= 10) k[i] = ORV_UTF16(u'0' + pid % 10);
  for (ORV_UTF16& c : k)
    if ((c < 0x20 || c > 0x7E) && !isprintU16(c)) c = u'.';  // ASCII from blank to tilde is printable
  auto withSeq = [&k](ORV_UTF16* out, int n) {
    k[20] = ORV_UTF16(u'0' + n % 100 / 10);
    k[21] = ORV_UTF16(u'0' + n % 10);
    std::memcpy(out, k, sizeof k);
  };
  withSeq(key, seq);
  if (next != nullptr) withSeq(next, ++seq);
}

namespace {

// The nine text fields of a line in the order of "add", with their widths.
constexpr int kFields = 9;
constexpr const int32_t* kWidth = EnqQryFieldWidth + QR_T_NAME;
static_assert(QR_T_TCODE - QR_T_NAME + 1 == kFields);
const char16_t* const kLabel[kFields] = {u"Name", u"Mode",   u"Arg",   u"User", u"UsVB",
                                          u"Obj",  u"Client", u"Uname", u"Tcode"};
constexpr int kArg = 2;

// One line as Java receives it: each text with its length (cut at its width
// or its first NUL), the two use counts and the backup type.
struct LineView {
  const ORV_UTF16* text[kFields];
  int len[kFields];
  int argMarked;  // units of the argument that may hold stored wildcards (the rest are blanks)
  int32_t use, useVB;
  ORV_UTF16 backupType;
};

// Units of a text before its NUL, at most max; no unit after the NUL is read.
int unitsUpTo(const ORV_UTF16* s, int max) {
  int n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// Eight units at a time, each test one vector compare (SSE2, which every
// x86-64 processor has): a mask of two bits per unit that passed.
__m128i eightUnits(const ORV_UTF16* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
unsigned nonBlanksOfEight(const ORV_UTF16* s) {
  return ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(eightUnits(s), _mm_set1_epi16(u' ')))) & 0xFFFFu;
}
// Units at 0x7F7F or above: their unsigned difference to 0x7F7E is not 0.
unsigned atLeast7F7FOfEight(const ORV_UTF16* s) {
  const __m128i below = _mm_cmpeq_epi16(_mm_subs_epu16(eightUnits(s), _mm_set1_epi16(0x7F7E)), _mm_setzero_si128());
  return ~unsigned(_mm_movemask_epi8(below)) & 0xFFFFu;
}
int lastOfMask(unsigned m) { return (31 - __builtin_clz(m)) / 2; }

// Units the table keeps for "any unit" in an argument show as at signs.
bool isMarked(ORV_UTF16 c) { return c == 0xFFFF || c == 0x7F7F || c == 0x7FFF; }

// The first unit of an argument's `marked` units that shows as an at sign,
// or `marked` when none does. All three lie at 0x7F7F or above: eight units
// at a time are passed over when none of them does.
int firstMarked(const ORV_UTF16* arg, int marked) {
  int first = 0;
  while (first + 8 <= marked && atLeast7F7FOfEight(arg + first) == 0) first += 8;
  while (first < marked && !isMarked(arg[first])) ++first;
  return first;
}

// Traces the line's fields (level 2).
void traceFields(const LineView& v) {
  if (TrcLevel >= 2) {
    for (int i = 0; i < kFields; ++i)
      DPTRC(TrcFileEnq, 2, u"%s: %s[%d] = %.*s\n", kLine, kLabel[i], kWidth[i], kWidth[i], v.text[i]);
    DPTRC(TrcFileEnq, 2, u"%s: %10s = %c\n", kLine, u"BackupType", v.backupType);
  }
}

class HeldLines;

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
  HeldLines* held = nullptr;    // the held lines of its local table
  Listing* outer = nullptr;     // the listing whose line started this one
};
// The innermost running listing; EnqLineToJava and the line sink of a local
// table serve it.
Listing* running = nullptr;

bool mayCallAdd(const Listing& l) { return l.env != nullptr && l.obj != nullptr && l.add != nullptr && !l.stopped; }

// Turns the line into ten Java strings and calls "add" with them; the strings
// are released after the call. The caller accounts the upcall time. False
// when a string could not be made or "add" threw: no further upcalls.
bool sendLine(Listing& l, const LineView& v) {
  JNIEnv* env = l.env;
  const ORV_UTF16 bt[1] = {v.backupType};
  jstring s[kFields + 1] = {};
  bool made = true;
  for (int i = 0; i < kFields && made; ++i) made = (s[i] = EqNewJString(env, v.text[i], v.len[i])) != nullptr;
  if (made) made = (s[kFields] = EqNewJString(env, bt, v.backupType != 0 ? 1 : 0)) != nullptr;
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
int lineToJava(Listing& l, const LineView& v) {
  DPTRC(TrcFileEnq, 2, u"%s: entered\n", kLine);
  if (!mayCallAdd(l)) return ENQ_ERROR;
  traceFields(v);
  LineView w = v;
  ORV_UTF16 argCopy[ENQ_ARG_LN];
  if (int first = firstMarked(v.text[kArg], v.argMarked); first < v.argMarked) {
    std::memcpy(argCopy, v.text[kArg], size_t(v.len[kArg]) * sizeof(ORV_UTF16));
    for (int i = first; i < v.argMarked; ++i)
      if (isMarked(argCopy[i])) argCopy[i] = u'@';
    w.text[kArg] = argCopy;
  }
  DPTRC(TrcFileEnq, 2, u"%s:  java upcall\n", kLine);
  EqUpcallBegin();
  const bool sent = sendLine(l, w);
  EqUpcallEnd();
  DPTRC(TrcFileEnq, 2, u"%s:  java upcall done\n", kLine);
  return sent ? 0 : ENQ_ERROR;
}

}  // namespace

int EnqLineToJava(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                  const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                  const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  LineView v{{name, mode, arg, user, usvb, obj, client, uname, tcode}, {}, 0, use, useVB, backupType};
  for (int i = 0; i < kFields; ++i) v.len[i] = unitsUpTo(v.text[i], kWidth[i]);
  v.argMarked = v.len[kArg];
  if (running == nullptr) return ENQ_ERROR;  // no listing runs: no object to take the line
  return lineToJava(*running, v);
}

namespace {

// ---- the held lines of a local listing ---------------------------------------------
// A line is held as a head and, one field after the other, the units of its
// own fields (name, mode, argument, object) up to their trailing blanks; the
// blanks are put back when the line goes to Java. Lines lie one after the
// other in blocks (never moved once written; a block is small enough to come
// from the heap rather than a fresh mapping). The blocks stay for the next
// listing (keptLines).
//
// The owner's fields (owner key, client, user name, transaction code) and the
// update owner's key are held once per pair of owners, at their full width,
// and a line names that copy: a table has far fewer owners than locks, and all
// lines of a pair share one copy instead of each writing its own; a later
// listing of the pair takes the copy again while their fields are unchanged.

constexpr int kOwn = 4;
constexpr int kOwnField[kOwn] = {0, 1, 2, 5};  // name, mode, arg, obj: the line's own fields
constexpr int kOwnArg = 2;                     // the argument among them
static_assert(kOwnField[kOwnArg] == kArg);

// Units of a text of `width` readable units before its first NUL (the width
// when it has none).
int unitsBeforeNul(const ORV_UTF16* s, int width) { return int(strnlenU16(s, size_t(width))); }

// Of the first n units of a text, those before its trailing blanks.
int unitsBeforeBlanks(const ORV_UTF16* s, int n) {
  for (; n >= 8; n -= 8)
    if (unsigned m = nonBlanksOfEight(s + n - 8); m != 0) return n - 8 + lastOfMask(m) + 1;
  while (n > 0 && s[n - 1] == u' ') --n;
  return n;
}

// Copies of a group of fields at their full width. A copy is the fields'
// lengths (units before a NUL, 0 for a missing field), then the fields one
// after the other (a missing one as a NUL and blanks). A copy is found again
// through a hint under the addresses of its fields, and taken only while
// its units equal what the addresses hold now: a sink caller that reuses its
// buffers for other texts, or a record changed since an earlier listing, gets
// a copy of its own. The copies outlive their listing, so a listing of the
// same owners again finds them made; they are dropped before a listing once
// they pass a megabyte.
constexpr uint32_t kNoCopy = UINT32_MAX;
class HeldCopies {
 public:
  static constexpr int kMax = 5;
  HeldCopies(std::initializer_list<int> fields) {
    for (int f : fields) field_[n_++] = f;
    units_ = size_t(n_);
    for (int k = 0; k < n_; ++k) {
      offset_[k] = units_;
      units_ += size_t(kWidth[field_[k]]);
    }
  }
  // The copy of the group's fields among the nine texts of a line, or
  // kNoCopy without memory.
  uint32_t hold(const ORV_UTF16* const* text) {
    const ORV_UTF16* at[kMax] = {};
    uint64_t where = 0;  // the fields' addresses in one word
    for (int k = 0; k < n_; ++k) {
      at[k] = text[field_[k]];
      where = where * 0x9E3779B97F4A7C15ull + reinterpret_cast<uintptr_t>(at[k]);
    }
    // The lines of an owner often follow one another (the granules of one
    // request): the copy of the line before is tried before the hints.
    if (where == lastWhere_ && sameUnits(lastRef_, at)) return lastRef_;
    if (hints_ == nullptr && !makeHints()) return kNoCopy;
    Hint* h = &hints_[kWays * (mixed(where) >> (64 - kHintBits))];
    int way = kWays - 1;  // the hint to replace: one under the same addresses, else the oldest
    for (int w = 0; w < kWays; ++w) {
      if (h[w].where != where) continue;
      if (sameUnits(h[w].ref, at)) return last(where, h[w].ref);
      way = w;
    }
    const size_t ref = size_;
    if (ref + units_ >= kNoCopy || (ref + units_ > room_ && !grow(ref + units_))) return kNoCopy;
    size_ = ref + units_;
    ORV_UTF16* c = texts_.get() + ref;
    ORV_UTF16* u = c + n_;
    for (int k = 0; k < n_; ++k) {
      const int w = kWidth[field_[k]];
      if (at[k] != nullptr) {
        std::memcpy(u, at[k], size_t(w) * sizeof(ORV_UTF16));
        c[k] = ORV_UTF16(unitsBeforeNul(u, w));
      } else {
        memsetU16(u, u' ', size_t(w));
        u[0] = 0;
        c[k] = 0;
      }
      u += w;
    }
    std::copy_backward(h, h + way, h + way + 1);  // the newest hint first
    h[0] = Hint{where, uint32_t(ref)};
    return last(where, uint32_t(ref));
  }
  // The k-th field of a copy and its length.
  const ORV_UTF16* text(uint32_t ref, int k) const { return texts_.get() + ref + offset_[k]; }
  int length(uint32_t ref, int k) const { return texts_[ref + size_t(k)]; }
  int field(int k) const { return field_[k]; }
  int fields() const { return n_; }
  // Before a listing: forgets the copies once they pass kKeep units (their
  // room stays, as do the hints).
  void trim() {
    if (size_ > kKeep) size_ = 0;
  }

 private:
  // Units of copies kept from one listing to the next: a megabyte, the
  // fields of some 3,000 pairs of owners.
  static constexpr size_t kKeep = size_t(1) << 19;
  // Hints in sets of two under a hash of the fields' addresses.
  static constexpr int kHintBits = 11;
  static constexpr int kWays = 2;
  static constexpr size_t kHints = size_t(kWays) << kHintBits;
  struct Hint {
    uint64_t where;  // the fields' addresses in one word
    uint32_t ref;
  };
  // The bits of an address stirred, so that records at any stride spread
  // over all sets.
  static uint64_t mixed(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ull;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dull;
    return x ^ (x >> 33);
  }
  // Notes the copy taken for a line, for the next line.
  uint32_t last(uint64_t where, uint32_t ref) {
    lastWhere_ = where;
    lastRef_ = ref;
    return ref;
  }
  // Room for at least `units` units, the copies kept.
  bool grow(size_t units) {
    size_t room = room_ != 0 ? room_ : 64 * units_;
    while (room < units) room *= 2;
    std::unique_ptr<ORV_UTF16[]> t;
    try {
      t.reset(new ORV_UTF16[room]);
    } catch (...) {
      return false;
    }
    if (size_ != 0) std::memcpy(t.get(), texts_.get(), size_ * sizeof(ORV_UTF16));
    texts_ = std::move(t);
    room_ = room;
    return true;
  }
  bool makeHints() {
    try {
      hints_.reset(new Hint[kHints]);
    } catch (...) {
      return false;
    }
    for (size_t i = 0; i < kHints; ++i) hints_[i] = Hint{0, kNoCopy};
    return true;
  }
  // The copy at ref (of this listing or an earlier one) holds what the
  // addresses hold now; a missing field matches a copy of length 0.
  bool sameUnits(uint32_t ref, const ORV_UTF16* const* at) const {
    if (ref == kNoCopy || size_t(ref) + units_ > size_) return false;
    for (int k = 0; k < n_; ++k) {
      if (at[k] == nullptr) {
        if (length(ref, k) != 0) return false;
      } else if (std::memcmp(text(ref, k), at[k], size_t(kWidth[field_[k]]) * sizeof(ORV_UTF16)) != 0) {
        return false;
      }
    }
    return true;
  }

  int n_ = 0;
  int field_[kMax] = {};
  size_t offset_[kMax] = {};  // of each field in a copy, its lengths included
  size_t units_ = 0;
  std::unique_ptr<ORV_UTF16[]> texts_;  // the copies, one after the other
  size_t size_ = 0;                     // units in use
  size_t room_ = 0;                     // units of texts_
  std::unique_ptr<Hint[]> hints_;
  uint64_t lastWhere_ = 0;             // the fields' addresses of the copy taken last
  uint32_t lastRef_ = kNoCopy;         // and that copy
};
struct HeldHead {
  int32_t use, useVB;
  uint32_t owners;      // the copy of the owner's and the update owner's fields
  ORV_UTF16 backupType;
  uint8_t len[kOwn];    // units of the own field before its NUL (at most its width)
  uint8_t kept[kOwn];   // of those, the units before the trailing blanks: held after the head
};
static_assert(ENQ_ARG_LN <= 255, "a field's length fits into its byte");

// Bytes of a held line whose fields keep `units` units.
constexpr size_t heldSize(size_t units) {
  return (sizeof(HeldHead) + units * sizeof(ORV_UTF16) + alignof(HeldHead) - 1) & ~(alignof(HeldHead) - 1);
}
constexpr size_t kHeldBlock = 64 * 1024;
static_assert(heldSize(ENQ_NAME_LN + 1 + ENQ_ARG_LN + ENQ_OBJ_LN) <= kHeldBlock);

// The own fields of held lines rebuilt at their full width, in buffers that
// stay blank beyond what the lines wrote: a line copies its kept units and
// blanks only what the line before it in the same buffers kept beyond them.
struct LineBuffers {
  ORV_UTF16 field[kOwn][ENQ_ARG_LN];
  int written[kOwn];  // units of the buffer that are not blanks
  void clear() {
    for (int k = 0; k < kOwn; ++k) {
      memsetU16(field[k], u' ', size_t(kWidth[kOwnField[k]]));
      written[k] = 0;
    }
  }
};

// The held lines of one listing with their owner copies.
class HeldLines {
 public:
  // Holds a line of the table's nine texts: 0, or 8 without memory.
  int hold(const ORV_UTF16* const* text, int32_t use, int32_t useVB, ORV_UTF16 backupType);
  // Forgets the held lines; their blocks stay for the next listing, and so
  // do the owner copies up to a megabyte.
  void drop() {
    if (!blocks_.empty()) blocks_[0].used = 0;
    last_ = 0;
    copies_.trim();
  }
  // The held lines lie from begin(b) to end(b) of each block b below blocks().
  size_t blocks() const { return blocks_.empty() ? 0 : last_ + 1; }
  const unsigned char* begin(size_t b) const { return blocks_[b].bytes.get(); }
  const unsigned char* end(size_t b) const { return blocks_[b].bytes.get() + blocks_[b].used; }
  // The held line at p into the buffers and the line as Java receives it
  // (the owners' fields from their copy); the line's size answered.
  size_t rebuild(const unsigned char* p, LineBuffers* b, LineView* v) const;

 private:
  struct HeldBlock {
    std::unique_ptr<unsigned char[]> bytes;
    size_t used = 0;
  };
  unsigned char* room(size_t size);

  std::vector<HeldBlock> blocks_;
  size_t last_ = 0;  // the block being filled
  // Owner key, update owner's key, client, user name, transaction code.
  HeldCopies copies_{3, 4, 6, 7, 8};
};

// Room for a line of `size` bytes at the end of the held lines, or null
// without memory.
unsigned char* HeldLines::room(size_t size) {
  if (blocks_.empty() || blocks_[last_].used + size > kHeldBlock) {
    size_t next = blocks_.empty() ? 0 : last_ + 1;
    if (next == blocks_.size()) {
      try {
        blocks_.push_back(HeldBlock{std::unique_ptr<unsigned char[]>(new unsigned char[kHeldBlock]), 0});
      } catch (...) {
        return nullptr;
      }
    }
    last_ = next;
    blocks_[last_].used = 0;
  }
  HeldBlock& b = blocks_[last_];
  unsigned char* p = b.bytes.get() + b.used;
  b.used += size;
  return p;
}

int HeldLines::hold(const ORV_UTF16* const* text, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  HeldHead h;
  h.use = use;
  h.useVB = useVB;
  h.backupType = backupType;
  h.owners = copies_.hold(text);
  if (h.owners == kNoCopy) return ENQ_ERROR;
  size_t units = 0;
  for (int k = 0; k < kOwn; ++k) {
    const ORV_UTF16* s = text[kOwnField[k]];
    int len = 0, kept = 0;
    if (s != nullptr) {
      // No NUL among the trailing blanks: only the units before them are
      // looked at for one, which then cuts the field.
      len = kWidth[kOwnField[k]];
      kept = unitsBeforeBlanks(s, len);
      if (int nul = unitsBeforeNul(s, kept); nul < kept) {
        len = nul;
        kept = unitsBeforeBlanks(s, nul);
      }
    }
    h.len[k] = uint8_t(len);
    h.kept[k] = uint8_t(kept);
    units += h.kept[k];
  }
  unsigned char* p = room(heldSize(units));
  if (p == nullptr) return ENQ_ERROR;
  std::memcpy(p, &h, sizeof h);
  unsigned char* u = p + sizeof h;
  for (int k = 0; k < kOwn; ++k) {
    if (h.kept[k] == 0) continue;
    std::memcpy(u, text[kOwnField[k]], h.kept[k] * sizeof(ORV_UTF16));
    u += h.kept[k] * sizeof(ORV_UTF16);
  }
  return 0;
}

// The fields of a group's copy into the line as Java receives it.
void copiesIntoLine(const HeldCopies& c, uint32_t ref, LineView* v) {
  for (int k = 0; k < c.fields(); ++k) {
    v->text[c.field(k)] = c.text(ref, k);
    v->len[c.field(k)] = c.length(ref, k);
  }
}

size_t HeldLines::rebuild(const unsigned char* p, LineBuffers* b, LineView* v) const {
  HeldHead h;
  std::memcpy(&h, p, sizeof h);
  const unsigned char* u = p + sizeof h;
  size_t units = 0;
  for (int k = 0; k < kOwn; ++k) {
    const int kept = h.kept[k], width = kWidth[kOwnField[k]];
    ORV_UTF16* f = b->field[k];
    std::memcpy(f, u, size_t(kept) * sizeof(ORV_UTF16));
    if (b->written[k] > kept) memsetU16(f + kept, u' ', size_t(b->written[k] - kept));
    b->written[k] = kept;
    v->text[kOwnField[k]] = f;
    v->len[kOwnField[k]] = h.len[k];  // the units Java receives: the kept ones and blanks up to the length
    if (h.len[k] < width) {  // cut at a NUL, which the trace of the line shows too
      f[h.len[k]] = 0;
      b->written[k] = h.len[k] + 1;
    }
    u += size_t(kept) * sizeof(ORV_UTF16);
    units += size_t(kept);
  }
  copiesIntoLine(copies_, h.owners, v);
  v->argMarked = h.kept[kOwnArg];
  v->use = h.use;
  v->useVB = h.useVB;
  v->backupType = h.backupType;
  return heldSize(units);
}

// The held lines of the outermost listing: their blocks and owner copies
// stay for the next listing, as many as the longest listing of the process
// needed (given back after each listing, the C library returns them to the
// kernel, and the next long listing faults every page in again). A listing
// started from a line sink holds its lines in a store of its own.
HeldLines& keptLines() {
  static HeldLines* kept = new HeldLines;  // never destroyed: a listing may run while the process ends
  return *kept;
}

// The line sink of a local listing: holds the line in the running listing's
// store (under the table's semaphore). The table hands every field at its
// full width. Nothing may be thrown through the table's frame: without
// memory for the line it answers 8, which ends the selection.
int holdLine(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
             const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
             const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  if (running == nullptr || running->held == nullptr) return ENQ_ERROR;
  const ORV_UTF16* const text[kFields] = {name, mode, arg, user, usvb, obj, client, uname, tcode};
  return running->held->hold(text, use, useVB, backupType);
}

// Hands the listing's held lines to Java, one at a time in their order,
// until "add" fails. A line sink may start a listing of its own meanwhile:
// that one holds its lines elsewhere, so the lines here stay as they are.
void deliverHeldLines(Listing& l) {
  HeldLines& held = *l.held;
  LineBuffers one;
  one.clear();
  LineView v;  // written whole by each rebuild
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
  std::unique_ptr<HeldLines> own;
  if (local) {
    if (l->outer == nullptr) {
      l->held = &keptLines();
    } else {
      try {
        own = std::make_unique<HeldLines>();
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

// A listing started while another one's client call runs (from the line sink
// of a remote listing) would run a second request through the client, whose
// request record and buffers the first one still reads: refused with 4.
int listing(JNIEnv* env, jobject self, jstring jclient, jstring juname, jstring jname, jstring jarg) {
  const char* trace = std::getenv("TRACE");
  DPTRC(TrcFileEnq, 2, u"%s: entering\n", kIList);
  DPTRC(TrcFileEnq, 2, u"%s: p1, env=%p, client = %p \n", kIList, static_cast<void*>(env),
        static_cast<void*>(jclient));
  if (running != nullptr && running->inRequest) {
    DPTRC_ERR(TrcFileEnq, u"%s: a listing from the line sink of a listing whose request runs, refused", kIList);
    return ENQ_INVALID_REQUEST;
  }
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
