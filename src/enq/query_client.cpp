// The query client: sends a listing to the server of a remote location (or
// through the in-process road) in the query form, checks every answer, expands
// its rows into the line callback and fetches the snapshot's packages until no
// row is outstanding.
//
// Byte order: the client writes big-endian until an answer has shown that the
// server shares its own order (Magic Srv tags equal to its constants), and
// reads every answer by the answer's Magic Msg tags.
#include <cstdlib>
#include <cstring>

#include "diag/trace.h"
#include "enqdef/extform.h"
#include "enqdef/opcodes.h"
#include "enq/param.h"
#include "enqdef/query.h"
#include "enqdef/request.h"
#include "enqdef/services.h"
#include "text/byteorder.h"

namespace {

const char16_t kCli[] = u"EnqueQueryRemote";

// The server's tags of the last answer (0 until one arrived).
uint32_t srvTagInt = 0;
ORV_UTF16 srvTagChar = 0;
EnqQueryServerFn serverFn = nullptr;
uint8_t* shortcutRsp = nullptr;

bool serverSharesInts() { return srvTagInt == uint32_t(ENQ_QRY_MAGIC_INT); }
bool serverSharesChars() { return srvTagChar == ORV_UTF16(ENQ_QRY_MAGIC_CHAR); }

uint32_t host32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
ORV_UTF16 hostUnit(const uint8_t* p) {
  ORV_UTF16 v;
  std::memcpy(&v, p, 2);
  return v;
}
void putHost32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void putHostUnit(uint8_t* p, ORV_UTF16 v) { std::memcpy(p, &v, 2); }

void putText(uint8_t* p, const ORV_UTF16* s, int32_t n, bool be) {
  for (int32_t i = 0; i < n; ++i) {
    if (be) OrvPutBe16(p + 2 * i, s[i]);
    else putHostUnit(p + 2 * i, s[i]);
  }
}
void fillText(uint8_t* p, ORV_UTF16 c, int32_t n, bool be) {
  for (int32_t i = 0; i < n; ++i) putText(p + 2 * i, &c, 1, be);
}

// The request form of a new query in host order; the tags say so once they
// are set by writeOrder.
void buildForm(uint8_t* f, const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client,
               const ORV_UTF16* uname) {
  std::memset(f, 0, 1980);
  EnqQryPut32(f + QF_VERSION, ENQ_QRY_VERSION, true);
  EnqQryPut32(f + QF_IDENT, ENQ_QRY_IDENT, true);
  putHostUnit(f + QF_MAGIC_CLI_C, ORV_UTF16(ENQ_QRY_MAGIC_CHAR));
  putHostUnit(f + QF_MAGIC_SRV_C, u' ');
  putHost32(f + QF_MAGIC_CLI_I, uint32_t(ENQ_QRY_MAGIC_INT));
  EnqQryPut32(f + QF_SIZE, ENQ_QRY_HDR_SIZE, true);
  OrvPutBe16(f + QF_OPCODE, OPCODE_QUERY);
  OrvPutBe16(f + QF_OPMODE, u'1');
  putHost32(f + QF_QVERSION, 1);
  putHost32(f + QF_OP, ENQ_QRY_OP_START);
  putHost32(f + QF_SUBOP, 1);
  uint32_t stamp[3];
  EnqNewStamp(stamp, nullptr);
  for (int i = 0; i < 3; ++i) putHost32(f + QF_CLIENTID + 4 * i, stamp[i]);
  putHostUnit(f + QF_WILDCARD, EnqGlobalReq.WildcardChar[0]);
  fillText(f + QF_MYUSER, u'?', ENQ_KEY_LN, false);
  fillText(f + QF_MYUSVB, u'?', ENQ_KEY_LN, false);
  fillText(f + QF_MYCLI, u'?', ENQ_CLIENT_LN, false);
  fillText(f + QF_MYUNAME, u'?', ENQ_UNAME_LN, false);
  fillText(f + QF_MYTCODE, u'?', ENQ_TCODE_LN, false);
  EnqQryPut32(f + QF_MAXSELECT, 0x7fffffff, true);
  putText(f + QF_CLIENT, client, ENQ_CLIENT_LN, false);
  putText(f + QF_UNAME, uname, ENQ_UNAME_LN, false);
  putText(f + QF_NAME, name, ENQ_NAME_LN, false);
  putText(f + QF_ARG, arg, ENQ_ARG_LN, false);
}

// Converts a host-order form into the order the server is known to share, and
// sets the Magic Msg tags to match.
void writeOrder(uint8_t* f) {
  bool intsBE = !serverSharesInts(), textsBE = !serverSharesChars();
  for (int32_t o = QF_QVERSION; o < QF_INTS_END; o += 4) EnqQryPut32(f + o, host32(f + o), intsBE);
  if (textsBE)
    for (int32_t o = QF_INTS_END; o < QF_TEXTS_END; o += 2) OrvPutBe16(f + o, hostUnit(f + o));
  putHost32(f + QF_MAGIC_MSG_I, intsBE ? 0 : uint32_t(ENQ_QRY_MAGIC_INT));
  putHostUnit(f + QF_MAGIC_MSG_C, textsBE ? 0 : ORV_UTF16(ENQ_QRY_MAGIC_CHAR));
  DPTRC(TrcFileEnq, 3, u"Query Req Size=%d, TAGs Own=%x  %c, Server=%x %c\n", int(ENQ_QRY_HDR_SIZE),
        unsigned(ENQ_QRY_MAGIC_INT), ORV_UTF16(ENQ_QRY_MAGIC_CHAR), unsigned(srvTagInt), srvTagChar);
}

// The answer header in host terms.
struct Answer {
  bool intsBE, textsBE;
  int32_t size, result, version, op, rtc, rowsOfs, rowsAct, rowsOut, snapId;
  uint32_t snapStamp[3];
};

void learnServer(const uint8_t* a) {
  uint32_t ti = host32(a + QF_MAGIC_SRV_I);
  ORV_UTF16 tc = hostUnit(a + QF_MAGIC_SRV_C);
  if (srvTagInt != 0 && ti != srvTagInt)
    DPTRC(TrcFileEnq, 1, u"%s: server int-byteorder has changed (%d -> %d", kCli, int(srvTagInt), int(ti));
  if (srvTagChar != 0 && tc != srvTagChar)
    DPTRC(TrcFileEnq, 1, u"%s: server char-byteorder has changed (%c -> %c", kCli, srvTagChar, tc);
  srvTagInt = ti;
  srvTagChar = tc;
}

Answer readAnswer(const uint8_t* a) {
  Answer r{};
  r.intsBE = host32(a + QF_MAGIC_MSG_I) != uint32_t(ENQ_QRY_MAGIC_INT);
  r.textsBE = hostUnit(a + QF_MAGIC_MSG_C) != ORV_UTF16(ENQ_QRY_MAGIC_CHAR);
  r.size = int32_t(EnqQryGet32(a + QF_SIZE, true));
  r.result = int16_t(OrvGetBe16(a + QF_RESULT));
  r.version = int32_t(EnqQryGet32(a + QF_QVERSION, r.intsBE));
  r.op = int32_t(EnqQryGet32(a + QF_OP, r.intsBE));
  r.rtc = int32_t(EnqQryGet32(a + QF_RTC, r.intsBE));
  r.rowsOfs = int32_t(EnqQryGet32(a + QF_ROWS_OFS, r.intsBE));
  r.rowsAct = int32_t(EnqQryGet32(a + QF_ROWS_ACT, r.intsBE));
  r.rowsOut = int32_t(EnqQryGet32(a + QF_ROWS_OUT, r.intsBE));
  r.snapId = int32_t(EnqQryGet32(a + QF_SRVHD1, r.intsBE));
  for (int i = 0; i < 3; ++i) r.snapStamp[i] = EnqQryGet32(a + QF_SRVHD2 + 4 * i, r.intsBE);
  DPTRC(TrcFileEnq, 3, u"Query Rsp Size=%d, TAGs Own=%x %c, Server=%x %c ServerRsp=%x %c\n", int(r.size),
        unsigned(ENQ_QRY_MAGIC_INT), ORV_UTF16(ENQ_QRY_MAGIC_CHAR), unsigned(srvTagInt), srvTagChar,
        unsigned(host32(a + QF_MAGIC_MSG_I)), hostUnit(a + QF_MAGIC_MSG_C));
  return r;
}

// The checks of an answer: 0, or 8 with the error line.
int checkAnswer(const Answer& r, int32_t bufSize, const uint32_t* heldStamp) {
  if (r.result != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: Response error %d", kCli, int(r.result));
  } else if (r.size < ENQ_QRY_HDR_SIZE || r.size > bufSize) {
    DPTRC_ERR(TrcFileEnq, u"%s: Response size %d expect(%d..%d)", kCli, int(r.size), int(ENQ_QRY_HDR_SIZE),
              int(bufSize));
  } else if (r.version != 1) {
    DPTRC_ERR(TrcFileEnq, u"%s: Response bad version %d expect(%d)", kCli, int(r.version), 1);
  } else if (r.op != ENQ_QRY_OP_ANSWER) {
    DPTRC_ERR(TrcFileEnq, u"%s: Response opcode %d expect(%d)", kCli, int(r.op), int(ENQ_QRY_OP_ANSWER));
  } else if (r.rtc != 0) {
    // The server refused the follow-up: the rest of the listing is lost.
    DPTRC_ERR(TrcFileEnq, u"%s: Response error %d", kCli, int(r.rtc));
  } else if (EnqStampIsSet(heldStamp) && !EnqStampIsSet(r.snapStamp)) {
    DPTRC_ERR(TrcFileEnq, u"%s: Response bad srv handle %d %d.%d.%d expect(%d %d.%d.%d)", kCli, int(r.snapId),
              int(r.snapStamp[0]), int(r.snapStamp[1]), int(r.snapStamp[2]), int(r.snapId), int(heldStamp[0]),
              int(heldStamp[1]), int(heldStamp[2]));
  } else if (r.rowsOfs != ENQ_QRY_HDR_SIZE) {
    DPTRC_ERR(TrcFileEnq, u"%s: Response bad row offset %d expect(%d)", kCli, int(r.rowsOfs),
              int(ENQ_QRY_HDR_SIZE));
  } else if (r.rowsAct < 0 || r.rowsAct > (r.size - ENQ_QRY_HDR_SIZE) / ENQ_QRY_ROW_MIN) {
    DPTRC_ERR(TrcFileEnq, u"%s: Response bad nr of rows %d expect(%d..%d)", kCli, int(r.rowsAct), 0,
              int((r.size - ENQ_QRY_HDR_SIZE) / ENQ_QRY_ROW_MIN));
  } else if (r.rowsOut < 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: Response bad nr of missing rows %d expect(>=0)", kCli, int(r.rowsOut));
  } else {
    DPTRC(TrcFileEnq, 3, u"%s: Response ok\n", kCli);
    return 0;
  }
  return ENQ_ERROR;
}

// Every row of the answer is checked before the first one is delivered.
int checkRows(const uint8_t* a, const Answer& r) {
  EnqQueryLine line;
  const uint8_t* row = a + ENQ_QRY_HDR_SIZE;
  const uint8_t* end = a + r.size;
  for (int32_t i = 0; i < r.rowsAct; ++i) {
    int32_t size = 0;
    if (EnqExpandRow(row, int32_t(end - row), r.intsBE, r.textsBE, &line, &size) != 0) return ENQ_ERROR;
    row += size;
  }
  return 0;
}

int deliverRows(const uint8_t* a, const Answer& r, int32_t done) {
  EnqQueryLine l;
  const uint8_t* row = a + ENQ_QRY_HDR_SIZE;
  const uint8_t* end = a + r.size;
  DPTRC(TrcFileEnq, 3, u"start expand %d rows at %p\n", int(r.rowsAct), static_cast<const void*>(row));
  for (int32_t i = 0; i < r.rowsAct; ++i) {
    int32_t size = 0;
    if (EnqExpandRow(row, int32_t(end - row), r.intsBE, r.textsBE, &l, &size) != 0) return ENQ_ERROR;
    DPTRC(TrcFileEnq, 3, u"Row %d expanded\n", int(i));
    int rc = EnqSendEntry(l.Name, l.Mode, l.Arg, l.User, l.UsVB, l.Obj, l.Client, l.Uname, l.Tcode, l.Use, l.UseVB,
                          l.BackupType);
    if (rc != 0) {
      // One line for the listing: the rows after this one, in this answer and
      // still in the snapshot, are not handed on.
      DPTRC_ERR(TrcFileEnq, u"%s: EnqSendEntry rtc = %d Row = %d + %d, %d rows left", kCli, rc, int(done), int(i),
                int(r.rowsAct - i - 1 + r.rowsOut));
      return rc;
    }
    row += size;
  }
  return 0;
}

int takeBuffer(uint8_t** buf, int32_t* size) {
  int rc = EnqGetRequestBuffer(buf, size);
  if (rc != 0 || *buf == nullptr || *size < ENQ_QRY_MIN_BUFFER) {
    DPTRC_ERR(TrcFileEnq, u"%s: EnqGetRequestBuffer failed rtc = %d", kCli, rc != 0 ? rc : 8);
    return ENQ_ERROR;
  }
  return 0;
}

// The follow-up of an answer that left rows in its snapshot: the kept form
// with operation 2 and the snapshot's handles, in a fresh request buffer.
int followUp(const uint8_t* kept, const Answer& r, uint8_t** buf, int32_t* bufSize) {
  if (takeBuffer(buf, bufSize) != 0) return ENQ_ERROR;
  std::memcpy(*buf, kept, ENQ_QRY_HDR_SIZE);
  putHost32(*buf + QF_OP, ENQ_QRY_OP_NEXT);
  putHost32(*buf + QF_SRVHD1, uint32_t(r.snapId));
  for (int i = 0; i < 3; ++i) putHost32(*buf + QF_SRVHD2 + 4 * i, r.snapStamp[i]);
  DPTRC(TrcFileEnq, 3, u"goto next read request\n");
  writeOrder(*buf);
  return 0;
}

// A listing whose line callback ended it gives its snapshot back at once, as
// a finished listing does: the rest of its packages is fetched and dropped
// (the server frees a snapshot with its last package), rather than left to
// hold the server's store until it times out. Stops at an exchange that fails
// or whose remaining rows do not go down.
void giveBackSnapshot(const uint8_t* kept, Answer r) {
  DPTRC(TrcFileEnq, 2, u"%s: listing ended, %d rows of snapshot %d given back\n", kCli, int(r.rowsOut),
        int(r.snapId));
  while (r.rowsOut > 0) {
    uint8_t* buf = nullptr;
    int32_t bufSize = 0;
    uint8_t* a = nullptr;
    if (followUp(kept, r, &buf, &bufSize) != 0 || EnqueSendQueryRequest(buf, bufSize, &a) != 0) return;
    learnServer(a);
    Answer next = readAnswer(a);
    if (checkAnswer(next, bufSize, r.snapStamp) != 0 || next.rowsOut >= r.rowsOut) return;
    r = next;
  }
}

}  // namespace

