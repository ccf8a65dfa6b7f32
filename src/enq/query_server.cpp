// The line sink of listings (EnqSendEntry) and the query server: a query form
// in, one answer out. Operation 1 runs the selection on the local table and
// stores its lines as condensed rows, first into the answer and then into a
// snapshot; operation 2 hands out the next package of a snapshot.
//
// Byte order: the server reads a request by its Magic Msg tags and writes the
// answer in its own order only when the request's Magic Cli tags read as its
// own constants; otherwise big-endian.
#include <cstring>

#include "diag/trace.h"
#include "enqdef/headfuncs.h"
#include "enqdef/opcodes.h"
#include "enq/param.h"
#include "enqdef/query.h"
#include "enqdef/request.h"
#include "enqdef/services.h"
#include "enq/snapshot.h"
#include "locktab/select.h"
#include "text/byteorder.h"

int32_t EnqQueryMode = ENQ_QUERY_DELIVER;

namespace {

EnqStoreInfoFn storeInfoFn = nullptr;

// The answer being built (query mode 2).
struct ServerState {
  uint8_t* rows = nullptr;   // next free byte of the answer's rows area
  int32_t room = 0;          // bytes left in it
  int32_t actRows = 0;       // rows in the answer
  bool intsBE = true;        // order of the client
  bool textsBE = true;
  int32_t maxPck = 0;        // a package must fit into a later answer's rows area
  uint32_t snapStamp[3] = {};
  uint32_t reqStamp[3] = {};
  int32_t snapId = 0;        // snapshot of this query, 0 none
  int32_t pckId = 0;         // current package
  uint8_t* pckArea = nullptr;
  int32_t pckSize = 0;
  int32_t pckUsed = 0;
  bool storeFailed = false;  // the snapshot store could not take a row
};
ServerState srv;

void copyField(ORV_UTF16* d, const ORV_UTF16* s, int32_t n) {
  std::memcpy(d, s, size_t(n) * sizeof(ORV_UTF16));
  d[n] = 0;
}

// A row that does not fit into the answer goes into the snapshot.
int storeInSnapshot(const EnqQueryLine& line) {
  const char16_t* fn = u"EnqSendEntry";
  int rc = 0;
  if (srv.snapId == 0) {
    DPTRC(TrcFileEnq, 3, u"EnqAllocSnapshot...\n");
    rc = EnqAllocSnapshot(srv.snapStamp, srv.reqStamp, srv.maxPck, &srv.snapId, &srv.pckArea, &srv.pckSize);
    if (rc == 0) {
      srv.pckId = EnqSnapshotAt(srv.snapId)->FirstPck;
      srv.pckUsed = 0;
      DPTRC(TrcFileEnq, 3, u"EnqAllocSnapshot: rtc = ORV_O_K\n");
    }
  } else if (srv.pckSize - srv.pckUsed < ENQ_QRY_ROW_MAX) {
    DPTRC(TrcFileEnq, 3, u"EnqAllocSnapshotPck...\n");
    rc = EnqAllocSnapshotPck(srv.snapId, srv.maxPck, &srv.pckId, &srv.pckArea, &srv.pckSize);
    if (rc == 0) {
      srv.pckUsed = 0;
      DPTRC(TrcFileEnq, 3, u"EnqAllocSnapshotPck: rtc = ORV_O_K\n");
    }
  }
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: EnqAllocSnapshotPck() rtc = %d", fn, rc);
    // The rows held so far would be a listing with a hole: give them back.
    if (srv.snapId != 0) EnqFreeSnapshot(srv.snapId);
    srv.snapId = srv.pckId = 0;
    srv.pckArea = nullptr;
    srv.storeFailed = true;
    return ENQ_ERROR;
  }
  int32_t size = EnqStoreRowCondensed(srv.pckArea + srv.pckUsed, line, srv.intsBE, srv.textsBE);
  srv.pckUsed += size;
  EnqSnapPckAddRow(srv.pckId, size);
  DPTRC(TrcFileEnq, 3, u"EnqStoreRowCondensed: Rows=%d, ActRows=%d, ActRowsSize=%d, EnqSnapPckRowsAreaSize=%d\n",
        int(EnqSnapshotAt(srv.snapId)->Rows), int(EnqSnapPckAt(srv.pckId)->Rows), int(srv.pckUsed),
        int(srv.pckSize));
  return 0;
}

}  // namespace

void EnqSetFpToStoreInfo(EnqStoreInfoFn fn) { storeInfoFn = fn; }

