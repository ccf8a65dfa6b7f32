// State transfer and checkpoints on tables in process memory: lines taken
// from one table and restored into a fresh one, damaged lines, the selection
// by stamp with its compaction of free runs, the administration record, the
// reset of a table's contents, the server time, and the switch of the
// checksum trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bcktest.h"
#include "support/helper.h"
#include "support/profile.h"
#include "support/trace_capture.h"
#include "support/frame_steps.h"

namespace {

using bcktest::Text;
using lktest::FieldText;

// One row per entry: key, mode, owners, texts, counts, permanence; sorted.
std::string listing() {
  // Walks the used entries by their chain from EntryFirstUsed through NextUsed; a slot number of 0
  // ends the chain, so an empty table gives an empty listing.
  std::vector<std::string> rows;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    const EnqArgRec* a = EnqArgAt(x->ArgIdx);
    // An owner index of 0 means the entry has no such owner and prints as "-", so entries with one
    // owner and with two still give rows of equal shape.
    auto owner = [](uint32_t u) {
      if (u == 0) return std::string("-");
      const EnqUserRec* r = EnqUserAt(u);
      return Text(r->Owner, ENQ_KEY_LN) + "/" + Text(r->Client, ENQ_CLIENT_LN) + "/" + Text(r->Uname, ENQ_UNAME_LN) +
             "/" + Text(r->Tcode, ENQ_TCODE_LN) + "/p" + std::to_string(r->Perm);
    };
    std::string arg;
    // The wildcard unit is shown as '@' so it stays visible once the argument becomes plain chars,
    // and the blanks that pad the field are then cut from the end.
    for (int i = 0; i < int(ENQ_ARG_LN); i++) arg += a->Arg[i] == ENQ_WILDCARD_UNIT ? '@' : char(a->Arg[i]);
    while (!arg.empty() && arg.back() == ' ') arg.pop_back();
    // 'B' (written) and 'N' (to be written) both say: permanent.
    char kind = x->BackupType == u'B' || x->BackupType == u'N' ? 'P' : '-';
    // No slot number goes into a row, but the stamp's second and third words do, so a restore that
    // moves entries to other slots still compares equal only if it kept each stamp.
    rows.push_back(Text(a->Name, ENQ_NAME_LN) + " " + arg + " " + char(x->Mode) + " " + owner(x->UserIdx) + " " +
                   owner(x->UsVBIdx) + " " + Text(x->Obj, ENQ_OBJ_LN) + " " + std::to_string(x->Use) + "/" +
                   std::to_string(x->UseVB) + " " + kind + " " + std::to_string(x->Stamp[1]) + "." +
                   std::to_string(x->Stamp[2]));
  }
  // Sorting makes the listing independent of the chain order, which a restore need not rebuild the
  // same way.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (auto& r : rows) out += r + "\n";
  return out;
}

// Every line of the table, in export order.
std::vector<EnqStateLine> exportLines(int* lastRc) {
  std::vector<EnqStateLine> lines;
  // Starts at slot 0. Each call moves nr to the slot of the line it hands out, which the loop
  // checks against the line's own EntryNr.
  int32_t nr = 0;
  for (;;) {
    EnqStateLine l;
    int32_t size = sizeof l;
    int rc = EnqMemGetLine(&nr, &size, &l);
    *lastRc = rc;
    // Any code other than 0 or ENQ_WAS_LAST_LINE ends the loop without taking the line, so an
    // empty table gives no lines and leaves ENQ_NO_MORE_LINES in lastRc.
    if (rc != 0 && rc != ENQ_WAS_LAST_LINE) break;
    EXPECT_EQ(size, int32_t(ENQ_ST_LINE_SIZE));
    EXPECT_EQ(nr, l.EntryNr);
    lines.push_back(l);
    if (rc == ENQ_WAS_LAST_LINE) break;
  }
  return lines;
}

