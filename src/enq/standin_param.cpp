// stand-in: the real enqueue parameters read every profile parameter of the
// client once, derive the location for OPTIMIZE from the work-process
// parameters, connect to a standalone server and set the clock slot. This one
// only matches enque/process_location against the location names (upper-cased)
// and takes OPTIMIZE as its built-in derivation ends, REMOTE_TASKHANDLER.
#include "diag/param.h"
#include "enq/client_standin.h"

ORV_UTF16 EnqWildcardChar = u'@';

int EnqParams() {
  static bool done = false;
  if (done) return 1;
  done = true;
  const ORV_UTF16* value = orvparam_value(u"enque/process_location");
  if (value == nullptr) return 1;
  char name[49];
  int n = 0;
  for (; n < 48 && value[n] != 0; ++n) {
    ORV_UTF16 u = value[n];
    name[n] = static_cast<char>(u >= u'a' && u <= u'z' ? u - 32 : (u < 0x80 ? u : '?'));
  }
  name[n] = 0;
  for (const EnqLocationEntry* e = EnqLocationTable; e->Name != nullptr; ++e) {
    bool same = true;
    for (int i = 0; same && (e->Name[i] != 0 || name[i] != 0); ++i) same = e->Name[i] == name[i];
    if (same && e->Value != ENQ_COM_INVALID) {
      ProcessLocation = e->Value == ENQ_COM_OPTIMIZE ? ENQ_COM_REMOTE_TASKHANDLER : e->Value;
      break;
    }
  }
  return 1;
}