int EnqSendEntry(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                 const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                 const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType) {
  DPTRC(TrcFileEnq, 3, u"===== EnqSendEntry: selected lock entries =====\n");
  DPTRC(TrcFileEnq, 3, u"%.*s %.1s %.*s\n%.*s %.*s\n%.*s %.*s %.*s %.*s %d %d %c\n", 30, name, mode, 150, arg, 58,
        user, 58, usvb, 16, obj, 3, client, 12, uname, 20, tcode, int(use), int(useVB), backupType);
  if (EnqQueryMode == ENQ_QUERY_DELIVER) {
    if (storeInfoFn == nullptr) return 0;
    return storeInfoFn(name, mode, arg, user, usvb, obj, client, uname, tcode, use, useVB, backupType) == 0 ? ORV_O_K : ENQ_ERROR;
  }
  if (EnqQueryMode != ENQ_QUERY_STORE) return 0;
  EnqQueryLine line;
  copyField(line.Name, name, 30);
  copyField(line.Mode, mode, 1);
  copyField(line.Arg, arg, 150);
  copyField(line.User, user, 58);
  copyField(line.UsVB, usvb, 58);
  copyField(line.Obj, obj, 16);
  copyField(line.Client, client, 3);
  copyField(line.Uname, uname, 12);
  copyField(line.Tcode, tcode, 20);
  line.Use = use;
  line.UseVB = useVB;
  line.BackupType = backupType;
  if (srv.rows != nullptr && srv.room >= ENQ_QRY_ROW_MAX + 1) {
    DPTRC(TrcFileEnq, 3, u"EnqStoreRowCondensed ...\n");
    int32_t size = EnqStoreRowCondensed(srv.rows, line, srv.intsBE, srv.textsBE);
    srv.rows += size;
    srv.room -= size;
    srv.actRows += 1;
    DPTRC(TrcFileEnq, 3, u"EnqStoreRowCondensed: EnqSrvActRows=%d, EnqActRowsAreaSize=%d\n", int(srv.actRows),
          int(srv.room));
  } else if (storeInSnapshot(line) != 0) {
    return ENQ_ERROR;
  }
  DPTRC(TrcFileEnq, 3, u"%s: rtc = ORV_O_K\n", u"EnqSendEntry");
  return 0;
}

// ---- the query server ------------------------------------------------------------

namespace {

const char16_t kSrv[] = u"EnqueQueryServer";
// The bytes of a request that name its selection: client, user name, lock
// name and argument, with what lies between them. The key of a listing adds
// the byte order they are read in and the answer's room.
constexpr int32_t kKeyFrom = QF_CLIENT, kKeyTo = QF_ARG + 2 * 150;
constexpr int32_t kKeySel = kKeyTo - kKeyFrom, kKeyOrder = kKeySel + int32_t(sizeof(int32_t));
static_assert(kKeyOrder + 1 <= ENQ_SNAP_LISTING_KEY);

bool isHost32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v == uint32_t(ENQ_QRY_MAGIC_INT);
}
bool isHostChar(const uint8_t* p) {
  ORV_UTF16 c;
  std::memcpy(&c, p, 2);
  return c == ORV_UTF16(ENQ_QRY_MAGIC_CHAR);
}

void swapWords(uint8_t* p, int32_t from, int32_t to) {
  for (int32_t i = from; i + 4 <= to; i += 4) {
    uint8_t t0 = p[i], t1 = p[i + 1];
    p[i] = p[i + 3];
    p[i + 1] = p[i + 2];
    p[i + 2] = t1;
    p[i + 3] = t0;
  }
}
void swapUnits(uint8_t* p, int32_t from, int32_t to) {
  for (int32_t i = from; i + 2 <= to; i += 2) {
    uint8_t t = p[i];
    p[i] = p[i + 1];
    p[i + 1] = t;
  }
}


void readStamp(const uint8_t* p, bool be, uint32_t* s) {
  for (int i = 0; i < 3; ++i) s[i] = EnqQryGet32(p + 4 * i, be);
}
void writeStamp(uint8_t* p, bool be, const uint32_t* s) {
  for (int i = 0; i < 3; ++i) EnqQryPut32(p + 4 * i, s[i], be);
}

void getText(ORV_UTF16* d, const uint8_t* p, int32_t n, bool be) {
  for (int32_t i = 0; i < n; ++i) {
    if (be) d[i] = OrvGetBe16(p + 2 * i);
    else std::memcpy(&d[i], p + 2 * i, 2);
  }
  d[n] = 0;
}

