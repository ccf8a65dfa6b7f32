// What the lock table hands out besides its lock entries: the special
// information of listing requests (the hit lists, their overflow history, the
// history's reset), and the routines of the terminal displays and dumps: the
// screen clearing, the entry line formatter, the performance rings with their
// moving sums, the fill table, the calibrated bar and the lock-time share.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "locktab/scanstr.h"
#include "admin/statistics.h"
#include "diag/trace.h"
#include "enqdef/enqdef.h"
#include "enqdef/query.h"
#include "locktab/locktab.h"
#include "text/strblank.h"
#include "text/u16.h"

// Seconds between two samples of the performance display. The ring sizes, the window lengths and
// every per-minute rate read it. Where it is 0 or less, the rings take 900 slots and the rates
// divide by 1.
int32_t EnqPerfInterval = 0;

namespace {

// ---- special information ------------------------------------------------------------

bool fieldIs(const ORV_UTF16* field, int len, const char* code) {
  // Only the first seven units are compared, the length of each code such as "#01_001". Whatever
  // follows them in the field is not looked at, and a field shorter than seven units compares only
  // its own length.
  int n = len < 7 ? len : 7;
  for (int i = 0; i < n; i++)
    if (field[i] != ORV_UTF16(code[i])) return false;
  return true;
}

// A request is special only when all four of its fields carry the same code.
bool allAre(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client, const ORV_UTF16* uname,
            const char* code) {
  return fieldIs(client, ENQ_CLIENT_LN, code) && fieldIs(uname, ENQ_UNAME_LN, code) &&
         fieldIs(name, ENQ_NAME_LN, code) && fieldIs(arg, ENQ_ARG_LN, code);
}

// A listing row field: the text cut or blank-padded; zero units become blanks.
template <int N>
struct Field {
  ORV_UTF16 u[N];
  // Every field starts as N blanks with no terminator, so a field a row never sets is sent as
  // blanks.
  Field() { memsetU16(u, u' ', N); }
  void set(const ORV_UTF16* t, int n) {
    // Text ends at its first zero unit or after n units, and the rest is blank-padded. For
    // example, N=3 with "ab" and n=2 gives "ab ".
    for (int i = 0; i < N; i++) u[i] = i < n && t[i] != 0 ? t[i] : u' ';
  }
  void setText(const ORV_UTF16* t) { set(t, int(strlenU16(t))); }
};

struct Row {
  Field<ENQ_NAME_LN> name;
  Field<1> mode;
  Field<ENQ_ARG_LN> arg;
  Field<ENQ_KEY_LN> user, usvb;
  Field<ENQ_OBJ_LN> obj;
  Field<ENQ_CLIENT_LN> client;
  Field<ENQ_UNAME_LN> uname;
  Field<ENQ_TCODE_LN> tcode;
  int32_t use = 0, useVB = 0;

  // Traces the row and hands its fields to EnqHeadSendEntry. That call's return code is the row's:
  // a nonzero one is what Readout takes as overflow.
  int send(const ORV_UTF16* fn, bool withUsVB) {
    DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), fn);
    if (TrcLevel >= 3) {
      const struct {
        const ORV_UTF16* label;
        const ORV_UTF16* text;
        int n;
      } lines[] = {{cU("Name "), name.u, ENQ_NAME_LN}, {cU("Mode "), mode.u, 1},
                   {cU("Arg  "), arg.u, ENQ_ARG_LN},   {cU("User "), user.u, ENQ_KEY_LN},
                   {cU("UsVB "), usvb.u, ENQ_KEY_LN},  {cU("Obj  "), obj.u, ENQ_OBJ_LN},
                   {cU("Cli  "), client.u, ENQ_CLIENT_LN}, {cU("Uname"), uname.u, ENQ_UNAME_LN},
                   {cU("Tcode"), tcode.u, ENQ_TCODE_LN}};
      // Argument rows pass withUsVB false and leave that field blank, so their UsVB line is not
      // traced.
      for (const auto& l : lines)
        if (withUsVB || l.text != usvb.u) DPTRC(TrcFileEnq, 3, cU("%6.6s = %.*s\n"), l.label, l.n, l.text);
    }
    return EnqHeadSendEntry(name.u, mode.u, arg.u, user.u, usvb.u, obj.u, client.u, uname.u, tcode.u, use, useVB, u' ');
  }
};

