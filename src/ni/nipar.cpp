// NI parameters: the typed parameter record, the global switches read and
// written by id (with their datatypes, bounds and trace lines), their older
// untyped forms, and the handle parameters of the core.
#include <cstdlib>
#include <cstring>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "text/u16.h"

using ni::G;

namespace {

NI_RC badParam(const ORV_UTF16* who, const ORV_UTF16* cond, int line) {
  // Passes kParModule so every refusal of this file is reported under the parameter module.
  return ni::PubBadParam(who, cond, line, ni::kParModule);
}

NI_RC unknownParam(const ORV_UTF16* who, int id, int line) {
  // Writes both the error information and an error trace line; the code NIEINVAL is returned by
  // the caller as well.
  ni::ErrReport(ni::kParModule, line, NIEINVAL, NI_TXT_CALLER, u"%s: param %d unknown", who, id);
  DPTRC_ERR(TrcFileDefault, u"%s: param %d unknown\n", who, id);
  return NIEINVAL;
}

const ORV_UTF16* typeCond(uint8_t type) {
  switch (type) {
    case NI_DT_BOOL: return u"pParamData->datatype != NI_DT_BOOL";
    case NI_DT_RAW: return u"pParamData->datatype != NI_DT_RAW";
    case NI_DT_USHORT: return u"pParamData->datatype != NI_DT_USHORT";
    case NI_DT_UINT: return u"pParamData->datatype != NI_DT_UINT";
    case NI_DT_NODEADDR: return u"pParamData->datatype != NI_DT_NODEADDR";
    case NI_DT_VOIDPTR: return u"pParamData->datatype != NI_DT_VOIDPTR";
    // The default covers NI_DT_UCPTR and any datatype not listed above.
    default: return u"pParamData->datatype != NI_DT_UCPTR";
  }
}

// The datatype each global id carries (0: any, read as UINT).
uint8_t typeOf(int id) {
  switch (id) {
    case NIP_PORTRANGE: case NIP_CONNLOCAL: case NIP_TRACE_ALL: case NIP_INC_SERV_NO:
    case NIP_CONT_IN_RANDE:
      return NI_DT_BOOL;
    case NIP_MAXPORT: case NIP_MINPORT: return NI_DT_USHORT;
    case NIP_CACHE_CTL: return NI_DT_RAW;
    case NIP_UDS_PATH: return NI_DT_UCPTR;
    case NIP_LOCAL_ADDR: return NI_DT_NODEADDR;
    case NIP_DNS_TIMEFUNC: return NI_DT_VOIDPTR;
    // These two ids accept a record of any datatype on set and read value.uint_val from it; on get
    // they report NI_DT_UINT.
    case NIP_QUEUE_LEN: case NIP_DNS_TRACE_LIMIT: return 0;
    default: return NI_DT_UINT;
  }
}

const ORV_UTF16* onOff(uint8_t v) { return v ? u"on" : u"off"; }

// The caches' printable form into the trace; the buffer doubles until the
// whole text fits. A failed dump is traced, not returned.
NI_RC dumpCaches(const ORV_UTF16* who) {
  // Sizes run 24576, 49152, 98304 units and so on; a new buffer is taken each round until the
  // printer reports the whole text done or fails.
  for (int units = 24576;; units *= 2) {
    ORV_UTF16* buf = static_cast<ORV_UTF16*>(malloc(sizeof(ORV_UTF16) * static_cast<size_t>(units)));
    if (!buf) {
      int bytes = units * static_cast<int>(sizeof(ORV_UTF16));
      ni::ErrReport(ni::kParModule, __LINE__, NIEINTERN, nullptr, u"%s: malloc failed for %d bytes", who, bytes);
      DPTRC_SYSERR(TrcFileDefault, u"%s: malloc failed for %d bytes\n", who, bytes);
      return NIEINTERN;
    }
    int len = units;
    uint8_t done = 0;
    // len tells the printer how many units buf holds; done stays 0 when the text did not fit,
    // which sends the loop round again with double the size.
    NI_RC rc = NiHBufPrintBuf(buf, &len, &done);
    if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: dump failed (rc=%d)\n", who, rc);
    else if (done) DPTRC(TrcFileDefault, 1, u"\n%s\n", buf);
    free(buf);
    // A failed print ends the dump with 0 after the error trace; only a failed malloc returns an
    // error code.
    if (rc != 0 || done) return 0;
  }
}

// A path must be shorter than this: 104 units plus the terminator is the longest accepted.
constexpr int kUdsPathMax = 105;

NI_RC setQtest(const ORV_UTF16* who, uint32_t value) {
  NI_PARAMS* p = NiIParams();
  // The low 8 bits are the percentage and the next 16 bits the count; bits 24 to 31 are ignored.
  // E.g. 818 is (3 << 8) | 50: count 3, percent 50.
  int percent = static_cast<int>(value & 0xFF), count = static_cast<int>((value >> 8) & 0xFFFF);
  // A non-zero value with an out-of-range part is traced as illegal and then falls into the
  // switch-off below rather than being refused.
  if (value != 0 && (percent == 0 || percent > 100 || count == 0))
    DPTRC(TrcFileDefault, 1, u"%s: illegal value (%d, %d) ~ %d for NIP_QTEST\n", who, count,
          percent, static_cast<int>(value));
  // Switching off clears both fields and returns 0, so a bad value never fails the call.
  if (value == 0 || percent == 0 || percent > 100 || count == 0) {
    p->qtestProb = 0;
    p->qtestCount = 0;
    DPTRC(TrcFileDefault, 1, u"%s: switch NIP_QTEST off\n", who);
    return 0;
  }
  p->qtestProb = static_cast<uint8_t>(percent);
  p->qtestCount = static_cast<uint16_t>(count);
  // A valid setting clears G.qtestBlocked.
  G.qtestBlocked = 0;
  DPTRC(TrcFileDefault, 1, u"%s: set NIP_QTEST to (%d, %d) ~ %d\n", who, count, percent,
        static_cast<int>(value));
  return 0;
}

// The setter's work under the parameter section; a refusal is reported
// after the section is left (rc != 0 and cond / msg set).
NI_RC setGlobal(const ORV_UTF16* who, NI_PARAM_DATA* d) {
  NI_PARAMS* p = NiIParams();
  uint8_t want = typeOf(d->param_id);
  // A datatype check happens only for ids with a fixed datatype; for ids typed 0 any datatype
  // passes.
  if (want != 0 && d->datatype != want) return badParam(who, typeCond(want), __LINE__);
  switch (d->param_id) {
    case NIP_PORTRANGE:
      // Any non-zero byte is stored as 1, so the getter reads back 0 or 1.
      p->portRange = d->value.raw_val ? 1 : 0;
      DPTRC(TrcFileDefault, 2, u"%s: switch NIP_PORTRANGE %s\n", who, onOff(p->portRange));
      return 0;
    case NIP_MAXPORT:
      p->maxPort = d->value.ushort_val;
      DPTRC(TrcFileDefault, 2, u"%s: set NIP_MAXPORT %d\n", who, p->maxPort);
      return 0;
    case NIP_MINPORT:
      // Values 0 and 1 are both stored as 1; e.g. 0 reads back as 1.
      p->minPort = d->value.ushort_val < 2 ? 1 : d->value.ushort_val;
      DPTRC(TrcFileDefault, 2, u"%s: set NIP_MINPORT %d\n", who, p->minPort);
      return 0;
    case NIP_CACHE_CTL:
      // raw_val 0 dumps the caches into the trace, 1 flushes them, and any other opcode is refused
      // with NIEINVAL.
      if (d->value.raw_val == 0) return dumpCaches(who);
      if (d->value.raw_val == 1) return NiIFlush();
      ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: opcode %d unknown", who, d->value.raw_val);
      DPTRC_ERR(TrcFileDefault, u"%s: opcode %d unknown\n", who, d->value.raw_val);
      return NIEINVAL;
    case NIP_FRAGTEST:
      p->fragTest = d->value.uint_val;
      if (p->fragTest)
        DPTRC(TrcFileDefault, 1, u"%s: switch NIP_FRAGTEST to %d\n", who,
              static_cast<int>(p->fragTest));
      else DPTRC(TrcFileDefault, 1, u"%s: switch NIP_FRAGTEST off\n", who);
      return 0;
    case NIP_CONNLOCAL:
      // Unlike NIP_PORTRANGE, the byte is stored as given, so 2 reads back as 2.
      p->connLocal = d->value.raw_val;
      DPTRC(TrcFileDefault, 2, u"%s: switch NIP_CONNLOCAL %s%s\n", who, onOff(p->connLocal),
            u" (not supported by platform)");
      return 0;
    case NIP_UDS_PATH: {
      const ORV_UTF16* path = d->value.ucptr_val;
      if (!path) return badParam(who, u"pParamData->value.ucptr_val == NULL", __LINE__);
      int len = static_cast<int>(strlenU16(path));
      if (len >= kUdsPathMax) {
        ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER,
                      u"%s: path too long for param NIP_UDS_PATH (%d>=%d)", who, len, kUdsPathMax);
        DPTRC_ERR(TrcFileDefault, u"%s: path too long for param NIP_UDS_PATH (%d>=%d) '%s'\n", who,
                  len, kUdsPathMax, path);
        return NIEINVAL;
      }
      // The length plus one copies the terminator too.
      memcpyU16(NiIUdsPath(), path, static_cast<size_t>(len) + 1);
      DPTRC(TrcFileDefault, 2, u"%s: Set UDS path to %s\n", who, path);
      return 0;
    }
    case NIP_QUEUE_LEN:
      // Lengths below 5 are raised to 5: a requested 3 reads back as 5.
      p->queueLen = d->value.uint_val < 5 ? 5 : d->value.uint_val;
      DPTRC(TrcFileDefault, 2, u"%s: set NIP_QUEUE_LEN to %d\n", who,
            static_cast<int>(p->queueLen));
      return 0;
    case NIP_QTEST:
      return setQtest(who, d->value.uint_val);
    case NIP_LOCAL_ADDR: {
      p->localAddr = d->value.nodeaddr_val;
      ORV_UTF16 text[46];
      // 46 units hold the longest textual IPv6 address with its terminator.
      NiAddrToStr(&p->localAddr, text, 46, 1);
      DPTRC(TrcFileDefault, 2, u"%s: Set NIP_LOCAL_ADDR to %s\n", who, text);
      return 0;
    }
    case NIP_TRACE_ALL:
      p->traceAll = d->value.raw_val;
      DPTRC(TrcFileDefault, 2, u"%s: switch NIP_TRACE_ALL %s\n", who, onOff(p->traceAll));
      return 0;
    case NIP_INC_SERV_NO:
      p->incServNo = d->value.raw_val ? 1 : 0;
      DPTRC(TrcFileDefault, 2, u"%s: switch NIP_INC_SERV_NO to %s\n", who,
            p->incServNo ? u"inc" : u"dec");
      return 0;
    case NIP_CONT_IN_RANDE:
      p->contInRange = d->value.raw_val ? 1 : 0;
      DPTRC(TrcFileDefault, 2, u"%s: switch NIP_CONT_IN_RANDE %s\n", who, onOff(p->contInRange));
      return 0;
    case NIP_POLL_TRACE:
      p->pollTrace = d->value.uint_val;
      if (p->pollTrace)
        DPTRC(TrcFileDefault, 1, u"%s: switch poll/select trace to %d\n", who,
              static_cast<int>(p->pollTrace));
      else DPTRC(TrcFileDefault, 1, u"%s: switch poll/select trace off\n", who);
      return 0;
    case NIP_CACHE_INDEX:
      // These settings are range-checked and stored by their own functions, whose result is
      // returned unchanged.
      return NiISetIndexSize(d->value.uint_val);
    case NIP_CACHE_RETRY:
      return NiISetRetryTimeout(d->value.uint_val);
    case NIP_DNS_TRACE_LIMIT:
      return NiISetDNSTraceLimit(d->value.uint_val);
    case NIP_DNS_TIMEFUNC:
      return NiISetDNSTimeFunc(reinterpret_cast<NiDnsTimeFunc>(d->value.voidptr_val));
    default:
      // Ids without a case succeed without any effect.
      return 0;
  }
}

