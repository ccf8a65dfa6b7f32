// One lock request of the client call as the road tests send it: owner n
// ("OWNER-n", update owner "UPD-n", client 100, MILLER, TX01, EOBJ) on one
// granule or on several; waits for the answer.
#pragma once
#include <string>
#include <vector>

#include "enq/extform_fixture.h"
#include "support/owner.h"

namespace enctest {

// The same on any granules (none: a release of everything).
inline int LockAsGranules(ORV_UTF16 op, int owner, const std::vector<exttest::Gra>& gras,
                          EnqCollisionInfo* coll = nullptr) {
  const std::u16string n(1, char16_t(u'0' + owner));
  const lktest::TestOwner o(u"OWNER-" + n, u"UPD-" + n);
  std::vector<EnqGranule> g;
  for (const exttest::Gra& x : gras) g.push_back(lktest::Granule(x.mode, x.name, x.arg));
  EnqCollisionInfo local{};
  return o.Request(op, g, 1, coll != nullptr ? coll : &local);
}

inline int LockAs(ORV_UTF16 op, int owner, const char16_t* name, const char16_t* arg, ORV_UTF16 mode = u'E',
                  EnqCollisionInfo* coll = nullptr) {
  return LockAsGranules(op, owner, {{mode, name, arg}}, coll);
}

}  // namespace enctest