// The rows of one readout: every row with a count, until the sink refuses one.
struct Readout {
  int32_t selected = 0;
  bool overflow = false;

  // Once any send fails, overflow stays set, and both row walks stop at the next check.
  void offer(int rc) {
    if (rc != 0) overflow = true;
  }
  bool userRow(const EnqTopUserRow* r) {
    // A row with no counts is skipped: it is not counted and does not stop the walk.
    if (r->CntUser == 0 && r->CntUsVB == 0) return true;
    count();
    offer(TopUserSendEntry(r));
    return !overflow;
  }
  bool argRow(const EnqTopArgRow* r) {
    if (r->Cnt == 0) return true;
    count();
    offer(TopArgSendEntry(r));
    return !overflow;
  }
  // Counting comes before sending, so a row the sink refuses is still in `selected` and in the
  // statistics.
  void count() {
    selected++;
    EnqStatCount(&EnqAdmin::CntInfoRec);
    EnqCountRequest();
  }
};

// The table frame of a readout around its rows, the log lines and the fill levels.
int runReadout(const ORV_UTF16* fn, const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client,
               const ORV_UTF16* uname, bool (*rows)(Readout&)) {
  if (EnqMemInitOnce() != 0) return ENQ_ERROR;
  DPTRC(TrcFileEnq, 2, cU("\n*************** %s ***************\n"), fn);
  if (EnqAdm == nullptr) return ENQ_ERROR;
  // Inside a frame that is already held, such as a dump's, no frame of its own is opened or ended.
  EnqFrame frame(!EnqFrameHeld());  // within a running frame (the dump's) none of its own
  if (frame.failed()) return ENQ_ERROR;
  Readout r;
  rows(r);
  // An overflow writes no log lines and still returns 0; ENQ_ERROR comes only if ending the frame
  // fails.
  if (r.overflow) {
    DPTRC(TrcFileEnq, 2, cU("Enqueue Reporting Overflow\n"));
    EnqReportFillLevel(0);
    if (frame.end() != 0) return ENQ_ERROR;
    return 0;
  }
  // The two log lines are written only when the log file is open and logging is on. Rows_Scanned
  // is always 0 here.
  if (EnqLogFileIsOpen() && EnqAdm->Logging != 0) {
    const ORV_UTF16* t = EnqLogTimeStr();
    EnqLogFileWrite(cU("%s %s %c C:%.*s U:%.*s N:%.*s A:%.*s\n"), t, cU("Read  "), ORV_UTF16(OPCODE_QUERY), int(ENQ_CLIENT_LN), client,
                    int(ENQ_UNAME_LN), uname, int(ENQ_NAME_LN), name, int(ENQ_ARG_LN), arg);
    EnqLogFileWrite(cU("%s %s %c Methid: %s Rows_Scanned: %d Rows_Selected: %d\n"), t, cU("Read  "), ORV_UTF16(OPCODE_QUERY), cU("Top"),
                    0, r.selected);
  }
  // The frame is ended before the fill level is reported, and its failure becomes ENQ_ERROR.
  int rc = frame.end() != 0 ? ENQ_ERROR : ORV_O_K;
  EnqReportFillLevel(0);
  return rc;
}

bool topRows(Readout& r) {
  EnqBuildTopUsers();
  // Both list lengths are capped at ENQ_TOPLIST_MAX, whatever the header holds.
  int32_t nu = EnqAdm->MaxTopUsers > uint32_t(ENQ_TOPLIST_MAX) ? ENQ_TOPLIST_MAX : int32_t(EnqAdm->MaxTopUsers);
  int32_t na = EnqAdm->MaxTopArgs > uint32_t(ENQ_TOPLIST_MAX) ? ENQ_TOPLIST_MAX : int32_t(EnqAdm->MaxTopArgs);
  // All user rows go before any argument row, and a refused row ends the whole readout.
  for (int32_t i = 0; i < nu; i++)
    if (!r.userRow(EnqTopUserRowAt(i))) return false;
  for (int32_t i = 0; i < na; i++)
    if (!r.argRow(EnqTopArgRowAt(i))) return false;
  return true;
}