NI_RC getGlobal(const ORV_UTF16* who, NI_PARAM_DATA* d) {
  NI_PARAMS* p = NiIParams();
  int id = d->param_id;
  // Id 0, the cache control and ids above NIP_POLL_TRACE are unknown here and refused with
  // NIEINVAL.
  if (id == 0 || id == NIP_CACHE_CTL || id > NIP_POLL_TRACE) return unknownParam(who, id, __LINE__);
  if (id == NIP_UDS_PATH) {
    // The path is answered before datatype is rewritten: the caller must pass NI_DT_UCPTR and a
    // buffer large enough for the stored path, which can be up to 105 units with its terminator.
    if (d->datatype != NI_DT_UCPTR) return badParam(who, typeCond(NI_DT_UCPTR), __LINE__);
    if (!d->value.ucptr_val) return badParam(who, u"pParamData->value.ucptr_val == NULL", __LINE__);
    strcpyU16(d->value.ucptr_val, NiIUdsPath());
    return 0;
  }
  uint8_t type = typeOf(id);
  // The datatype is overwritten on output, so the caller's datatype does not matter for these ids.
  d->datatype = type ? type : static_cast<uint8_t>(NI_DT_UINT);
  switch (id) {
    case NIP_PORTRANGE: d->value.raw_val = p->portRange; break;
    case NIP_MAXPORT: d->value.ushort_val = p->maxPort; break;
    case NIP_MINPORT: d->value.ushort_val = p->minPort; break;
    case NIP_VERSION: d->value.uint_val = NI_VERSION; break;
    case NIP_FRAGTEST: d->value.uint_val = p->fragTest; break;
    case NIP_CONNLOCAL: d->value.raw_val = p->connLocal; break;
    case NIP_QUEUE_LEN: d->value.uint_val = p->queueLen; break;
    // Rebuilds the packed value from its two parts, so bits 24 to 31 of a value that was set
    // always read back as 0.
    case NIP_QTEST: d->value.uint_val = (static_cast<uint32_t>(p->qtestCount) << 8) | p->qtestProb; break;
    case NIP_LOCAL_ADDR: d->value.nodeaddr_val = p->localAddr; break;
    case NIP_TRACE_ALL: d->value.raw_val = p->traceAll; break;
    case NIP_INC_SERV_NO: d->value.raw_val = p->incServNo; break;
    case NIP_CONT_IN_RANDE: d->value.raw_val = p->contInRange; break;
    case NIP_POLL_TRACE: d->value.uint_val = p->pollTrace; break;
    case NIP_DNS_TIMEFUNC: d->value.voidptr_val = reinterpret_cast<void*>(NiIGetDNSTimeFunc()); break;
    case NIP_CACHE_INDEX: d->value.uint_val = NiIGetIndexSize(); break;
    case NIP_CACHE_RETRY: d->value.uint_val = NiIGetRetryTimeout(); break;
    case NIP_DNS_TRACE_LIMIT: d->value.uint_val = NiIGetDNSTraceLimit(); break;
    default: d->value.uint_val = 0; break;  // the reserved id and the cache settings
  }
  return 0;
}

