// A lock table in process memory for the listing tests of the client head,
// filled with locks (owners with client, user name and transaction code)
// through the table's own chains and indexes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "locktab/locktab.h"
#include "support/heap_table.h"
#include "support/owner.h"

namespace qtest {

using lktest::FieldText;

class QueryTable : public lktest::HeapTable {
 public:
  using lktest::HeapTable::HeapTable;

  // One lock of a new argument record, held by owner (client, user name,
  // transaction code) and update owner usvb (empty: none). Answers the entry.
  uint32_t Lock(const std::u16string& name30, const std::u16string& arg150, const std::string& owner,
                const std::string& client, const std::string& uname, const std::string& usvb = "",
                ORV_UTF16 mode = u'E') {
    uint32_t a = GetFreeArg();
    if (a == 0) return 0;
    std::memcpy(EnqArgAt(a)->Name, name30.data(), 60);
    std::memcpy(EnqArgAt(a)->Arg, arg150.data(), 300);
    InsertNameArgHash(a);
    uint32_t u = owner.empty() ? 0 : ownerRecord(owner, client, uname);
    uint32_t v = usvb.empty() ? 0 : ownerRecord(usvb, client, uname);
    uint32_t e = GetFreeEntry();
    if (e == 0) return 0;
    EnqEntry* ent = EnqEntryAt(e);
    ent->Mode = mode;
    std::u16string obj = FieldText("OBJ", 16);
    std::memcpy(ent->Obj, obj.data(), 32);
    ent->Use = u != 0 ? 1 : 0;
    ent->UseVB = v != 0 ? 1 : 0;
    ent->BackupType = u'N';
    LstInsert(a, u, v, e);
    return e;
  }

 private:
  uint32_t ownerRecord(const std::string& key, const std::string& client, const std::string& uname) {
    std::u16string k = FieldText(key, 58);
    uint32_t u = SearchUser(k.c_str());
    if (u != 0) return u;
    u = GetFreeUser();
    if (u == 0) return 0;
    EnqUserRec* r = EnqUserAt(u);
    std::memcpy(r->Owner, k.data(), 116);
    std::u16string c = FieldText(client, 3), n = FieldText(uname, 12), t = FieldText("TX01", 20);
    std::memcpy(r->Client, c.data(), 6);
    std::memcpy(r->Uname, n.data(), 24);
    std::memcpy(r->Tcode, t.data(), 40);
    InsertUserHash(u);
    return u;
  }
};

}  // namespace qtest
