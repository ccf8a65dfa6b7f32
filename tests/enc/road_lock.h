// One lock request of the client call as the road tests send it: owner n
// ("OWNER-n", update owner "UPD-n", client 100, MILLER, TX01, EOBJ) on one
// granule or on several; waits for the answer.
#pragma once
#include <string>
#include <vector>

#include "enq/extform_fixture.h"

namespace enctest {

// The same on any granules (none: a release of everything).
inline int LockAsGranules(ORV_UTF16 op, int owner, const std::vector<exttest::Gra>& gras,
                          EnqCollisionInfo* coll = nullptr) {
  using exttest::Pad;
  std::u16string user = Pad(u"OWNER-" + std::u16string(1, char16_t(u'0' + owner)), ENQ_KEY_LN);
  std::u16string usvb = Pad(u"UPD-" + std::u16string(1, char16_t(u'0' + owner)), ENQ_KEY_LN);
  std::u16string client = u"100", uname = Pad(u"MILLER", 12), tcode = Pad(u"TX01", 20), obj = Pad(u"EOBJ", 16);
  std::vector<EnqGranule> g(gras.size());
  for (size_t i = 0; i < gras.size(); ++i) {
    exttest::PutField(g[i].Mode, std::u16string(1, gras[i].mode), 1);
    exttest::PutField(g[i].Name, gras[i].name, ENQ_NAME_LN);
    exttest::PutField(g[i].Arg, gras[i].arg, ENQ_ARG_LN);
  }
  EnqOwnerBlock b{};
  b.User = user.c_str();
  b.UsVB = usvb.c_str();
  b.UsTp = u'2';
  b.Client = client.c_str();
  b.Uname = uname.c_str();
  b.Tcode = tcode.c_str();
  b.Obj = obj.c_str();
  EnqCollisionInfo local{};
  return EnCcEnque2(op, 0, 1, &b, int32_t(g.size()), g.empty() ? nullptr : g.data(), coll != nullptr ? coll : &local);
}

inline int LockAs(ORV_UTF16 op, int owner, const char16_t* name, const char16_t* arg, ORV_UTF16 mode = u'E',
                  EnqCollisionInfo* coll = nullptr) {
  return LockAsGranules(op, owner, {{mode, name, arg}}, coll);
}

}  // namespace enctest