// Any parameter call made before the layer is in use starts it through NiInit first.
NI_RC initOnDemand() { return NiIUseCount() < 1 ? NiInit() : 0; }

}  // namespace

NI_RC NiSetParamEx(NI_PARAM_DATA* pParamData) {
  static const ORV_UTF16 kWho[] = u"NiSetParamEx";
  if (!pParamData) return badParam(kWho, u"pParamData == NULL", __LINE__);
  NI_RC rc = initOnDemand();
  if (rc != 0) return rc;
  uint8_t answered = 0;
  // The buffer layer answers its own ids first; when it sets answered, its rc is the result and
  // the global switches are not touched.
  rc = NiBufISetParam(pParamData, &answered);
  if (answered) return rc;
  int id = pParamData->param_id;
  // The version and the reserved id can be read but never set; id 0 and ids above NIP_POLL_TRACE
  // are refused as well.
  if (id == 0 || id > NIP_POLL_TRACE || id == NIP_VERSION || id == NIP_RESERVED) {
    ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: param %d", kWho, id);
    return NIEINVAL;
  }
  // The section is held for the whole check and store of setGlobal, so concurrent setters and
  // getters see a switch either old or new.
  ThrCritEnter(&G.paramSection);
  rc = setGlobal(kWho, pParamData);
  ThrCritLeave(&G.paramSection);
  return rc;
}

