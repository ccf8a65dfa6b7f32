// Fixture of the tests of the client's periphery (clean-ups, start-up
// operations, test drivers): the enqueue fixture's trace and profile values,
// a system number of the test's own, a lock table in process memory on the
// LOCAL road, and the listing's lines collected as "owner|name|arg|mode".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "enq/enq.h"
#include "enq_fixture.h"
#include "support/heap_table.h"
#include "support/ipc_system.h"
#include "support/owner.h"

namespace enqtest {

using lktest::FieldText;

inline std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

inline int CollectLine(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                       const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*,
                       int32_t, int32_t, ORV_UTF16) {
  Lines().push_back(U8(std::u16string(user, ENQ_KEY_LN)) + "|" + Trim(U8(std::u16string(name, ENQ_NAME_LN))) +
                    "|" + Trim(U8(std::u16string(arg, ENQ_ARG_LN))) + "|" + U8(std::u16string(mode, 1)));
  return 0;
}

// One owner of the tests: its two keys and the texts of its lock requests.
struct Owner : lktest::TestOwner {
  Owner(const std::u16string& u, const std::u16string& v) : TestOwner(u, v, u'1', u"MILLER", u"TX01", u"EOBJ", u"001") {}
  // The process's current keys.
  static Owner Current() {
    ORV_UTF16 d[ENQ_KEY_LN], v[ENQ_KEY_LN];
    GetENKey(d);
    GetENKVB(v);
    return Owner(std::u16string(d, ENQ_KEY_LN), std::u16string(v, ENQ_KEY_LN));
  }

  // A lock or release of granules {mode, name, arg} on table-name and argument texts.
  int op(ORV_UTF16 opcode, const std::vector<std::pair<ORV_UTF16, std::u16string>>& grans,
         const std::u16string& name = u"TAB") const {
    std::vector<EnqGranule> g;
    for (const auto& [mode, arg] : grans) g.push_back(lktest::Granule(mode, name, arg));
    return Request(opcode, g);
  }
};

// Every lock line of the table, through the client's listing request.
inline std::vector<std::string> List(int* rc = nullptr) {
  Lines().clear();
  EnqSetFpToStoreInfo(CollectLine);
  std::u16string all = u"*";
  EnqOwnerBlock b{};
  b.Client = all.c_str();
  b.Uname = all.c_str();
  b.Mode = u'E';
  std::u16string n = FieldText(u"*", ENQ_NAME_LN), a = FieldText(u"*", ENQ_ARG_LN);
  b.Name = n.c_str();
  b.Arg = a.data();
  int r = EnCcEnque2(OPCODE_QUERY, 0, 0, &b, 0, nullptr, nullptr);
  if (rc != nullptr) *rc = r;
  EnqSetFpToStoreInfo(nullptr);
  return Lines();
}

class PeripheryTest : public EnqTest {
 protected:
  void SetUp() override {
    EnqTest::SetUp();
    TrcLevel = 2;
    TrcTimeResolution = 0;
    system_ = std::make_unique<lktest::IpcSystem>();
    EnqId_SuppressIpc();
    EnqParamsForget();
    EnqParamsOnce();
    if (useHeapTable_) {
      table_ = std::make_unique<lktest::HeapTable>(600000);
      ASSERT_TRUE(table_->ok());
    } else {
      Profile()[u"enque/table_size"] = u"600";
    }
    ProcessLocation = ENQ_COM_LOCAL;
    EnqOwnerKeyForget();
    RstENKey();
  }
  void TearDown() override {
    EnqSetFpToStoreInfo(nullptr);
    EnqSetTimeFunction(nullptr);
    EnqId_Forget();
    if (table_) table_.reset();
    else EnqMemForget();
    system_.reset();
    EnqParamsForget();
    EnqTest::TearDown();
  }

  // Occurrences of a text in the trace.
  int Count(const std::string& what) const {
    std::string t = Trace();
    int n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

  // false: the first table operation installs a shared table of the test's system.
  bool useHeapTable_ = true;
  std::unique_ptr<lktest::IpcSystem> system_;
  std::unique_ptr<lktest::HeapTable> table_;
};

}  // namespace enqtest