bool histRows(Readout& r) {
  const EnqTopHistArea* h = EnqTopHistOf(EnqAdm);
  // Every history slot is walked in order, its users first and then its arguments.
  for (const EnqTopHistSlot& s : h->Slot) {
    for (const EnqTopUserRow& u : s.User)
      if (!r.userRow(&u)) return false;
    for (const EnqTopArgRow& a : s.Arg)
      if (!r.argRow(&a)) return false;
  }
  return true;
}

}  // namespace

int SpecialInfo(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client, const ORV_UTF16* uname) {
  // Any request that carries none of the three codes in all four fields gets ENQ_ERROR.
  if (allAre(name, arg, client, uname, "#01_001")) return SpecialInfoTop(name, arg, client, uname);
  if (allAre(name, arg, client, uname, "#01_002")) return SpecialInfoHist(name, arg, client, uname);
  if (allAre(name, arg, client, uname, "#01_003")) return EnqCleanTopHist();
  return ENQ_ERROR;
}

int SpecialInfoTop(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client, const ORV_UTF16* uname) {
  return runReadout(cU("SpecialInfoTop"), name, arg, client, uname, topRows);
}

int SpecialInfoHist(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client, const ORV_UTF16* uname) {
  return runReadout(cU("SpecialInfoHist"), name, arg, client, uname, histRows);
}

int TopUserSendEntry(const EnqTopUserRow* r) {
  Row row;
  ORV_UTF16 text[160];
  // The time text is cut to ENQ_NAME_LN+1 units, so with its terminator it fits the name field.
  LocalTimeTextU16(text, ENQ_NAME_LN + 1, "%m/%d %T", time_t(r->Time));
  row.name.setText(text);
  row.mode.set(cU("U"), 1);
  // The row's count is the larger of the two counts. Scope is 1 for user locks only, 2 for UsVB
  // only and 3 for both. For example, CntUser=4 and CntUsVB=0 give count 4 and scope 1.
  int32_t cnt = r->CntUser > r->CntUsVB ? r->CntUser : r->CntUsVB;
  int32_t scope = (r->CntUser != 0 ? 1 : 0) + (r->CntUsVB != 0 ? 2 : 0);
  snprintfU16(text, ENQ_ARG_LN + 1, cU("Nr_of_Locks: %8d  Scope: %2d"), cnt, scope);
  row.arg.setText(text);
  row.user.set(r->Owner1, ENQ_KEY_LN);
  row.usvb.set(r->Owner2, ENQ_KEY_LN);
  row.client.set(r->Client, ENQ_CLIENT_LN);
  row.uname.set(r->Uname, ENQ_UNAME_LN);
  row.tcode.set(r->Tcode, ENQ_TCODE_LN);
  row.use = r->CntUser;
  row.useVB = r->CntUsVB;
  return row.send(cU("TopUserSendEntry"), true);
}

int TopArgSendEntry(const EnqTopArgRow* r) {
  Row row;
  ORV_UTF16 text[64];
  row.name.set(r->Name, ENQ_NAME_LN);
  row.mode.set(cU("A"), 1);
  row.arg.set(r->Arg, ENQ_ARG_LN);
  row.obj.set(r->Obj, ENQ_OBJ_LN);
  // A precision of 12 pads the count with zeros to twelve digits, so 42 becomes "000000000042".
  snprintfU16(text, ENQ_UNAME_LN + 1, cU("%*.*d"), 12, 12, r->Cnt);
  row.uname.setText(text);
  LocalTimeTextU16(text, ENQ_TCODE_LN + 1, "%m/%d %T", time_t(r->Time));
  row.tcode.setText(text);
  row.use = row.useVB = r->Cnt;
  return row.send(cU("TopArgSendEntry"), false);
}

// ---- screen and entry lines ------------------------------------------------------------

namespace {
const char* termClear = nullptr;
}

