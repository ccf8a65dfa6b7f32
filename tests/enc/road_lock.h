// One lock request of the client call as the road tests send it: owner n
// ("OWNER-n", update owner "UPD-n", client 100, MILLER, TX01, EOBJ) on one
// granule; waits for the answer.
#pragma once
#include <string>

#include "enq/extform_fixture.h"

namespace enctest {

inline int LockAs(ORV_UTF16 op, int owner, const char16_t* name, const char16_t* arg, ORV_UTF16 mode = u'E',
                  EnqCollisionInfo* coll = nullptr) {
  using exttest::Pad;
  std::u16string user = Pad(u"OWNER-" + std::u16string(1, char16_t(u'0' + owner)), ENQ_KEY_LN);
  std::u16string usvb = Pad(u"UPD-" + std::u16string(1, char16_t(u'0' + owner)), ENQ_KEY_LN);
  std::u16string client = u"100", uname = Pad(u"MILLER", 12), tcode = Pad(u"TX01", 20), obj = Pad(u"EOBJ", 16);
  EnqGranule g{};
  exttest::PutField(g.Mode, std::u16string(1, mode), 1);
  exttest::PutField(g.Name, name, ENQ_NAME_LN);
  exttest::PutField(g.Arg, arg, ENQ_ARG_LN);
  EnqOwnerBlock b{};
  b.User = user.c_str();
  b.UsVB = usvb.c_str();
  b.UsTp = u'2';
  b.Client = client.c_str();
  b.Uname = uname.c_str();
  b.Tcode = tcode.c_str();
  b.Obj = obj.c_str();
  EnqCollisionInfo local{};
  return EnCcEnque2(op, 0, 1, &b, 1, &g, coll != nullptr ? coll : &local);
}

}  // namespace enctest