NI_RC NiGetParamEx(NI_PARAM_DATA* pParamData) {
  static const ORV_UTF16 kWho[] = u"NiGetParamEx";
  if (!pParamData) return badParam(kWho, u"pParamData == NULL", __LINE__);
  NI_RC rc = initOnDemand();
  if (rc != 0) return rc;
  uint8_t answered = 0;
  rc = NiBufIGetParam(pParamData, &answered);
  if (answered) return rc;
  // The id check is left to getGlobal, which runs under the same section as the setter.
  ThrCritEnter(&G.paramSection);
  rc = getGlobal(kWho, pParamData);
  ThrCritLeave(&G.paramSection);
  return rc;
}

int NiGetParam(int id) {
  static const ORV_UTF16 kWho[] = u"NiGetParam";
  // The three groups decide which member of the value union is returned after a successful read.
  bool byte = id == NIP_PORTRANGE || id == NIP_CONNLOCAL || id == NIP_TRACE_ALL;
  bool ushort = id == NIP_MAXPORT || id == NIP_MINPORT;
  bool uint = id == NIP_CACHE_INDEX || id == NIP_VERSION || id == NIP_CACHE_RETRY ||
              id == NIP_RESERVED || id == NIP_FRAGTEST || id == NIP_QTEST;
  NI_PARAM_DATA d = {};
  d.param_id = static_cast<uint8_t>(id);
  // This id is refused by getGlobal, so the error trace is written and -1 returned in every case,
  // whatever rc is.
  if (id == NIP_CACHE_CTL) {
    NI_RC rc = NiGetParamEx(&d);
    DPTRC_ERR(TrcFileDefault, u"%s: NiGetParamEx failed (rc=%d;param=%d)\n", kWho, rc, id);
    return -1;
  }
  // Ids outside the three groups get the unknown report and -1 without calling NiGetParamEx.
  if (!byte && !ushort && !uint) {
    unknownParam(kWho, id, __LINE__);
    return -1;
  }
  NI_RC rc = NiGetParamEx(&d);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: NiGetParamEx failed (rc=%d;param=%d)\n", kWho, rc, id);
    return -1;
  }
  if (byte) return d.value.raw_val;
  if (ushort) return d.value.ushort_val;
  // A value above INT_MAX turns negative here and can be mistaken for the -1 error return.
  return static_cast<int>(d.value.uint_val);
}

