// Printouts of the request record, the statistics record and a query form to
// the developer trace, and the statistics report to standard output.
//
// The printouts only read; the query printout reads nothing beyond the header
// of the form it is given.
#include "enq/printout.h"

#include <cstdio>

#include "enq/extform_int.h"
#include "text/u16.h"
#include "text/byteorder.h"

namespace {

const EnqGlobalRequest& R() { return EnqGlobalReq; }

// Printout lines: the heading with DpTrc, the lines after it with DpTrcCont.
void line(const ORV_UTF16* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Hands the argument list on to the trace's continuation writer, so a line joins the entry that
  // the caller's DpTrc heading opened; callers hold DpTrcLock around the heading and its lines.
  DpTrcContV(TrcFileEnq, fmt, args);
  va_end(args);
}

}  // namespace

// ---- request and statistics printouts -------------------------------------------------

void EnqPrintGlobalRequest() {
  // Both gates must pass: with the built-in enqueue trace level of 3, the printout appears once
  // the trace level reaches 2.
  if (EnqTraceLevel < 3 || TrcLevel < 2) return;
  const EnqGlobalRequest& r = R();
  // The lock spans the heading and every line, so no other trace output lands in the middle of the
  // record; the only path past this point ends at DpTrcUnlock.
  DpTrcLock();
  DpTrc(TrcFileEnq, cU("\n***** Printing the Global-Form Request ******\n\n"));
  line(cU("Size.........: %d\n"), r.Size);
  line(cU("ActGranules..: %d\n"), r.ActGranules);
  // Only the first unit of WildcardChar is printed.
  line(cU("WildcardChar.: %c\n"), r.WildcardChar[0]);
  line(cU("Stamp........: %d.%d.%d\n"), int(r.Stamp[0]), int(r.Stamp[1]), int(r.Stamp[2]));
  // The opcode appears both as a character and as its number, so an unprintable code still shows.
  line(cU("OpCode.......: %c %d\n"), r.OpCode[0], int(r.OpCode[0]));
  line(cU("OpMode.......: %c\n"), r.OpMode[0]);
  line(cU("ReturnCode...: %d\n"), r.ReturnCode);
  // The precision bounds each read to the field's fixed length, so these fields need no
  // terminator.
  line(cU("User.........: %.*s\n"), int(ENQ_KEY_LN), r.User);
  line(cU("UsVB.........: %.*s\n"), int(ENQ_KEY_LN), r.UsVB);
  line(cU("UsTp.........: %.*s\n"), 1, r.UsTp);
  line(cU("Client.......: %.*s\n"), int(ENQ_CLIENT_LN), r.Client);
  line(cU("Uname........: %.*s\n"), int(ENQ_UNAME_LN), r.Uname);
  line(cU("Tcode........: %.*s\n"), int(ENQ_TCODE_LN), r.Tcode);
  line(cU("Obj..........: %.*s\n"), int(ENQ_OBJ_LN), r.Obj);
  line(cU("CollUser.....: %.*s\n"), int(ENQ_KEY_LN), r.CollUser);
  line(cU("CollUname....: %.*s\n"), int(ENQ_UNAME_LN), r.CollUname);
  line(cU("CollObj .....: %.*s\n"), int(ENQ_OBJ_LN), r.CollObj);
  line(cU("OwnCollisions: %4d\n"), r.OwnCollisions);
  // A count outside the record prints the granules the record holds.
  int n = r.ActGranules < 0 ? 0 : (r.ActGranules > ENQ_MAX_GRANULES ? ENQ_MAX_GRANULES : r.ActGranules);
  // Each granule prints its one-unit mode, then its name and argument at their fixed lengths; with
  // ActGranules -3 no granule lines appear.
  for (int i = 0; i < n; i++)
    line(cU("Gra[%d] %.*s %.*s %.*s\n"), i, 1, r.Granule[i].Mode, int(ENQ_NAME_LN), r.Granule[i].Name,
         int(ENQ_ARG_LN), r.Granule[i].Arg);
  DpTrcUnlock();
}