// The clear sequence is chosen once from TERM. An unset TERM leaves it unchosen, so it is looked
// up again on the next call. An unknown terminal gets "", and nothing is written.
void EnqGetTermType() {
  if (termClear == nullptr) {
    const char* term = getenv("TERM");
    if (term == nullptr) return;  // looked up again next time
    if (strcmp(term, "xterm") == 0) termClear = "\x1b[H\x1b[2J";
    else if (strcmp(term, "hpterm") == 0) termClear = "\x1b&a0y0C\x1bJ";
    else termClear = "";
  }
  if (termClear[0] != 0) {
    fputs(termClear, stdout);
    fflush(stdout);
  }
}

// Lets the next call read TERM again.
void EnqTermTypeForget() { termClear = nullptr; }

namespace {

// Units from 0x20 to 0x7E and from 0xA0 up are printable. Control units and 0x7F to 0x9F are not.
bool printable(ORV_UTF16 c) { return (c >= 0x20 && c < 0x7F) || c >= 0xA0; }

// The first 10 units of an argument with every unprintable unit as '#'.
void printableArg(ORV_UTF16* out, const ORV_UTF16* arg) {
  // The whole argument is copied, but only its first ten units are checked and replaced.
  memcpyU16(out, arg, ENQ_ARG_LN);
  for (int i = 0; i < 10; i++)
    if (!printable(out[i])) out[i] = u'#';
}

constexpr size_t kLineUnits = 512;

}  // namespace

// Returns 0 when `buf` holds a line or a header, and 1 when the entry is skipped. A header request
// writes only the header of its layout.
int EnqPrintEntries(ORV_UTF16* buf, int32_t e, int layout, int backedUpOnly, int header, int showFree) {
  if (layout == 1 && header != 0) {
    snprintfU16(buf, kLineUnits,
                cU("   Nr     NI  ---Name--- M ---Arg----    UI  -User- Use    VI  -UsVB- UVB B ---  Stamp  ---\n"));
    return 0;
  }
  if (layout == 2 && header != 0) {
    snprintfU16(buf, kLineUnits, cU("\n%s %s %s %s %s %s %s %s %s\n"), cU("   Nr "), cU("---Name---"), cU("M"),
                cU("--------------User--------------"), cU("Use"), cU("--------------UsVB--------------"), cU("UVB"),
                cU("B"), cU("--- Stamp ---"));
    return 0;
  }
  if (layout != 1 && layout != 2) return 0;
  // Index 0, negative indexes and indexes at or past MaxEntries are skipped.
  if (EnqAdm == nullptr || e <= 0 || uint32_t(e) >= EnqAdm->MaxEntries) return 1;
  const EnqEntry* ent = EnqEntryAt(uint32_t(e));
  // An ArgIdx of 0 marks a free entry. Layout 2 never shows one, and layout 1 shows one only with
  // showFree.
  bool isFree = ent->ArgIdx == 0;
  if (isFree && (layout == 2 || showFree == 0)) return 1;
  if (backedUpOnly != 0 && ent->BackupType != u'B') return 1;

  ORV_UTF16 blanks[ENQ_ARG_LN];
  memsetU16(blanks, u' ', ENQ_ARG_LN);
  // A user index of 0, or one out of range, shows blanks instead of an owner.
  auto key = [&](uint32_t u) { return u != 0 && u < EnqAdm->MaxUsers ? EnqUserAt(u)->Owner : blanks; };
  bool hasArg = ent->ArgIdx != 0 && ent->ArgIdx < EnqAdm->MaxArgs;
  const ORV_UTF16* name = hasArg ? EnqArgAt(ent->ArgIdx)->Name : blanks;
  ORV_UTF16 arg[ENQ_ARG_LN];
  printableArg(arg, hasArg ? EnqArgAt(ent->ArgIdx)->Arg : blanks);
  ORV_UTF16 mode = hasArg ? ent->Mode : u' ';
  // The backup type of a lock that is not permanent is 0: formatted as it is,
  // it would end the line in the middle (and the argument line with it).
  ORV_UTF16 bt = printable(ent->BackupType) ? ent->BackupType : u' ';
  if (layout == 1) {
    snprintfU16(buf, kLineUnits, cU("%6d %6d %.*s %.*s %.*s %6d %.*s %3d %6d %.*s %3d %c %d %d\n"), e,
                int32_t(ent->ArgIdx), 10, name, 1, &mode, 10, arg, int32_t(ent->UserIdx), 6, key(ent->UserIdx),
                int32_t(ent->Use), int32_t(ent->UsVBIdx), 6, key(ent->UsVBIdx), int32_t(ent->UseVB), bt,
                int32_t(ent->Stamp[1]), int32_t(ent->Stamp[2]));
    return 0;
  }
  snprintfU16(buf, kLineUnits, cU("%6d %.*s %.*s %.*s %3d %.*s %3d %c\n   ...Arg: %.*s\n"), e, int(ENQ_NAME_LN), name,
              1, &mode, int(ENQ_KEY_LN), key(ent->UserIdx), int32_t(ent->Use), int(ENQ_KEY_LN), key(ent->UsVBIdx),
              int32_t(ent->UseVB), bt, int(ENQ_ARG_LN), arg);
  return 0;
}