// A line's content without its slot (which a restore does not keep).
std::string content(EnqStateLine l) {
  // The checksum is cleared as well as the slot, so two lines compare by their remaining bytes
  // alone.
  l.EntryNr = 0;
  l.Checksum = 0;
  return std::string(reinterpret_cast<const char*>(&l), sizeof l);
}

// Fills the texts of an entry's owners.
void ownerTexts(uint32_t e, const std::string& uname) {
  // Either owner index may be 0 when that owner is absent, and it is then skipped.
  for (uint32_t u : {EnqEntryAt(e)->UserIdx, EnqEntryAt(e)->UsVBIdx}) {
    if (u == 0) continue;
    std::u16string c = FieldText("100", ENQ_CLIENT_LN), n = FieldText(uname, ENQ_UNAME_LN), t = FieldText("TC-" + uname, ENQ_TCODE_LN);
    // The length is doubled because each unit is a char16_t; FieldText is given the field's
    // length, so exactly one field's worth is copied.
    memcpy(EnqUserAt(u)->Client, c.data(), ENQ_CLIENT_LN * 2);
    memcpy(EnqUserAt(u)->Uname, n.data(), ENQ_UNAME_LN * 2);
    memcpy(EnqUserAt(u)->Tcode, t.data(), ENQ_TCODE_LN * 2);
  }
}

TEST(StateTransfer, LinesOfATableRestoreIntoAFreshTableUnchanged) {
  std::vector<EnqStateLine> lines;
  std::string before;
  std::vector<uint8_t> admin(ENQ_ST_ADMIN_SIZE);
  {
    bcktest::BackupTable a;
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(lktest::FrameBegin(), 0);
    uint32_t e1 = a.Lock("K1", "", "DLG1");
    uint32_t e2 = a.Lock("K2", "UPD1");
    uint32_t e3 = a.Lock("K3", "UPD2", "DLG2", u'X');
    uint32_t e4 = a.Lock("K4", "", "DLG3", u'S');
    uint32_t e5 = a.Lock("K4", "", "DLG4", u'S');
    std::u16string wild = FieldText("TAB", ENQ_NAME_LN) + FieldText("K5", ENQ_ARG_LN);
    // The argument is "K5" padded with blanks, so this puts the wildcard on the first blank after
    // "K5", and the listing shows it as "K5@".
    wild[ENQ_NAME_LN + 2] = ENQ_WILDCARD_UNIT;
    uint32_t e6 = lttest::SetLock(wild, FieldText("DLG5", ENQ_KEY_LN), u"");
    // A use count other than the one the lock call left checks that counts travel with the line.
    EnqEntryAt(e3)->Use = 2;
    for (uint32_t e : {e1, e2, e3, e4, e5, e6}) {
      ownerTexts(e, "U" + std::to_string(e));
      // Owner texts are filled before the change is recorded, and both happen inside the frame
      // opened above.
      EnqRecordChangedEntry(e);
    }
    ASSERT_EQ(lktest::FrameEnd(), 0);
    ASSERT_EQ(a.Perm("UPD1"), 0);
    EXPECT_EQ(EnqEntryAt(e2)->BackupType, u'B');
    before = listing();
    int rc = 0;
    lines = exportLines(&rc);
    EXPECT_EQ(rc, ENQ_WAS_LAST_LINE);
    ASSERT_EQ(lines.size(), 6u);
    for (auto& l : lines) {
      EXPECT_EQ(l.Checksum, EnqStateLineChecksum(&l));
      EXPECT_EQ(l.BackupId, 0);  // checkpoint lines carry no record number
    }
    // After the last line there are no more.
    int32_t nr = lines.back().EntryNr, size = ENQ_ST_LINE_SIZE;
    EnqStateLine extra;
    EXPECT_EQ(EnqMemGetLine(&nr, &size, &extra), ENQ_NO_MORE_LINES);
    int32_t asize = ENQ_ST_ADMIN_SIZE;
    // The admin record is taken while table a still exists, because it is read from that table's
    // own administration.
    ASSERT_EQ(EnqMemGetAdmin(admin.data(), &asize), 0);
    EXPECT_EQ(asize, int32_t(ENQ_ST_ADMIN_SIZE));
  }
  lttest::HeapTable b(600000);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(lktest::FrameBegin(), 0);
  // The admin record goes in before any line, inside one frame with the lines.
  EXPECT_EQ(EnqMemRestoreAdmin(admin.data(), ENQ_ST_ADMIN_SIZE), 0);
  // Restored newest last, as the export handed them out.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    ASSERT_EQ(EnqMemRestoreLine(it->EntryNr, ENQ_ST_LINE_SIZE, &*it), 0);
  ASSERT_EQ(lktest::FrameEnd(), 0);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(b.adm()->ActUsVB, 1u);
  lttest::ExpectConsistent("after restore");
  int rc = 0;
  std::vector<EnqStateLine> again = exportLines(&rc);
  ASSERT_EQ(again.size(), lines.size());
  std::vector<std::string> x, y;
  for (auto& l : lines) x.push_back(content(l));
  for (auto& l : again) {
    EXPECT_EQ(l.Checksum, EnqStateLineChecksum(&l));
    EnqStateLine m = l;
    // Apart from this remapping of the backup type, every other byte of a line must match.
    if (m.BackupType == u'N') m.BackupType = u'B';  // restored permanent locks wait to be written
    y.push_back(content(m));
  }
  // Both sides are sorted because the restored lines may sit in other slots and come out in
  // another order.
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  EXPECT_EQ(x, y);
}

