// Helpers of the administration tests' helper processes: the set-up of a
// process on the LOCAL road with the table's parameters, and one request of
// the client call for one owner and one granule.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "diag/trace.h"
#include "enq/enq.h"
#include "locktab/lktest.h"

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
  using lttest::Field;
  std::u16string u = Field(user, 58), v = Field("UPD-" + user, 58), c = u"001", n = Field(user, 12),
                 t = Field("TX", 20), o = Field("OBJ", 16);
  EnqGranule g{};
  g.Mode[0] = u'E';
  std::u16string name = Field("TABLE", 30), arg = Field(key.empty() ? "KEY-" + user : key, 150);
  memcpy(g.Name, name.data(), 60);
  memcpy(g.Arg, arg.data(), 300);
  EnqOwnerBlock b{};
  b.User = u.c_str();
  b.UsVB = v.c_str();
  b.UsTp = u'2';
  b.Client = c.c_str();
  b.Uname = n.c_str();
  b.Tcode = t.c_str();
  b.Obj = o.c_str();
  bool noGranule = op == u'3' || op == u'P';
  return EnCcEnque2(op, 0, noGranule ? 0 : 1, &b, 1, &g, nullptr);
}

}  // namespace admtest