// The answer header: the request's, converted into the answer's order, with
// the tags, size and result of an answer.
void startAnswer(const uint8_t* req, uint8_t* rsp, bool reqIntsBE, bool reqTextsBE, bool ansIntsBE,
                 bool ansTextsBE) {
  std::memcpy(rsp, req, ENQ_QRY_HDR_SIZE);
  if (reqIntsBE != ansIntsBE) swapWords(rsp, QF_QVERSION, QF_INTS_END);
  if (reqTextsBE != ansTextsBE) swapUnits(rsp, QF_INTS_END, QF_TEXTS_END);
  ORV_UTF16 z = ORV_UTF16(ENQ_QRY_MAGIC_CHAR), zero = 0;
  uint32_t mi = uint32_t(ENQ_QRY_MAGIC_INT), zi = 0;
  std::memcpy(rsp + QF_MAGIC_MSG_C, ansTextsBE ? &zero : &z, 2);
  std::memcpy(rsp + QF_MAGIC_SRV_C, &z, 2);
  std::memcpy(rsp + QF_MAGIC_MSG_I, ansIntsBE ? &zi : &mi, 4);
  std::memcpy(rsp + QF_MAGIC_SRV_I, &mi, 4);
  OrvPutBe16(rsp + QF_RESULT, 0);
  OrvPutBe16(rsp + QF_OPCODE, OPCODE_QUERY);
  std::memset(rsp + 42, 0, 4);
  OrvPutBe16(rsp + QF_OPMODE, u'1');
  EnqQryPut32(rsp + QF_OP, ENQ_QRY_OP_ANSWER, ansIntsBE);
  EnqQryPut32(rsp + QF_RTC, 0, ansIntsBE);
  EnqQryPut32(rsp + QF_ROWS_OFS, ENQ_QRY_HDR_SIZE, ansIntsBE);
  EnqQryPut32(rsp + QF_ROWS_ACT, 0, ansIntsBE);
  EnqQryPut32(rsp + QF_ROWS_OUT, 0, ansIntsBE);
  EnqQryPut32(rsp + QF_SIZE, ENQ_QRY_HDR_SIZE, true);
}