NI_RC NiSetParam(int id, uint32_t value) {
  static const ORV_UTF16 kWho[] = u"NiSetParam";
  NI_PARAM_DATA d = {};
  d.param_id = static_cast<uint8_t>(id);
  // Each id gets its fixed datatype so the type check in setGlobal passes; byte and ushort values
  // are truncated, e.g. 70000 for NIP_MAXPORT becomes 4464.
  switch (id) {
    case NIP_PORTRANGE: case NIP_CONNLOCAL: case NIP_TRACE_ALL:
      d.datatype = NI_DT_BOOL;
      d.value.raw_val = static_cast<uint8_t>(value);
      break;
    case NIP_MAXPORT: case NIP_MINPORT:
      d.datatype = NI_DT_USHORT;
      d.value.ushort_val = static_cast<uint16_t>(value);
      break;
    case NIP_CACHE_CTL:
      d.datatype = NI_DT_RAW;
      d.value.raw_val = static_cast<uint8_t>(value);
      break;
    case NIP_CACHE_INDEX: case NIP_CACHE_RETRY: case NIP_RESERVED: case NIP_FRAGTEST: case NIP_QTEST:
      d.datatype = NI_DT_UINT;
      d.value.uint_val = value;
      break;
    default:
      ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: param %d unknown", kWho, id);
      DPTRC_ERR(TrcFileDefault, u"%s: param %d unknown\n", kWho, id);
      return NIEINVAL;
  }
  return NiSetParamEx(&d);
}