// A line whose checksum disagrees stands for a lock that was granted: it is
// reported and restored all the same; a line of the wrong size is refused.
TEST(StateTransfer, DamagedLineIsRestoredAndMisSizedLineRefused) {
  EnqStateLine line;
  {
    lttest::HeapTable a(600000);
    ASSERT_TRUE(a.ok());
    lttest::SetLock(FieldText("TAB", ENQ_NAME_LN) + FieldText("K1", ENQ_ARG_LN), FieldText("DLG", ENQ_KEY_LN), u"");
    int32_t nr = 0, size = sizeof line;
    // With a single lock the first call already reports the last line.
    ASSERT_EQ(EnqMemGetLine(&nr, &size, &line), ENQ_WAS_LAST_LINE);
  }
  struct Case {
    const char* what;
    size_t byte;     // byte flipped (none when beyond the line)
    int32_t size;
    int rc;          // of the restore
    bool reported;   // "invalid checksum" in the trace
  };
  // A byte offset of sizeof line flips nothing, so the size cases and the intact case test size
  // alone.
  const Case cases[] = {
      {"argument unit", offsetof(EnqStateLine, Arg) + 2, ENQ_ST_LINE_SIZE, 0, true},
      {"use count", offsetof(EnqStateLine, Use), ENQ_ST_LINE_SIZE, 0, true},
      {"stored checksum", offsetof(EnqStateLine, Checksum), ENQ_ST_LINE_SIZE, 0, true},
      {"short line", sizeof line, ENQ_ST_LINE_SIZE - 1, 8, false},
      {"long line", sizeof line, ENQ_ST_LINE_SIZE + 1, 8, false},
      {"intact line", sizeof line, ENQ_ST_LINE_SIZE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lttest::HeapTable b(600000);
    ASSERT_TRUE(b.ok());
    lktest::TraceCapture trc;
    EnqStateLine bad = line;
    // XOR with 0x10 flips a single bit of the chosen byte.
    if (c.byte < sizeof bad) reinterpret_cast<uint8_t*>(&bad)[c.byte] ^= 0x10;
    EXPECT_EQ(EnqMemRestoreLine(bad.EntryNr, c.size, &bad), c.rc);
    // A restored line adds one active entry; a refused one, returning 8, adds none.
    EXPECT_EQ(b.adm()->ActEntry, c.rc == 0 ? 1u : 0u);
    EXPECT_EQ(trc.Text().find("invalid checksum") != std::string::npos, c.reported) << trc.Text();
  }
}

TEST(StateTransfer, TrailingFreeRunBecomesOneElementWithItsLength) {
  lttest::HeapTable t(600000);
  ASSERT_TRUE(t.ok());
  std::vector<uint32_t> e(13);
  ASSERT_EQ(lktest::FrameBegin(), 0);
  // A fresh table hands out slots in order from 1, which the assert checks; the vector has 13
  // places so it can be indexed by slot.
  for (uint32_t i = 1; i <= 12; i++) {
    e[i] = lttest::SetLock(FieldText("TAB", ENQ_NAME_LN) + FieldText("K" + std::to_string(i), ENQ_ARG_LN),
                           FieldText("O" + std::to_string(i), ENQ_KEY_LN), u"");
    ASSERT_EQ(e[i], i);
    EnqRecordChangedEntry(i);
  }
  ASSERT_EQ(lktest::FrameEnd(), 0);
  uint32_t from[3];
  // Stamp taken after the first frame, so only changes made after it are selected.
  ASSERT_EQ(EnqMemGetNewStamp(from), 0);
  // Slot 5 changes, then 10, 11 and 12 are released: the run comes last.
  ASSERT_EQ(lktest::FrameBegin(), 0);
  EnqEntryAt(5)->Mode = u'X';
  EnqRecordChangedEntry(5);
  ASSERT_EQ(lktest::FrameEnd(), 0);
  ASSERT_EQ(lktest::FrameBegin(), 0);
  // These releases stay inside the open frame, and the selection below runs before that frame
  // ends.
  for (uint32_t s : {10u, 11u, 12u}) {
    LstRemove(s);
    EnqRecordChangedEntry(s);
  }
  // Slot 5 becomes an element of its own with a repeat count of 0, and the freed slots 10, 11 and
  // 12 collapse into one element that starts at 10 with count 3, so the pending lines are 1 + 3 =
  // 4.
  PrepareEntriesForStatetransfer(from);
  ASSERT_EQ(NoEntryStampIdx, 2);
  EXPECT_EQ(EntryStampIdx[0], 5u);
  EXPECT_EQ(EntryStampIdxRepeatCnt[0], 0u);
  EXPECT_EQ(EntryStampIdx[1], 10u);
  EXPECT_EQ(EntryStampIdxRepeatCnt[1], 3u);
  EXPECT_EQ(EnqRepPendingLines, 4);
  EXPECT_TRUE(EnqPreparedForStateTransfer);

  EnqStateLine line;
  int32_t next = -1, slot = 0, size = sizeof line, repeat = -1;
  uint32_t stamp[3];
  // Element 0 gives the full line of slot 5, and next points on to element 1.
  ASSERT_EQ(EnqGetEntryForStateTransfer(0, &next, &slot, stamp, &line, &size, &repeat), 0);
  EXPECT_EQ(slot, 5);
  EXPECT_EQ(size, int32_t(ENQ_ST_LINE_SIZE));
  EXPECT_EQ(repeat, 0);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(line.Mode, u'X');
  EXPECT_EQ(line.Checksum, EnqStateLineChecksum(&line));
  size = sizeof line;
  // The run has no line content, so size comes back 0, repeat gives its length, and a next of 0
  // marks the end of the selection.
  ASSERT_EQ(EnqGetEntryForStateTransfer(1, &next, &slot, stamp, &line, &size, &repeat), 0);
  EXPECT_EQ(slot, 10);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(repeat, 3);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(EnqCompareStamps(stamp, t.adm()->EnqStamp), 0);

  // Out of range, and a buffer one byte short that is left untouched.
  size = sizeof line;
  // Index 2 is past the two elements: -1, with slot set to 0.
  EXPECT_EQ(EnqGetEntryForStateTransfer(2, &next, &slot, stamp, &line, &size, &repeat), -1);
  EXPECT_EQ(slot, 0);
  memset(&line, 0xAB, sizeof line);
  // One byte short gives -2 before anything is copied; the 0xAB fill at both ends of the buffer
  // proves the line was not written.
  size = ENQ_ST_LINE_SIZE - 1;
  EXPECT_EQ(EnqGetEntryForStateTransfer(0, &next, &slot, stamp, &line, &size, &repeat), -2);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&line)[0], 0xAB);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&line)[sizeof line - 1], 0xAB);
  ASSERT_EQ(lktest::FrameEnd(), 0);
}

