// Fuzz target of the external request form: arbitrary bytes, received with
// exactly their length, go to the form's check and readers, to the server side
// (EnqueRequest2, with and without a query buffer) and to the request
// description. The operations run on the DUMMY and REMOTE_TASKHANDLER
// locations, so no table is needed; the trace is on at level 3 (into
// /dev/null) so that the printouts read what the readers accepted.
//
// With LK_FUZZ_SEEDS=<dir> the start-up writes a few sound forms there as seeds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "enq/enq.h"
#include "text/byteorder.h"

namespace {

void putField(ORV_UTF16* f, const char16_t* s, size_t n) {
  size_t i = 0;
  for (; i < n && s[i] != 0; i++) f[i] = s[i];
  for (; i < n; i++) f[i] = u' ';
  f[n] = 0;
}

// A request record of `op` with `n` granules, written as the dispatcher does.
std::vector<uint8_t> soundForm(ORV_UTF16 op, int n) {
  EnqGlobalRequest& r = EnqGlobalReq;
  memset(&r, 0, sizeof r);
  r.OpCode[0] = op;
  r.OpMode[0] = u'1';
  r.WildcardChar[0] = u'@';
  putField(r.User, u"OWNER", ENQ_KEY_LN);
  putField(r.UsVB, u"UPD", ENQ_KEY_LN);
  putField(r.UsTp, u"2", 1);
  putField(r.Obj, u"OBJ", ENQ_OBJ_LN);
  putField(r.Client, u"100", ENQ_CLIENT_LN);
  putField(r.Uname, u"USER", ENQ_UNAME_LN);
  putField(r.Tcode, u"TX", ENQ_TCODE_LN);
  r.ActGranules = n;
  for (int i = 0; i < n; i++) {
    putField(r.Granule[i].Mode, u"E", 1);
    putField(r.Granule[i].Name, u"TAB", ENQ_NAME_LN);
    putField(r.Granule[i].Arg, u"KEY", ENQ_ARG_LN);
  }
  std::vector<uint8_t> b(16384, 0);
  To_External(b.data(), int32_t(b.size()));
  Stat_To_External(b.data(), int32_t(b.size()));
  b[3] = 1;
  b[6] = 0x3C;
  b[7] = 0xB4;
  b.resize(OrvGetBe32(&b[34]));
  return b;
}

void writeSeeds(const char* dir) {
  struct Seed {
    const char* name;
    std::vector<uint8_t> bytes;
  } seeds[] = {
      {"lock2", soundForm(u'1', 2)}, {"stat", soundForm(u'0', 0)}, {"deque1", soundForm(u'2', 1)},
      {"perm", soundForm(u'P', 0)},  {"query", {}},               {"enveloped", {}},
  };
  seeds[4].bytes.assign(1096, 0);
  seeds[4].bytes[3] = 1, seeds[4].bytes[6] = 0x3C, seeds[4].bytes[7] = 0xB4, seeds[4].bytes[41] = 'Q';
  seeds[5].bytes.assign(20, 0);
  seeds[5].bytes[1] = 1;
  std::vector<uint8_t> inner = soundForm(u'K', 2);
  seeds[5].bytes.insert(seeds[5].bytes.end(), inner.begin(), inner.end());
  for (const Seed& s : seeds) {
    std::string path = std::string(dir) + "/" + s.name;
    if (FILE* f = fopen(path.c_str(), "wb")) {
      fwrite(s.bytes.data(), 1, s.bytes.size(), f);
      fclose(f);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvparam_quiet();
  // A stream of our own: the trace's named open refuses a device, and
  // its fallback, standard error, would carry every line into the log.
  FILE* trace = DpTrcSetFile(fopen("/dev/null", "we"), 3);
  TrcFileEnq = TrcFileDefault = TrcFileIpc = trace;
  EnqParamsOnce();
  if (const char* dir = getenv("LK_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // Exactly the received bytes on the heap: one byte more read is a finding.
  int32_t len = int32_t(size);
  std::vector<uint8_t> in(data, data + size);
  uint8_t knob = size > 0 ? data[size - 1] : 0;

  EnqCheckExternal(in.data(), len);
  From_External(in.data(), len);
  Stat_From_External(in.data(), len);

  std::vector<uint8_t> req(in);
  std::vector<uint8_t> qry(size_t(knob) * 16);
  ProcessLocation = knob & 1 ? ENQ_COM_REMOTE_TASKHANDLER : ENQ_COM_DUMMY;
  int32_t rspLen = 0, qryLen = 0;
  EnqueRequest2(req.data(), len, &rspLen, knob & 2 ? qry.data() : nullptr, int32_t(qry.size()), &qryLen);
  if (rspLen < 0 || rspLen > len) abort();  // an answer never exceeds the request buffer

  std::vector<uint8_t> out(size_t(knob) + 1);
  ORV_UTF16** table = nullptr;
  int isQuery = 0;
  EnqGetRequestInfo(in.data(), len, out.data(), int32_t(out.size()), &table, &isQuery);
  return 0;
}