// ---- performance rings ---------------------------------------------------------------------

namespace {

int32_t slotCount() {
  // Enough slots to cover 900 seconds. For example, an interval of 5 gives 180 slots, and an
  // interval above 900 still gives 1.
  int32_t n = EnqPerfInterval > 0 ? 900 / EnqPerfInterval : 900;
  return n < 1 ? 1 : n;
}

int32_t windowSlots(int32_t seconds) {
  // The number of samples in a window. For example, an interval of 5 over 60 seconds gives 12
  // slots, and a window shorter than the interval gives 1.
  int32_t k = EnqPerfInterval > 0 ? seconds / EnqPerfInterval : seconds;
  return k < 1 ? 1 : k;
}

// Zeroes the sums, positions and last values but keeps the ring it points to.
void clearFields(EnqPerfHist* h) {
  int32_t* slots = h->Slots;
  *h = EnqPerfHist{};
  h->Slots = slots;
}

}  // namespace

void EnqPerfSlotInit(EnqPerfHist* h) {
  // The ring is allocated only once. If calloc fails, Slots stays null and EnqPerfSlotAdd does
  // nothing.
  if (h->Slots != nullptr) return;
  h->Slots = static_cast<int32_t*>(calloc(size_t(slotCount()), sizeof(int32_t)));
  clearFields(h);
}

void EnqPerfSlotReset(EnqPerfHist* h) {
  EnqPerfSlotInit(h);
  if (h->Slots != nullptr) memset(h->Slots, 0, size_t(slotCount()) * sizeof(int32_t));
  clearFields(h);
}

void EnqPerfSlotAdd(EnqPerfHist* h, int32_t value) {
  if (EnqAdm == nullptr) return;
  EnqPerfSlotInit(h);
  if (h->Slots == nullptr) return;
  // A counter below the last value seen restarts the ring. With Last at 0, the first sample
  // becomes the base, and its increase is 0.
  if (value < h->Last) EnqPerfSlotReset(h);
  if (h->Last == 0) h->Last = value;
  int32_t d = value - h->Last;
  h->Last = value;
  h->LastDiff = d;
  int32_t n = slotCount();
  // The newest increase is stored at Pos, and Pos then moves down, so slot (Pos+k)%n holds the
  // increase of k samples ago and leaves the sum as the new one enters. For example, with k=2
  // after a third sample, the sum holds the second and third increases. Sums are never allowed
  // below 0.
  auto slide = [&](int32_t& sum, int32_t k) {
    int32_t s = sum - h->Slots[(h->Pos + k) % n] + d;
    sum = s > 0 ? s : 0;
  };
  slide(h->Sum10, windowSlots(10));
  slide(h->Sum60, windowSlots(60));
  slide(h->Sum300, windowSlots(300));
  // With k=n, the slot dropped is Pos itself, the oldest, which is about to be overwritten.
  slide(h->Sum900, n);
  h->Slots[h->Pos] = d;
  h->Pos = h->Pos == 0 ? n - 1 : h->Pos - 1;
  if (h->Filled < n - 1) h->Filled++;
}