// --- handle parameters ---------------------------------------------------------------------

static NITAB_ENTRY* hdlRecord(const ORV_UTF16* who, NI_HDL hdl) {
  // A handle is accepted only when it is inside 0 to G.size - 1, the table exists and the upper
  // nibble of mType is non-zero.
  NITAB_ENTRY* rec = (hdl >= 0 && hdl < G.size && G.nitab) ? &G.nitab[hdl] : nullptr;
  if (rec && (rec->mType & 0xF0)) return rec;
  // The report goes out under the module name "nixx" instead of the parameter module.
  ni::ErrReport(u"nixx", __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: invalid hdl %d", who, hdl);
  DPTRC_WARN(TrcFileDefault, u"%s: invalid hdl %d\n", who, hdl);
  return nullptr;
}

static NI_RC invalidHdlParam(const ORV_UTF16* who, int id, NI_HDL hdl) {
  ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, NI_TXT_CALLER, u"%s: invalid param %d for hdl %d", who, id, hdl);
  DPTRC_ERR(TrcFileDefault, u"%s: invalid param %d for hdl %d\n", who, id, hdl);
  return NIEINVAL;
}

NI_RC NiSetHdlParamEx(NI_HDL hdl, NI_PARAM_DATA* d) {
  static const ORV_UTF16 kWho[] = u"NiSetHdlParam";
  NITAB_ENTRY* rec = hdlRecord(kWho, hdl);
  if (!rec) return NIEINVAL;
  if (!d) return badParam(kWho, u"pParamData == NULL", __LINE__);
  // A buffer extension's setParam is asked first, but never for listen handles; a non-zero rc is
  // returned as is, and answered ends the call with 0.
  auto setParam = NiBufExtOp(rec, &NiBufExtFuncs::setParam);
  if (setParam && rec->mType != NI_LISTEN) {
    uint8_t answered = 0;
    NI_RC rc = setParam(rec, rec->bufExt, d, &answered);
    if (rc != 0) return rc;
    if (answered) return 0;
  }
  switch (d->param_id) {
    case NIHP_SINGLE_READ:
      if (d->datatype != NI_DT_BOOL) return badParam(kWho, typeCond(NI_DT_BOOL), __LINE__);
      return NiSetSingleRead(hdl, d->value.raw_val);
    case NIHP_CHECK:
      // The check request needs no datatype and no value.
      rec->checkStatus = NI_CHECK_PING;
      return 0;
    case NIHP_BUFSTAT: {
      if (d->datatype != NI_DT_RAW) return badParam(kWho, typeCond(NI_DT_RAW), __LINE__);
      // NI_BUFSTAT_ON is the only accepted value; there is no switch-off through this call.
      if (d->value.raw_val != NI_BUFSTAT_ON)
        return badParam(kWho, u"pParamData->value.raw_val != NI_BUFSTAT_ON", __LINE__);
      DPTRC_WARN(TrcFileDefault, u"%s: call may cause problems with select sets (hdl %d)\n", kWho,
                 hdl);
      // The warning is written before the buffer layer is set up, even when NiBufIHdlInit then
      // fails.
      NI_RC rc = NiBufIHdlInit(rec);
      if (rc != 0) return rc;
      DPTRC(TrcFileDefault, ni::HdlLevel(rec), u"%s: hdl %d, bufstat %d\n", kWho, hdl,
            NI_BUFSTAT_ON);
      return 0;
    }
    default:
      // Every other id, among them NIHP_TALKMODE, NIHP_MAXQUEUE, NIHP_WARNQUEUE and
      // NIHP_ALLOC_FUNC, is refused here unless the extension answered it above.
      return invalidHdlParam(kWho, d->param_id, hdl);
  }
}

