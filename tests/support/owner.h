// An owner of the client call (EnCcEnque2) in tests and benchmarks: the texts
// of its owner block, each blank-filled to its field width (FieldText,
// support/text16.h) and kept alive for the call, and granules built from
// table name and argument.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "enq/enq.h"
#include "support/text16.h"

namespace lktest {

// A granule of lock mode `mode` on table `name` and argument `arg`.
inline EnqGranule Granule(ORV_UTF16 mode, std::u16string_view name, std::u16string_view arg) {
  EnqGranule g{};
  g.Mode[0] = mode;
  FieldText(name, ENQ_NAME_LN).copy(g.Name, ENQ_NAME_LN);
  FieldText(arg, ENQ_ARG_LN).copy(g.Arg, ENQ_ARG_LN);
  return g;
}
inline EnqGranule Granule(ORV_UTF16 mode, std::string_view name, std::string_view arg) {
  return Granule(mode, std::u16string_view(U16(name)), std::u16string_view(U16(arg)));
}

struct TestOwner {
  std::u16string user, usvb, client, uname, tcode, obj;
  ORV_UTF16 usTp;

  // The keys and texts as given, blank-filled; `client` is three units.
  TestOwner(std::u16string_view user, std::u16string_view usvb, ORV_UTF16 usTp = u'2',
            std::u16string_view uname = u"MILLER", std::u16string_view tcode = u"TX01",
            std::u16string_view obj = u"EOBJ", std::u16string_view client = u"100")
      : user(FieldText(user, ENQ_KEY_LN)), usvb(FieldText(usvb, ENQ_KEY_LN)),
        client(FieldText(client, ENQ_CLIENT_LN)), uname(FieldText(uname, ENQ_UNAME_LN)),
        tcode(FieldText(tcode, ENQ_TCODE_LN)), obj(FieldText(obj, ENQ_OBJ_LN)), usTp(usTp) {}

  EnqOwnerBlock Block() const {
    EnqOwnerBlock b{};
    b.User = user.c_str();
    b.UsVB = usvb.c_str();
    b.UsTp = usTp;
    b.Client = client.c_str();
    b.Uname = uname.c_str();
    b.Tcode = tcode.c_str();
    b.Obj = obj.c_str();
    return b;
  }
  // One request of the client call on granules `g` (none: the call's null
  // array); the collision data go to `coll` when given.
  int Request(ORV_UTF16 opcode, std::span<const EnqGranule> g, uint32_t sync = 1,
              EnqCollisionInfo* coll = nullptr) const {
    EnqOwnerBlock b = Block();
    return EnCcEnque2(opcode, 0, sync, &b, int32_t(g.size()), g.empty() ? nullptr : g.data(), coll);
  }
};

}  // namespace lktest