void EnqSetQueryServerFn(EnqQueryServerFn fn) { serverFn = fn; }

int EnqueQueryRemote(const ORV_UTF16* name, const ORV_UTF16* arg, const ORV_UTF16* client, const ORV_UTF16* uname) {
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", kCli);
  DPTRC(TrcFileEnq, 2, u"Client: %.*s Uname: %.*s Name: %.*s\nArg:  %.*s\n", 3, client, 12, uname, 30, name, 150,
        arg);
  EnqQueryMode = ENQ_QUERY_DELIVER;
  uint8_t* buf = nullptr;
  int32_t bufSize = 0;
  if (takeBuffer(&buf, &bufSize) != 0) return ENQ_ERROR;
  uint8_t kept[ENQ_QRY_HDR_SIZE];
  buildForm(buf, name, arg, client, uname);
  std::memcpy(kept, buf, sizeof kept);
  writeOrder(buf);
  uint32_t held[3] = {};
  int32_t total = 0;
  for (;;) {
    uint8_t* a = nullptr;
    int rc = EnqueSendQueryRequest(buf, bufSize, &a);
    if (rc != 0) {
      DPTRC(TrcFileEnq, 1, u"%s: rtc = %d", kCli, rc);
      return rc;
    }
    DPTRC(TrcFileEnq, 3, u"EnqueSendQueryRequest ok.\n");
    learnServer(a);
    Answer r = readAnswer(a);
    if (checkAnswer(r, bufSize, held) != 0 || checkRows(a, r) != 0) {
      EnqueQueryCancel(nullptr, nullptr, nullptr, nullptr);
      return ENQ_ERROR;
    }
    rc = deliverRows(a, r, total);
    if (rc != 0) {
      giveBackSnapshot(kept, r);
      return rc;
    }
    total += r.rowsAct;
    if (r.rowsOut == 0) {
      DPTRC(TrcFileEnq, 2, u"%s rows received: %d\n", kCli, int(total));
      return 0;
    }
    if (followUp(kept, r, &buf, &bufSize) != 0) return ENQ_ERROR;
    std::memcpy(held, r.snapStamp, sizeof held);
  }
}