void EnqPrintGlobalStatistics() {
  // This gate is stricter than the request printout's: it needs trace level 3.
  if (EnqTraceLevel <= 2 || TrcLevel < 3) return;
  // EnqStatRecordFill runs before the record is read, outside the trace lock.
  EnqStatRecordFill();
  DpTrcLock();
  DpTrc(TrcFileEnq, cU("\n***** Printing the Global-Form Statistics  **\n\n"));
  for (const EnqStatFieldName& f : EnqStatFieldNames) {
    uint32_t v;
    // Each table entry gives a byte offset into EnqGlobalStat; memcpy reads the 4 bytes there as
    // uint32_t without an alignment assumption.
    memcpy(&v, reinterpret_cast<const uint8_t*>(&EnqGlobalStat) + f.Offset, 4);
    if (v == 0) continue;
    ORV_UTF16 text[64];
    // "%15.15s" pads or cuts the field name to exactly 15 units, and the 64-unit buffer bounds the
    // whole line.
    snprintfU16(text, 64, cU("%15.15s = %d"), f.Name, int(v));
    line(cU("%s\n"), text);
  }
  DpTrcUnlock();
}

// ---- query printout ---------------------------------------------------------------------

namespace {

// Reads the query form by its own byte-order tags: integers and texts each in
// the writer's host order when Magic Msg carries this host's constants, else
// big-endian.
struct QueryReader {
  const ORV_RAW* f;
  bool hostInts, hostChars;

  uint32_t host32(int at) const {
    uint32_t v;
    memcpy(&v, f + at, 4);
    return v;
  }
  uint16_t host16(int at) const {
    uint16_t v;
    memcpy(&v, f + at, 2);
    return v;
  }
  // With hostInts set, the integer is taken as the writer's host order; otherwise it is decoded
  // big-endian.
  int num(int at) const { return int(hostInts ? host32(at) : OrvGetBe32(f + at)); }
  // n units at `at` into `out`, in host order.
  void text(ORV_UTF16* out, int at, int n) const {
    // Host order is a plain copy of 2 bytes per unit; other forms go through extGetText.
    if (hostChars) memcpy(out, f + at, size_t(n) * 2);
    else extGetText(out, f + at, n);
  }
};

// Compared with the Magic Msg tags: the integer tag at offset 16 and the character tag at offset
// 8.
constexpr uint32_t kMagicInt = 0x12342345;
constexpr ORV_UTF16 kMagicChar = u'Z';

}  // namespace