TEST(StateTransfer, FromBeforeTheTableAlsoSelectsSlotsNeverUsed) {
  lttest::HeapTable t(600000);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(lktest::FrameBegin(), 0);
  for (int i = 0; i < 3; i++) {
    uint32_t e = lttest::SetLock(FieldText("TAB", ENQ_NAME_LN) + FieldText("K" + std::to_string(i), ENQ_ARG_LN),
                                 FieldText("O", ENQ_KEY_LN), u"");
    EnqRecordChangedEntry(e);
  }
  const uint32_t max = t.adm()->MaxEntries;
  // From a stamp after the table's creation: the used entries only.
  uint32_t later[3] = {t.adm()->EnqInitialStamp[0], t.adm()->EnqInitialStamp[1] + 1, 0};
  PrepareEntriesForStatetransfer(later);
  EXPECT_EQ(EnqRepPendingLines, 3);
  // From before it: every slot, the unused ones as one trailing run.
  uint32_t zero[3] = {0, 0, 0};
  // With a zero stamp every slot is selected. Slots 1 to 3 give three elements of their own, and
  // slots 4 to max-1 form a single run of max-4, so pending lines are 3 + (max-4) = max-1.
  PrepareEntriesForStatetransfer(zero);
  EXPECT_EQ(EnqRepPendingLines, int32_t(max - 1));
  ASSERT_EQ(NoEntryStampIdx, 4);
  EXPECT_EQ(EntryStampIdx[3], 4u);
  EXPECT_EQ(EntryStampIdxRepeatCnt[3], max - 4);
  ASSERT_EQ(lktest::FrameEnd(), 0);
}

