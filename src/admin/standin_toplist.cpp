// stand-in: the real special information requests deliver the top list of lock
// entries ("#01_001") or the history report ("#01_002") through the line
// callback, or clear the top history ("#01_003"). This one answers 8 with an
// error trace line and delivers nothing.
#include "admin/scanstr.h"
#include "diag/trace.h"

int SpecialInfo(const ORV_UTF16* name, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*) {
  DPTRC_ERR(TrcFileEnq, u"SpecialInfo: %.7s not available", name);
  return 8;
}