void EnqPrintQueryForm(const ORV_RAW* form, int32_t length) {
  if (EnqTraceLevel <= 2 || TrcLevel < 2) return;
  // All reads below are at fixed header offsets, so a null form or one shorter than the header is
  // skipped before the lock is taken.
  if (form == nullptr || length < ENQ_QRY_HDR_SIZE) return;
  QueryReader q{form, false, false};
  // Example: a form whose writer put 0x12342345 at offset 16 on this host has its integers read in
  // host order, while a form with 0 there has them read with OrvGetBe32.
  q.hostInts = q.host32(16) == kMagicInt;
  q.hostChars = q.host16(8) == kMagicChar;
  static const ORV_UTF16 kRule[] = cU("-----------------------------------------------\n");
  ORV_UTF16 a[ENQ_ARG_LN], b[ENQ_NAME_LN], c[ENQ_TCODE_LN];

  DpTrcLock();
  DpTrc(TrcFileEnq, kRule);
  line(cU("--- Enqueue Query Request ---------------------\n"));
  static const struct {
    const ORV_UTF16* label;
    int intAt, charAt;
  } kMagic[] = {{cU("Magic.Int.Char Msg."), 16, 8}, {cU("Magic.Int.Char Cli."), 20, 10}, {cU("Magic.Int.Char Srv."), 24, 12}};
  // The three tag pairs are printed as raw host-order reads, showing what each side wrote whatever
  // the reader decided.
  for (const auto& m : kMagic)
    line(cU("%s: %6d 0x%x | %6d 0x%x\n"), m.label, int(q.host32(m.intAt)), q.host32(m.intAt), int(q.host16(m.charAt)),
         unsigned(q.host16(m.charAt)));
  // Size is shown both as a host read and as big-endian, so its value is visible whichever order
  // the writer used.
  line(cU("%s: %6d 0x%x | %6d 0x%x\n"), cU("Size..Local..NBO..."), int(q.host32(34)), q.host32(34),
       int(OrvGetBe32(form + 34)), OrvGetBe32(form + 34));
  // OpCode, its operand and OpMode are always read big-endian, whatever the tags say.
  ORV_UTF16 op = OrvGetBe16(form + 40), mode = OrvGetBe16(form + 46);
  uint32_t operand = OrvGetBe32(form + 42);
  line(cU("%s: %c 0x%x %d 0x%x| %c 0x%x\n"), cU("OpCode..OpMode....."), op, unsigned(op), int(operand), operand,
       mode, unsigned(mode));
  // The return code is sign-extended from 16 bits, so a negative code prints negative.
  int rtc = int16_t(OrvGetBe16(form + 38));
  line(cU("%s: %6d 0x%x\n"), cU("ReturnCode........."), rtc, unsigned(rtc));
  line(cU("%s: %6d 0x%x | %6d 0x%x\n"), cU("Version.Op........."), int(OrvGetBe32(form)), OrvGetBe32(form),
       int(OrvGetBe32(form + 4)), OrvGetBe32(form + 4));
  // From offset 48 on, integers go through q.num and follow the Magic Msg integer tag.
  line(cU("%s: %6d 0x%x | %6d 0x%x | %6d 0x%x\n"), cU("Version.Op.Subop..."), q.num(48), unsigned(q.num(48)),
       q.num(52), unsigned(q.num(52)), q.num(56), unsigned(q.num(56)));
  // The three ClientId words print as one dotted stamp, with the last two padded to nine digits.
  line(cU("%s: %6d 0x%x | %d.%09d.%09d\n"), cU("Rtc..ClientId......"), q.num(60), unsigned(q.num(60)), q.num(80),
       q.num(84), q.num(88));
  line(cU("%s: %6d 0x%x | %d.%09d.%09d\n"), cU("SrvHd1..SrvHd2....."), q.num(64), unsigned(q.num(64)), q.num(68),
       q.num(72), q.num(76));
  line(cU("%s: %6d 0x%x | %6d 0x%x\n"), cU("Rows.Offset.Max...."), q.num(92), unsigned(q.num(92)), q.num(96),
       unsigned(q.num(96)));
  line(cU("%s: %6d 0x%x | %6d 0x%x\n"), cU("Rows.Act.Outstand.."), q.num(100), unsigned(q.num(100)), q.num(108),
       unsigned(q.num(108)));
  // Buffer a is reused for each text in turn; each text is printed before the next read overwrites
  // it.
  q.text(a, 144, ENQ_KEY_LN);
  line(cU("%s: %.*s\n"), cU("MyUser............."), int(ENQ_KEY_LN), a);
  q.text(a, 262, ENQ_KEY_LN);
  line(cU("%s: %.*s\n"), cU("MyUsVB............."), int(ENQ_KEY_LN), a);
  q.text(a, 380, ENQ_CLIENT_LN);
  q.text(b, 388, ENQ_UNAME_LN);
  q.text(c, 414, ENQ_TCODE_LN);
  line(cU("%s: %.*s %.*s %.*s\n"), cU("MyCli.Uname.Tcode.."), int(ENQ_CLIENT_LN), a, int(ENQ_UNAME_LN), b,
       int(ENQ_TCODE_LN), c);
  line(cU("%s: %6d 0x%x\n"), cU("MaxSelectRows......"), q.num(456), unsigned(q.num(456)));
  q.text(a, 696, ENQ_CLIENT_LN);
  q.text(c, 704, ENQ_UNAME_LN);
  q.text(b, 730, ENQ_NAME_LN);
  line(cU("%s: %.*s %.*s %.*s\n"), cU("Cli.User.Name......"), int(ENQ_CLIENT_LN), a, int(ENQ_UNAME_LN), c,
       int(ENQ_NAME_LN), b);
  q.text(a, 792, ENQ_ARG_LN);
  line(cU("%s: %.*s\n"), cU("Arg................"), int(ENQ_ARG_LN), a);
  // The closing rule goes through line, so it stays inside the same locked trace entry.
  line(kRule);
  DpTrcUnlock();
}

// ---- statistics report ---------------------------------------------------------------------