TEST(StateTransfer, ExportRefusesSmallBuffersAndEndsOnAnEmptyTable) {
  lttest::HeapTable t(600000);
  ASSERT_TRUE(t.ok());
  EnqStateLine l;
  int32_t nr = 0, size = sizeof l;
  // An empty table ends at once, without handing out a line.
  EXPECT_EQ(EnqMemGetLine(&nr, &size, &l), ENQ_NO_MORE_LINES);
  lttest::SetLock(FieldText("TAB", ENQ_NAME_LN) + FieldText("K1", ENQ_ARG_LN), FieldText("O", ENQ_KEY_LN), u"");
  nr = 0;
  size = ENQ_ST_LINE_SIZE - 1;
  EXPECT_EQ(EnqMemGetLine(&nr, &size, &l), ENQ_BUFFER_TOO_SMALL);
  // A start at MaxEntries lies beyond the last slot; the call ends and resets nr to 0.
  nr = int32_t(t.adm()->MaxEntries);
  size = sizeof l;
  EXPECT_EQ(EnqMemGetLine(&nr, &size, &l), ENQ_NO_MORE_LINES);
  EXPECT_EQ(nr, 0);
  std::vector<uint8_t> admin(ENQ_ST_ADMIN_SIZE);
  int32_t asize = ENQ_ST_ADMIN_SIZE - 1;
  EXPECT_EQ(EnqMemGetAdmin(admin.data(), &asize), ENQ_BUFFER_TOO_SMALL);
  // A restore of an admin record one byte short is refused with 8, the same code as a line of the
  // wrong size.
  EXPECT_EQ(EnqMemRestoreAdmin(admin.data(), ENQ_ST_ADMIN_SIZE - 1), 8);
}