// Operation 1: the selection, rows into the answer and the snapshot.
int32_t startQuery(const uint8_t* req, uint8_t* rsp, int32_t rspMax, bool reqTextsBE, bool ansIntsBE) {
  ORV_UTF16 name[31], arg[151], client[4], uname[13];
  getText(name, req + QF_NAME, 30, reqTextsBE);
  getText(arg, req + QF_ARG, 150, reqTextsBE);
  getText(client, req + QF_CLIENT, 3, reqTextsBE);
  getText(uname, req + QF_UNAME, 12, reqTextsBE);
  srv.rows = rsp + ENQ_QRY_HDR_SIZE;
  srv.room = rspMax - ENQ_QRY_HDR_SIZE;
  srv.maxPck = srv.room;
  srv.actRows = 0;
  srv.snapId = srv.pckId = 0;
  srv.pckArea = nullptr;
  srv.storeFailed = false;
  int rc = 0;
  // The listing by its selection fields, their order and the answer's room:
  // the same key on an unchanged table selects the same rows into the same
  // answer.
  uint8_t key[ENQ_SNAP_LISTING_KEY] = {};
  std::memcpy(key, req + kKeyFrom, kKeySel);
  std::memcpy(key + kKeySel, &rspMax, sizeof rspMax);
  key[kKeyOrder] = reqTextsBE ? 1 : 0;
  uint32_t changes = EnqSelectTableChanges();
  const bool shareUsed = EnqSnapShareUsed();
  const int before = shareUsed ? ENQ_SNAP_NOT_REFUSED : EnqSnapRefusedBefore(key, changes);
  if (shareUsed) {
    // The owner's unfetched listings hold its share of the store: this one
    // is refused before its selection, which would run under the table
    // semaphore for an answer without rows.
    DPTRC(TrcFileEnq, 1, u"%s: the owner holds its share of the snapshot store: listing refused unselected\n", kSrv);
    srv.storeFailed = true;
  } else if (before == ENQ_SNAP_REFUSED_AGAIN) {
    // The store could not take this listing with as much room or more, and
    // no entry came or went since: its selection would end as that one did
    // (a client that keeps asking must not make the server walk the table
    // for each refusal).
    DPTRC(TrcFileEnq, 1, u"%s: the same listing found no room before, the table is unchanged: listing refused "
          u"unselected\n", kSrv);
    srv.storeFailed = true;
  } else if (before == ENQ_SNAP_REFUSED_CHANGED && !EnqSnapReselectAllowed()) {
    // The table changed since, and only the selection can tell whether the
    // change lets it fit: such selections share a budget a second, so that
    // a client that changes the table all the time cannot make every
    // refused listing of the others a walk of the table.
    DPTRC(TrcFileEnq, 1, u"%s: the same listing found no room before; the table changed, but listings asked again "
          u"have used their time this second: listing refused unselected\n", kSrv);
    srv.storeFailed = true;
  } else {
    // The room the selection begins with, remembered should it be refused.
    int32_t roomPcks = 0, roomSnaps = 0;
    EnqSnapRoom(&roomPcks, &roomSnaps);
    int32_t mode = EnqQueryMode;
    EnqQueryMode = ENQ_QUERY_STORE;
    DPTRC(TrcFileEnq, 2, u"%s: call EnqInfoMem\n( %.*s %.*s %.*s\n... %.*s)", kSrv, 3, client, 12, uname, 30, name,
          150, arg);
    rc = EnqInfoMem(name, arg, client, uname);
    if (rc != 0) DPTRC_ERR(TrcFileEnq, u"%s: call EnqInfoMem rtc = %d", kSrv, rc);
    EnqQueryMode = mode;
    if (before == ENQ_SNAP_REFUSED_CHANGED) {
      const EnqSelectCounts* n = EnqSelectLast();
      EnqSnapReselectSpent(int64_t(n->Scanned) + n->Selected);
    }
    // Only a refusal for room is known to come again; one of memory may not.
    if (srv.storeFailed && EnqSnapRefusedForRoom()) EnqSnapNoteRefused(key, changes, roomPcks, roomSnaps);
  }
  const EnqSnapHeader* s = srv.snapId != 0 ? EnqSnapshotAt(srv.snapId) : nullptr;
  EnqQryPut32(rsp + QF_SUBOP, 0, ansIntsBE);
  EnqQryPut32(rsp + QF_ROWS_MAX, 0, ansIntsBE);
  EnqQryPut32(rsp + QF_W104, 0, ansIntsBE);
  EnqQryPut32(rsp + QF_ROWS_ACT, uint32_t(srv.actRows), ansIntsBE);
  EnqQryPut32(rsp + QF_ROWS_OUT, s != nullptr ? uint32_t(s->Rows) : 0, ansIntsBE);
  EnqQryPut32(rsp + QF_SRVHD1, uint32_t(srv.snapId), ansIntsBE);
  uint32_t zero[3] = {};
  writeStamp(rsp + QF_SRVHD2, ansIntsBE, s != nullptr ? srv.snapStamp : zero);
  int32_t size = ENQ_QRY_HDR_SIZE + int32_t(srv.rows - (rsp + ENQ_QRY_HDR_SIZE));
  // A listing that lost rows to an exhausted snapshot store is no listing:
  // the answer carries no rows and the query fails, so that no client takes
  // the rows that fitted for the whole table.
  if (srv.storeFailed) {
    DPTRC_ERR(TrcFileEnq, u"%s: snapshot store exhausted, listing of %d rows refused\n", kSrv, int(srv.actRows));
    OrvPutBe16(rsp + QF_RESULT, ENQ_ERROR);
    EnqQryPut32(rsp + QF_ROWS_ACT, 0, ansIntsBE);
    size = ENQ_QRY_HDR_SIZE;
  }
  srv.rows = nullptr;
  srv.room = 0;
  DPTRC(TrcFileEnq, 2, u"%s: EnqInfoMem returning with %d\n", kSrv, rc);
  return size;
}