namespace {

void reportLine(const ORV_UTF16* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Every report line goes to standard output and is flushed at once.
  vfprintfU16(stdout, fmt, args);
  va_end(args);
  fflush(stdout);
}

// seconds.microseconds of a time sum: a part below 10^9 µs and a count of 1000 s.
void reportTimeSum(const ORV_UTF16* label, uint32_t us, uint32_t kilo) {
  // Example: us = 2500000 and kilo = 3 give 2 + 3000 = 3002 seconds and 500000 microseconds, so
  // the line ends "3002.500000s total".
  reportLine(cU("%s%u.%06us total\n"), label, unsigned(us / 1000000u + 1000u * kilo), unsigned(us % 1000000u));
}

}  // namespace

int EnqPrintStatisticsReport() {
  EnqStatRecordFill();
  const EnqGlobalStatistics& s = EnqGlobalStat;
  // Each text comes from its own clock read, in its own process-wide buffer.
  const ORV_UTF16* timeText = EnqTimeString();
  const ORV_UTF16* dateText = EnqDateString();
  ORV_UTF16 title[64];
  // A title longer than 64 units is cut by snprintfU16.
  snprintfU16(title, 64, cU("Enqueue Statistics at %s %s"), dateText, timeText);
  reportLine(cU("%s\n"), title);
  reportLine(cU("\n"));
  static const struct {
    const ORV_UTF16* label;
    // Each entry pairs a label with a pointer to a member of EnqGlobalStatistics; the table order
    // is the report order.
    uint32_t EnqGlobalStatistics::*field;
  } kCounters[] = {
      {cU("Enqueue Requests.....: "), &EnqGlobalStatistics::CntEnq},
      {cU("   Rejects...........: "), &EnqGlobalStatistics::CntEnqFail},
      {cU("   Errors............: "), &EnqGlobalStatistics::CntEnqError},
      {cU("Dequeue Requests.....: "), &EnqGlobalStatistics::CntDeq},
      {cU("   Errors............: "), &EnqGlobalStatistics::CntDeqError},
      {cU("DequeueAll Requests..: "), &EnqGlobalStatistics::CntDeqAll},
      {cU("CleanUp Requests.....: "), &EnqGlobalStatistics::CntClnUp},
      {cU("Backup Requests......: "), &EnqGlobalStatistics::CntPerm},
      {cU("Reporting Requests...: "), &EnqGlobalStatistics::CntInfo},
      {cU("Compress Requests....: "), &EnqGlobalStatistics::CntComp},
      {cU("Verify Requests......: "), &EnqGlobalStatistics::CntVefy},
      {cU("Writes to File.......: "), &EnqGlobalStatistics::CntWrite},
      {cU("   Backup............: "), &EnqGlobalStatistics::CntBckWr},
      {cU("Owner Names..........: "), &EnqGlobalStatistics::MaxUsers},
      {cU("   Peak Util.........: "), &EnqGlobalStatistics::PeakUser},
      {cU("   Actual Util.......: "), &EnqGlobalStatistics::ActUser},
      {cU("Granule Arguments....: "), &EnqGlobalStatistics::MaxArgs},
      {cU("   Peak Util.........: "), &EnqGlobalStatistics::PeakArg},
      {cU("   Actual Util.......: "), &EnqGlobalStatistics::ActArg},
      {cU("Granule Entries......: "), &EnqGlobalStatistics::MaxEntries},
      {cU("   Peak Util.........: "), &EnqGlobalStatistics::PeakEntry},
      {cU("   Actual Util.......: "), &EnqGlobalStatistics::ActEntry},
      {cU("Update Queue Peak....: "), &EnqGlobalStatistics::PeakUsVB},
      {cU("   Actual ...........: "), &EnqGlobalStatistics::ActUsVB},
  };
  for (const auto& c : kCounters) reportLine(cU("%s%d\n"), c.label, int(s.*c.field));
  reportLine(cU("\n"));
  // Each of the three time sums is printed from its microsecond part together with its count of
  // 1000 s.
  reportTimeSum(cU("Total Lock Time......: "), s.T_Lock_Sum, s.T_Lock_Sum_1000s);
  reportTimeSum(cU("Total Lock Wait Time.: "), s.T_WaitLock_Sum, s.T_WaitLock_Sum_1000s);
  reportTimeSum(cU("Total Server Time....: "), s.T_Total_Sum, s.T_Total_Sum_1000s);
  reportLine(cU("\n"));
  // The report has no failure path and answers 0.
  return 0;
}
