// Helpers of the administration tests' helper processes: the set-up of a
// process on the LOCAL road with the table's parameters, and one request of
// the client call for one owner and one granule.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "diag/trace.h"
#include "enq/enq.h"
#include "locktab/lktest.h"
#include "support/owner.h"

namespace admtest {

// Parameters of a small table plus `extra`; the trace at `level` into `trace`
// ("" for none).
inline void RoadSetUp(std::map<std::string, std::string> extra, const std::string& trace = "", int level = 0) {
  extra.emplace("enque/table_size", "600");
  lttest::SetParams(extra);
  FILE* f = fopen(trace.empty() ? "/dev/null" : trace.c_str(), "w");
  if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
  TrcFileEnq = TrcFileDefault = f;
  TrcLevel = level;
  EnqId_SuppressIpc();
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
}

// One request of the client call: owner `user` (owner type '2': as update
// owner "UPD-<user>" too), one granule "TABLE"/`key` of mode 'E' (none for
// '3' and 'P').
inline int ClientOp(ORV_UTF16 op, const std::string& user, const std::string& key = "") {
  using lktest::U16;
  const lktest::TestOwner o(U16(user), U16("UPD-" + user), u'2', U16(user), u"TX", u"OBJ", u"001");
  const EnqGranule g = lktest::Granule(u'E', "TABLE", key.empty() ? "KEY-" + user : key);
  bool noGranule = op == u'3' || op == u'P';
  return o.Request(op, {&g, 1}, noGranule ? 0 : 1);
}

}  // namespace admtest