NI_RC NiGetHdlParamEx(NI_HDL hdl, NI_PARAM_DATA* d) {
  static const ORV_UTF16 kWho[] = u"NiGetHdlParamEx";
  NITAB_ENTRY* rec = hdlRecord(kWho, hdl);
  if (!rec) return NIEINVAL;
  if (!d) return badParam(kWho, u"pParamData == NULL", __LINE__);
  auto getParam = NiBufExtOp(rec, &NiBufExtFuncs::getParam);
  if (getParam && rec->mType != NI_LISTEN) {
    uint8_t answered = 0;
    NI_RC rc = getParam(rec, rec->bufExt, d, &answered);
    if (rc != 0) return rc;
    if (answered) return 0;
  }
  // The core itself knows only the single-read flag, and only for handles that are not listening;
  // every other id must be answered by the extension.
  if (d->param_id == NIHP_SINGLE_READ && rec->mType != NI_LISTEN) {
    d->datatype = NI_DT_BOOL;
    d->value.raw_val = rec->con.singleRead;
    return 0;
  }
  return invalidHdlParam(kWho, d->param_id, hdl);
}

NI_RC NiGetHdlParam(NI_HDL hdl, int id, uint32_t* pValue) {
  static const ORV_UTF16 kWho[] = u"NiGetHdlParam";
  if (!pValue) return badParam(kWho, u"pValue == NULL", __LINE__);
  NI_PARAM_DATA d = {};
  d.param_id = static_cast<uint8_t>(id);
  NI_RC rc = NiGetHdlParamEx(hdl, &d);
  if (rc != 0) return rc;
  // The queue ids are read from value.uint_val, which only the extension can fill; an id the
  // extension answered but this switch lacks is still refused.
  switch (id) {
    case NIHP_SINGLE_READ: *pValue = d.value.raw_val; return 0;
    case NIHP_MAXQUEUE: case NIHP_WARNQUEUE: *pValue = d.value.uint_val; return 0;
    default: return invalidHdlParam(kWho, id, hdl);
  }
}

// pValue points to a uint8_t for the raw ids and to a uint32_t for the queue ids; for
// NIHP_ALLOC_FUNC the pointer itself is the value.
NI_RC NiSetHdlParam(NI_HDL hdl, int id, void* pValue) {
  static const ORV_UTF16 kWho[] = u"NiSetHdlParam";
  if (!pValue) return badParam(kWho, u"pValue == NULL", __LINE__);
  NI_PARAM_DATA d = {};
  d.param_id = static_cast<uint8_t>(id);
  // NIHP_SINGLE_READ is not among these ids, so it is refused here and can be set only through
  // NiSetHdlParamEx.
  switch (id) {
    case NIHP_TALKMODE: case NIHP_BUFSTAT:
      d.datatype = NI_DT_RAW;
      d.value.raw_val = *static_cast<uint8_t*>(pValue);
      break;
    case NIHP_MAXQUEUE: case NIHP_WARNQUEUE:
      d.datatype = NI_DT_UINT;
      d.value.uint_val = *static_cast<uint32_t*>(pValue);
      break;
    case NIHP_ALLOC_FUNC:
      d.datatype = NI_DT_ALLOCFUNC;
      d.value.voidptr_val = pValue;
      break;
    default:
      return invalidHdlParam(kWho, id, hdl);
  }
  return NiSetHdlParamEx(hdl, &d);
}