// Operation 2: the next package of a snapshot that the requester owns.
int nextPackage(uint8_t* rsp, int32_t rspMax, bool ansIntsBE, int32_t id, const uint32_t* snapStamp,
                const uint32_t* reqStamp, int32_t* size) {
  *size = ENQ_QRY_HDR_SIZE;
  const EnqSnapHeader* s = EnqSnapshotAt(id);
  if (s == nullptr || s->State != 1 || s->Pcks == 0 || s->Rows == 0 || s->FirstPck == 0 || s->LastPck == 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: SnapshotId %d mismatch (%d %d %d %d %d)\n", kSrv, int(id),
              s != nullptr ? int(s->State) : -1, s != nullptr ? int(s->Pcks) : -1, s != nullptr ? int(s->Rows) : -1,
              s != nullptr ? int(s->FirstPck) : -1, s != nullptr ? int(s->LastPck) : -1);
    EnqQryPut32(rsp + QF_RTC, 1, ansIntsBE);
    return 0;
  }
  if (std::memcmp(s->SnapStamp, snapStamp, 12) != 0 || std::memcmp(s->ReqStamp, reqStamp, 12) != 0) {
    // Not the snapshot's owner: the snapshot stays for the one who is.
    DPTRC_ERR(TrcFileEnq, u"%s: SnapshotId %d mismatch (%d.%d.%d %d.%d.%d) (%d.%d.%d %d.%d.%d\n", kSrv, int(id),
              int(s->SnapStamp[0]), int(s->SnapStamp[1]), int(s->SnapStamp[2]), int(s->ReqStamp[0]),
              int(s->ReqStamp[1]), int(s->ReqStamp[2]), int(snapStamp[0]), int(snapStamp[1]), int(snapStamp[2]),
              int(reqStamp[0]), int(reqStamp[1]), int(reqStamp[2]));
    EnqQryPut32(rsp + QF_RTC, 1, ansIntsBE);
    return 0;
  }
  const EnqSnapPck* p = EnqSnapPckAt(s->FirstPck);
  if (ENQ_QRY_HDR_SIZE + p->Used > rspMax) {
    DPTRC_ERR(TrcFileEnq, u"%s: reponse buffer (%d) too small. required %d", kSrv, int(rspMax),
              int(ENQ_QRY_HDR_SIZE + p->Used));
    return ENQ_ERROR;
  }
  const_cast<EnqSnapHeader*>(s)->CreaTime = EnqGetUtcTime(nullptr);
  std::memcpy(rsp + ENQ_QRY_HDR_SIZE, p->Area, size_t(p->Used));
  int32_t rows = p->Rows;
  const_cast<EnqSnapHeader*>(s)->Rows -= rows;
  int32_t left = s->Rows;
  *size = ENQ_QRY_HDR_SIZE + p->Used;
  EnqFreeSnapshotPck(s->FirstPck);
  if (s->Pcks == 0) EnqFreeSnapshot(id);
  EnqQryPut32(rsp + QF_ROWS_ACT, uint32_t(rows), ansIntsBE);
  EnqQryPut32(rsp + QF_ROWS_OUT, uint32_t(left), ansIntsBE);
  DPTRC(TrcFileEnq, 2, u"%s: GetSnapshotPck returning with %d\n", kSrv, 0);
  return 0;
}

}  // namespace