void EnqPerfPrintRates(EnqPerfHist* h, const ORV_UTF16* label, int32_t value, FILE* f) {
  if (f == nullptr) f = stdout;
  int32_t iv = EnqPerfInterval > 0 ? EnqPerfInterval : 1;
  // Rates are per minute: increase*60/interval, with each sum averaged over its window's slots.
  // For example, an interval of 5 and Sum60=120 over 12 slots give 120*60/5/12 = 120 Ops/min.
  fprintfU16(f, cU("%-12s %8d %6d %6d %6d %6d %6d\n"), label, value, h->LastDiff * 60 / iv,
             h->Sum10 * 60 / iv / windowSlots(10), h->Sum60 * 60 / iv / windowSlots(60),
             h->Sum300 * 60 / iv / windowSlots(300), h->Sum900 * 60 / iv / slotCount());
}

namespace {
int32_t fillTableLines = 0;
}

void EnqFillTableForget() { fillTableLines = 0; }

void EnqPrintFillTable(FILE* f) {
  if (f == nullptr) f = stdout;
  if (EnqAdm == nullptr) return;
  // The heading is printed while the line count is 0, which happens on the first call and after
  // every 60 lines.
  if (fillTableLines == 0) {
    ORV_UTF16 dashes[40];
    memsetU16(dashes, u'-', 39);
    dashes[39] = 0;
    fprintfU16(f, cU("\n"));
    fprintfU16(f, cU("  System Enqueue Table Fill\n"));
    fprintfU16(f, cU("%s\n"), dashes);
    fprintfU16(f, cU("  Time       Owners Name+Args   Entries\n"));
    fprintfU16(f, cU("%s\n"), dashes);
  }
  fillTableLines = (fillTableLines + 1) % 60;
  fprintfU16(f, cU("%8s  %8d  %8d  %8d\n"), EnqStatTimeText, int32_t(EnqAdm->ActUser), int32_t(EnqAdm->ActArg),
             int32_t(EnqAdm->ActEntry));
  fflush(f);
}

void EnqPrintCalibBar(int32_t increase, int32_t minScale, FILE* f, int32_t* scale, int32_t* lineCounter,
                      const ORV_UTF16* title) {
  if (f == nullptr || EnqPerfInterval <= 0) return;
  // The increase becomes Ops/min. A negative rate draws nothing, and rates above ten million are
  // capped for the bar.
  int32_t r = increase * 60 / EnqPerfInterval;
  if (r < 0) return;
  int32_t capped = r > 10000000 ? 10000000 : r;
  int32_t old = *scale;
  // Every 20 lines the scale is chosen from the larger of minScale and the capped rate, stepping d
  // through powers of ten. For example, a top of 500 gets s=10 at d=10, since 50<90. A top of 10
  // gets s=1/5=0 at d=1, which is raised to 1.
  if (*lineCounter % 20 == 0) {
    int32_t top = minScale > capped ? minScale : capped, s = 1;
    for (int32_t d = 1; d < 1000000000; d *= 10) {
      int32_t q = top / d;
      if (5 * q < 90) s = d / 5;
      else if (2 * q < 90) s = d / 2;
      else if (q < 90) s = d;
      else continue;
      break;
    }
    *scale = s < 1 ? 1 : s;
  }
  // The heading is repeated when the scale changes and every 60 lines, including the first line,
  // since the counter starts at 0.
  if (*scale != old || *lineCounter % 60 == 0)
    fprintfU16(f, cU("\n%s\nCalib: \"+\" = %d Ops/min\nTime: %s\n"), title, *scale * 2, EnqStatTimeText);
  *lineCounter += 1;
  // Each '+' stands for twice the scale. For example, a capped rate of 500 at scale 10 draws 25.
  // At most 58 are drawn, so the bar and its terminator fit bar[59].
  int32_t n = capped / *scale / 2;
  if (n > 58) n = 58;
  ORV_UTF16 bar[59];
  memsetU16(bar, u'+', size_t(n));
  bar[n] = 0;
  fprintfU16(f, cU("%6d %s\n"), r, bar);
  fflush(f);
}

// Traces the failed read of the entries and gives its caller ENQ_ERROR to return.
int EnqReadEntriesFailed() {
  DPTRC_ERR(TrcFileEnq, cU("RMX communication failed when raeding lock table entries"));
  return ENQ_ERROR;
}
