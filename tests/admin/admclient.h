// Helpers of the administration tests' helper processes: one request of the
// client call for one owner and one granule (a process on the LOCAL road is
// set up by lttest::RoadSetUp).
#pragma once

#include <string>

#include "enq/enq.h"
#include "locktab/lktest.h"
#include "support/owner.h"

namespace admtest {

// One request of the client call: owner `user` (owner type '2': as update
// owner "UPD-<user>" too), one granule "TABLE"/`key` of `mode` (none for
// '3' and 'P').
inline int ClientOp(ORV_UTF16 op, const std::string& user, const std::string& key = "", ORV_UTF16 mode = u'E') {
  using lktest::U16;
  const lktest::TestOwner o(U16(user), U16("UPD-" + user), u'2', U16(user), u"TX", u"OBJ", u"001");
  const EnqGranule g = lktest::Granule(mode, "TABLE", key.empty() ? "KEY-" + user : key);
  bool noGranule = op == u'3' || op == u'P';
  return o.Request(op, {&g, 1}, noGranule ? 0 : 1);
}

}  // namespace admtest