TEST(StateTransfer, AdminRecordCarriesIdStampSwitchesAndCountersButNoSizes) {
  std::vector<uint8_t> admin(ENQ_ST_ADMIN_SIZE);
  EnqAdmin src{};
  {
    lttest::HeapTable a(600000);
    ASSERT_TRUE(a.ok());
    // Each field is given a value of its own so that the restore can be checked field by field.
    a.adm()->CntEnq = 11;
    a.adm()->CntStamp = 12;
    a.adm()->T_Total_Sum = 13;
    a.adm()->PeakEntry = 14;
    a.adm()->BackupDisabled = 1;
    a.adm()->Logging = 1;
    // The stamp is moved ahead so that the one received is newer than the fresh table's own.
    a.adm()->EnqStamp[1] += 100;
    int32_t size = ENQ_ST_ADMIN_SIZE;
    ASSERT_EQ(EnqMemGetAdmin(admin.data(), &size), 0);
    // A copy of a's administration is kept to compare the id and stamp after a is destroyed.
    memcpy(&src, a.adm(), sizeof src);
  }
  // Table b is built with a different size, so that sizes carried over from a would show.
  lttest::HeapTable b(700000);
  ASSERT_TRUE(b.ok());
  uint32_t max = b.adm()->MaxEntries;
  ASSERT_EQ(EnqMemRestoreAdmin(admin.data(), ENQ_ST_ADMIN_SIZE), 0);
  EXPECT_EQ(b.adm()->CntEnq, 11u);
  EXPECT_EQ(b.adm()->CntStamp, 12u);
  EXPECT_EQ(b.adm()->T_Total_Sum, 13u);
  EXPECT_EQ(b.adm()->PeakEntry, 14u);
  EXPECT_EQ(b.adm()->BackupDisabled, 1);
  EXPECT_EQ(b.adm()->Logging, 1);
  // The first 16 bytes of the table id must arrive unchanged.
  EXPECT_EQ(memcmp(&b.adm()->TabEnqId, &src.TabEnqId, 16), 0);
  EXPECT_EQ(EnqCompareStamps(b.adm()->EnqStamp, src.EnqStamp), 0);
  EXPECT_EQ(b.adm()->MaxEntries, max);  // sizes stay the table's own
  EXPECT_EQ(b.adm()->TableSize, 700000u);
  // An older stamp received does not move the table's stamp back.
  b.adm()->EnqStamp[1] += 50;
  uint32_t now[3];
  memcpy(now, b.adm()->EnqStamp, sizeof now);
  ASSERT_EQ(EnqMemRestoreAdmin(admin.data(), ENQ_ST_ADMIN_SIZE), 0);
  EXPECT_EQ(EnqCompareStamps(b.adm()->EnqStamp, now), 0);
}

TEST(StateTransfer, ResetContentsEmptiesTheTableAndItsBackupRecords) {
  bcktest::BackupTable t;
  ASSERT_TRUE(t.ok());
  t.Lock("K1", "UPD");
  t.Lock("K2", "UPD");
  t.Lock("K3", "", "DLG");
  ASSERT_EQ(t.Perm("UPD"), 0);
  // Only the two locks made permanent by Perm("UPD") have backup records; the K3 lock is not among
  // them.
  ASSERT_EQ(bcktest::Records(t.Image()), "1:K1:UPD 2:K2:UPD");
  uint32_t changes = EnqBackupState()->ChangeCount;
  ASSERT_EQ(lktest::FrameBegin(), 0);
  EXPECT_EQ(EnqMemResetContents(), 0);
  ASSERT_EQ(lktest::FrameEnd(), 0);
  EXPECT_EQ(t.adm()->ActEntry, 0u);
  EXPECT_EQ(t.adm()->ActUser, 0u);
  EXPECT_EQ(t.adm()->ActArg, 0u);
  EXPECT_EQ(bcktest::Records(t.Image()), "");
  EXPECT_GE(EnqBackupState()->ChangeCount, changes + 3);
  lttest::ExpectConsistent("after reset");
  int32_t size = 0;
  const void* data = nullptr;
  // After the reset a checksum is still produced, and its size is ENQ_ST_CHECKSUM_SIZE.
  EXPECT_EQ(EnqMemGetChecksum(&size, &data), 0);
  EXPECT_EQ(size, int32_t(ENQ_ST_CHECKSUM_SIZE));
  EXPECT_EQ(EnqMemNormalize(), 0);
}