int EnqueSendQueryRequest(uint8_t* form, int32_t maxResponseSize, uint8_t** response) {
  const char16_t* fn = u"EnqueSendQueryRequest";
  switch (ProcessLocation) {
    case ENQ_COM_REMOTE_TASKHANDLER: case ENQ_COM_REMOTENI: case ENQ_COM_REMOTEHA: case ENQ_COM_REMOTESA:
      if (ProcessLocation != ENQ_COM_REMOTESA && maxResponseSize != ComBufferSize)
        DPTRC(TrcFileEnq, 1, u"%s: MaxResponseSize(%d) != ComBufferSize(%d)", fn, int(maxResponseSize),
              int(ComBufferSize));
      return EnqExecReq2(form, response, maxResponseSize);
    case ENQ_COM_SHORTCUT_FOR_TEST:
      break;
    default:
      DPTRC_ERR(TrcFileEnq, u"%s: communication type not implemented yet", fn);
      return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 1, u"%s: this message is valid in diagnostics mode only", fn);
  int32_t size = int32_t(EnqQryGet32(form + QF_SIZE, true));
  if (size < ENQ_QRY_HDR_SIZE || size > maxResponseSize) {
    DPTRC_ERR(TrcFileEnq, u"%s: bad request size %d", fn, int(size));
    return ENQ_ERROR;
  }
  if (shortcutRsp == nullptr) shortcutRsp = static_cast<uint8_t*>(std::malloc(ENQ_QRY_SHORTCUT_RSP));
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size_t(size)));
  if (shortcutRsp == nullptr || copy == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"%s: malloc( %d ) failed", fn, shortcutRsp == nullptr ? ENQ_QRY_SHORTCUT_RSP : size);
    std::free(copy);
    return ENQ_ERROR;
  }
  std::memcpy(copy, form, size_t(size));
  // The answer never exceeds what the caller can take.
  int32_t rspMax = maxResponseSize < ENQ_QRY_SHORTCUT_RSP ? maxResponseSize : ENQ_QRY_SHORTCUT_RSP;
  int32_t rspSize = 0;
  int32_t mode = EnqQueryMode;
  EnqQueryMode = ENQ_QUERY_STORE;
  int rc = (serverFn != nullptr ? serverFn : EnqueQueryServer)(copy, shortcutRsp, rspMax, &rspSize);
  EnqQueryMode = mode;
  std::free(copy);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: EnqueQueruServer(%p %p %d %d) rtc = %d", fn, static_cast<void*>(form),
              static_cast<void*>(shortcutRsp), int(rspMax), int(rspSize), rc);
    return ENQ_ERROR;
  }
  *response = shortcutRsp;
  return 0;
}