int EnqueQueryServer(const uint8_t* req, uint8_t* rsp, int32_t rspMax, int32_t* rspSize) {
  int64_t now = EnqGetUtcTime(nullptr);
  DPTRC(TrcFileEnq, 2, u"\n*************** %s ***************\n", kSrv);
  DPTRC(TrcFileEnq, 2, u"ReqPtr=%p ReqSize=%d RspPtr=%p RspMaxSize=%d(%dKB) time %lu\n",
        static_cast<const void*>(req), int(EnqQryGet32(req + QF_SIZE, true)), static_cast<void*>(rsp), int(rspMax),
        int(rspMax / 1024), static_cast<unsigned long>(now));
  EnqNewStamp(srv.snapStamp, nullptr);
  bool reqIntsBE = !isHost32(req + QF_MAGIC_MSG_I), reqTextsBE = !isHostChar(req + QF_MAGIC_MSG_C);
  bool ansIntsBE = !isHost32(req + QF_MAGIC_CLI_I), ansTextsBE = !isHostChar(req + QF_MAGIC_CLI_C);
  srv.intsBE = ansIntsBE;
  srv.textsBE = ansTextsBE;
  int32_t size = int32_t(EnqQryGet32(req + QF_SIZE, true));
  DPTRC(TrcFileEnq, 3, u"Query Req Size=%d, TAGs Own=%x %c, Client=%x %c, Request=%x %c\n", int(size),
        unsigned(ENQ_QRY_MAGIC_INT), ORV_UTF16(ENQ_QRY_MAGIC_CHAR), unsigned(EnqQryGet32(req + QF_MAGIC_CLI_I, false)),
        req[QF_MAGIC_CLI_C], unsigned(EnqQryGet32(req + QF_MAGIC_MSG_I, false)), req[QF_MAGIC_MSG_C]);
  if (size != ENQ_QRY_HDR_SIZE) {
    DPTRC_ERR(TrcFileEnq, u"%s: Bad request size %d expect %d", kSrv, int(size), int(ENQ_QRY_HDR_SIZE));
    return ENQ_ERROR;
  }
  if (rspMax < ENQ_QRY_HDR_SIZE) {
    DPTRC_ERR(TrcFileEnq, u"%s: reponse buffer (%d) too small. required %d", kSrv, int(rspMax),
              int(ENQ_QRY_HDR_SIZE));
    return ENQ_ERROR;
  }
  int32_t version = int32_t(EnqQryGet32(req + QF_QVERSION, reqIntsBE));
  if (version != 1) {
    DPTRC_ERR(TrcFileEnq, u"%s: Bad version %d expect %d", kSrv, int(version), 1);
    return ENQ_ERROR;
  }
  int32_t op = int32_t(EnqQryGet32(req + QF_OP, reqIntsBE));
  int32_t id = int32_t(EnqQryGet32(req + QF_SRVHD1, reqIntsBE));
  uint32_t snapStamp[3], reqStamp[3];
  readStamp(req + QF_SRVHD2, reqIntsBE, snapStamp);
  readStamp(req + QF_CLIENTID, reqIntsBE, reqStamp);
  bool badHandles = false;
  if (op == ENQ_QRY_OP_START)
    badHandles = id != 0 || EnqStampIsSet(snapStamp) || !EnqStampIsSet(reqStamp);
  else if (op == ENQ_QRY_OP_NEXT)
    badHandles = id == 0 || !EnqStampIsSet(snapStamp) || !EnqStampIsSet(reqStamp);
  else {
    DPTRC_ERR(TrcFileEnq, u"%s: Bad opcode %d", kSrv, int(op));
    return ENQ_ERROR;
  }
  if (badHandles) {
    DPTRC_ERR(TrcFileEnq, u"%s: Op %d bad handles %d.%d.%d %d %d.%d.%d", kSrv, int(op), int(snapStamp[0]),
              int(snapStamp[1]), int(snapStamp[2]), int(id), int(reqStamp[0]), int(reqStamp[1]), int(reqStamp[2]));
    return ENQ_ERROR;
  }
  int32_t rows = int32_t(EnqQryGet32(req + QF_ROWS_ACT, reqIntsBE));
  if (rows != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: Bad nr of rows %d expect 0 ", kSrv, int(rows));
    return ENQ_ERROR;
  }
  startAnswer(req, rsp, reqIntsBE, reqTextsBE, ansIntsBE, ansTextsBE);
  std::memcpy(srv.reqStamp, reqStamp, sizeof reqStamp);
  bool storeFailed = false;
  if (op == ENQ_QRY_OP_START) {
    // Expired listings are retired, and a step of their packages given
    // back, by the request that takes packages: a server that puts listings
    // aside thus bounds the steps of a round with its listings (and takes
    // one step a round itself), where every fetch taking one would not.
    EnqCheckSnapshotExpiration(now);
    size = startQuery(req, rsp, rspMax, reqTextsBE, ansIntsBE);
    storeFailed = srv.storeFailed;
  } else {
    int rc = nextPackage(rsp, rspMax, ansIntsBE, id, snapStamp, reqStamp, &size);
    if (rc != 0) return rc;
  }
  EnqQryPut32(rsp + QF_SIZE, uint32_t(size), true);
  DPTRC(TrcFileEnq, 3, u"Query Rsp Size=%d, TAGs Own=%x %c, Client=%x %c, Response=%x %c\n", int(size),
        unsigned(ENQ_QRY_MAGIC_INT), ORV_UTF16(ENQ_QRY_MAGIC_CHAR), unsigned(EnqQryGet32(rsp + QF_MAGIC_CLI_I, false)),
        rsp[QF_MAGIC_CLI_C], unsigned(EnqQryGet32(rsp + QF_MAGIC_MSG_I, false)), rsp[QF_MAGIC_MSG_C]);
  *rspSize = size;
  return storeFailed ? ENQ_ERROR : 0;
}

// ---- the head's functions for the components below it -----------------------------

// The lock table's selection, the administration's readouts and checkpoint
// reach the line sink and the snapshots through this table (enqdef/headfuncs.h). It is registered when the library
// is loaded, so that every road has it before its first listing: the JVM's,
// the server peer's, and a test's or a benchmark's straight call into the
// lock table (whoever installs a line callback links this file).
namespace {

const EnqHeadFuncs kHeadFuncs = {u"enq", EnqSendEntry, EnqFreeAllSnapshots};
[[maybe_unused]] const bool headFuncsRegistered = (EnqSetHeadFuncs(&kHeadFuncs), true);

}  // namespace