// A process reads enque/repl/trace_checksum once ("value=<v>"; "absent" when
// unknown) and says whether a checksum wrote its trace line.
int checksumTraceRole(const lktest::HelperArgs& args) {
  orvparam_quiet();
  lktest::TestProfile::Use(true);
  // With "absent=1" the parameter is left unset, so the process sees it as unknown.
  if (lktest::ArgValue(args, "absent") != "1")
    lktest::TestProfile::Set("enque/repl/trace_checksum", lktest::ArgValue(args, "value"));
  lktest::TraceCapture trace(1);
  EnqStateLine line{};
  (void)EnqStateLineChecksum(&line);
  lktest::Say(trace.Text().find("Checksum 0x") != std::string::npos ? "traced" : "quiet");
  return 0;
}

// Registered during static initialization, so a helper process can find the role by its name.
bool checksumTraceRegistered = lktest::RegisterHelper("st-checksum-trace", checksumTraceRole);

// The switch is on when its value begins with '1'. Read once per process, so
// each value is read by a helper of its own.
TEST(StateTransfer, ChecksumTraceSwitchValues) {
  // Only values whose first character is '1' switch the trace on; " 1" shows that a leading blank
  // already turns it off.
  struct Case {
    const char* value;  // null: the parameter is unknown
    bool traced;
  } cases[] = {
      {"1", true},   {"10", true},   {"1x", true},  {"0", false},     {"2", false},
      {"", false},   {" 1", false},  {"x", false},  {"TRUE", false},  {nullptr, false},
  };
  for (const Case& c : cases) {
    lktest::HelperOptions opt;
    // A null value sends "absent=1" in place of a "value=" argument.
    opt.args = {c.value != nullptr ? std::string("value=") + c.value : std::string("absent=1")};
    lktest::HelperProc h = lktest::StartHelper("st-checksum-trace", opt);
    EXPECT_EQ(h.ReadLine(), c.traced ? "traced" : "quiet") << (c.value != nullptr ? c.value : "<unknown>");
    EXPECT_EQ(h.Wait(), 0);
  }
}

TEST(StateTransfer, ServerTimeCarriesIntoThousandSeconds) {
  // T_Total_Sum holds microseconds below 1000 s, that is below 1000000000, and T_Total_Sum_1000s
  // counts whole 1000 s units.
  lttest::HeapTable t(600000);
  ASSERT_TRUE(t.ok());
  struct Case {
    uint32_t low, high, add, wantLow, wantHigh;
  };
  // For example 999999000 + 2500 = 1000001500 carries once, leaving 1500 with 7 + 1 = 8; 500 +
  // 4000000000 = 4000000500 carries four times, leaving 500 with 1 + 4 = 5.
  const Case cases[] = {
      {0, 0, 250, 250, 0},
      {999999000, 7, 2500, 1500, 8},
      {999999999, 0, 1, 0, 1},
      {500, 1, 4000000000u, 500, 5},
  };
  for (const Case& c : cases) {
    t.adm()->T_Total_Sum = c.low;
    t.adm()->T_Total_Sum_1000s = c.high;
    EXPECT_EQ(EnqAddServerTime(c.add), 0);
    EXPECT_EQ(t.adm()->T_Total_Sum, c.wantLow) << c.add;
    EXPECT_EQ(t.adm()->T_Total_Sum_1000s, c.wantHigh) << c.add;
  }
}

}  // namespace
