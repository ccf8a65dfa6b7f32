// A table in process memory for the lock operations, requests built from
// short texts, and dumps of the table: a summary of the entries for the mode
// tests and a canonical dump of lists, chains and counts for the tests that
// must find the table exactly as it was.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "enq/enq.h"
#include "lktest.h"
#include "locktab/locktab.h"
#include "support/ipc_system.h"

namespace enqtest {

using lttest::Gran;

// A field as ASCII with blanks cut off the right; the index wildcard shows as '@'.
inline std::string Text(const ORV_UTF16* s, size_t n) {
  std::string o;
  for (size_t i = 0; i < n; i++) o += s[i] == ENQ_WILDCARD_UNIT ? '@' : char(s[i]);
  while (!o.empty() && o.back() == ' ') o.pop_back();
  return o;
}

// "ARG MODE OWNER/UPDATEOWNER USE/USEVB" per entry, sorted, joined by ", ".
inline std::string Summary() {
  std::vector<std::string> rows;
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    std::string u = x->UserIdx != 0 ? Text(EnqUserAt(x->UserIdx)->Owner, ENQ_KEY_LN) : "-";
    std::string v = x->UsVBIdx != 0 ? Text(EnqUserAt(x->UsVBIdx)->Owner, ENQ_KEY_LN) : "-";
    rows.push_back(Text(EnqArgAt(x->ArgIdx)->Arg, ENQ_ARG_LN) + " " + char(x->Mode) + " " + u + "/" + v + " " +
                   std::to_string(x->Use) + "/" + std::to_string(x->UseVB));
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (auto& r : rows) out += (out.empty() ? "" : ", ") + r;
  return out;
}

// Every used list in order, every chain in order, every used record's
// content and the counts in use: equal dumps mean the same table (stamps and
// change counters aside).
inline std::string CanonicalDump() {
  std::string d;
  auto n = [](uint32_t v) { return std::to_string(v); };
  d += "act " + n(EnqAdm->ActArg) + " " + n(EnqAdm->ActUser) + " " + n(EnqAdm->ActEntry) + " " + n(EnqAdm->ActUsVB);
  d += "\nfree " + n(EnqAdm->ArgNextFree) + " " + n(EnqAdm->UserNextFree) + " " + n(EnqAdm->EntryNextFree);
  d += "\nargs:";
  for (uint32_t a = EnqAdm->ArgFirstUsed; a != 0; a = EnqArgAt(a)->NextUsed) {
    d += " [" + n(a) + " " + Text(EnqArgAt(a)->Name, ENQ_ARGKEY_LN) + " :";
    for (uint32_t e = EnqArgAt(a)->Head; e != 0; e = EnqEntryAt(e)->NextArg) d += " " + n(e);
    d += "]";
  }
  d += "\nusers:";
  for (uint32_t u = EnqAdm->UserFirstUsed; u != 0; u = EnqUserAt(u)->NextUsed) {
    const EnqUserRec* r = EnqUserAt(u);
    d += " [" + n(u) + " " + Text(r->Owner, ENQ_KEY_LN) + " :";
    for (uint32_t e = r->Head; e != 0;) {
      d += " " + n(e);
      e = EnqEntryAt(e)->UserIdx == u ? EnqEntryAt(e)->NextUser : EnqEntryAt(e)->NextUsVB;
    }
    d += "]";
  }
  d += "\nentries:";
  for (uint32_t e = EnqAdm->EntryFirstUsed; e != 0; e = EnqEntryAt(e)->NextUsed) {
    const EnqEntry* x = EnqEntryAt(e);
    d += " [" + n(e) + " " + char(x->Mode) + " a" + n(x->ArgIdx) + " u" + n(x->UserIdx) + " v" + n(x->UsVBIdx) +
         " " + n(x->Use) + "/" + n(x->UseVB) + " " + Text(x->Obj, ENQ_OBJ_LN) + "]";
  }
  return d;
}

// A fresh table of 600 KB for each test.
class LockOps : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.reset();  // the old table's end forgets the process's table
    table_ = std::make_unique<lttest::HeapTable>(600 * 1024);
    ASSERT_TRUE(table_->ok());
  }
  void TearDown() override {
    if (!HasFailure()) lttest::ExpectConsistent("after the test");
    table_.reset();
  }

  // Requests of owner type ustp: owner `user`, update owner `usvb`.
  int Enq(ORV_UTF16 ustp, const std::string& user, const std::string& usvb, const std::vector<Gran>& grans) {
    lttest::FillRequest(&req_, u'1', ustp, user, usvb, grans);
    return EnqueMem(&req_, nullptr);
  }
  int Deq(ORV_UTF16 op, ORV_UTF16 ustp, const std::string& user, const std::string& usvb,
          const std::vector<Gran>& grans) {
    lttest::FillRequest(&req_, op, ustp, user, usvb, grans);
    return DequeMem(&req_, nullptr);
  }
  int DeqAll(const std::string& user, const std::string& usvb) {
    lttest::FillRequest(&req_, u'3', u'3', user, usvb, {});
    return DequeAllMem(&req_, nullptr);
  }
  // Owner type '1': the owner alone; the update owner key is the owner's with "V".
  int Enq1(const std::string& user, const std::vector<Gran>& grans) { return Enq(u'1', user, user + "V", grans); }

  std::unique_ptr<lttest::HeapTable> table_;
  EnqGlobalRequest req_{};
};

// The same table behind the client call on the LOCAL road: a system number
// of the test's own (its objects removed at the end), the enqueue-id check in
// process memory, the table's parameters read.
class LocalRoadOps : public LockOps {
 protected:
  void SetUp() override {
    system_ = std::make_unique<lktest::IpcSystem>();
    LockOps::SetUp();
    EnqId_SuppressIpc();
    EnqParamsOnce();
    saved_ = ProcessLocation;
    ProcessLocation = ENQ_COM_LOCAL;
  }
  void TearDown() override {
    ProcessLocation = saved_;
    LockOps::TearDown();
    system_.reset();
  }

 private:
  std::unique_ptr<lktest::IpcSystem> system_;
  int32_t saved_ = 0;
};

}  // namespace enqtest
