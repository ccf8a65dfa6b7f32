// Public interface of the ni component: the network interface NI. Numbered
// handles over stream sockets exchanging length-framed messages, their return
// codes with names and texts, and the internal operations that the network
// services and the enqueue communication call on a handle record.
#pragma once

#include <cstdint>

#include "si/si.h"
#include "text/text.h"

typedef int NI_RC;
typedef int NI_HDL;

// Return codes: constant, name (NiIErrorName) and text (NiIErrorText).
// Codes with an empty text have none: NiIErrorText answers "*** ERROR ***".
#define NI_RC_LIST(X)                                                                  \
  X(NIEINTERN, -1, "internal error")                                                   \
  X(NIEHOST_UNKNOWN, -2, "hostname '%s' unknown")                                      \
  X(NIESERV_UNKNOWN, -3, "service '%s' unknown")                                       \
  X(NIESERV_USED, -4, "service '%s' in use")                                           \
  X(NIETIMEOUT, -5, "timeout occured")                                                 \
  X(NIECONN_BROKEN, -6, "connection to partner '%s' broken")                           \
  X(NIETOO_SMALL, -7, NI_TEXT_CALLER)                                                  \
  X(NIEINVAL, -8, NI_TEXT_CALLER)                                                      \
  X(NIEWAKEUP, -9, NI_TEXT_CALLER)                                                     \
  X(NIECONN_REFUSED, -10, "partner '%s' not reached")                                  \
  X(NIEPING, -11, NI_TEXT_CALLER)                                                      \
  X(NIECONN_PENDING, -12, "timeout while pending for route completion")                \
  X(NIEVERSION, -13, "invalid client version")                                         \
  X(NIENOFREEPORT, -15, "no free connect port found within range")                     \
  X(NIEMYHOST_VERIFY, -16, "verify own hostname '%s' failed")                          \
  X(NIEQLT_FAILURE, -17, "QLT processing failed:\n%s")                                 \
  X(NIEOPCODE, -18, "Opcode received")                                                 \
  X(NIEQUE_FULL, -19, "Queue overflow")                                                \
  X(NIETOO_BIG, -20, "Network packet too big")                                         \
  X(NIEACCEPT, -21, "Accepted handle pending")                                         \
  X(NIEPASSED, -22, "Handle passed to other process")                                  \
  X(NIENO_ANSWER, -23, "")                                                             \
  X(NIECALL, -24, "Unexpected function call")                                          \
  X(NIEROUT_HOST_UNKNOWN, -90, "hostname '%s' unknown")                                \
  X(NIEROUT_SERV_UNKNOWN, -91, "service '%s' unknown")                                 \
  X(NIEROUT_CONN_REFUSED, -92, "partner '%s' not reached")                             \
  X(NIEROUT_INTERN, -93, "internal error")                                             \
  X(NIEROUT_PERM_DENIED, -94, "%s: route permission denied (%s to %s, %s)")            \
  X(NIEROUT_CONN_BROKEN, -95, "connection to %s, %s broken")                           \
  X(NIEROUT_VERSION, -96, "invalid client version")                                    \
  X(NIEROUT_CANCELED, -97, "route canceled by administator")                           \
  X(NIEROUT_SHUTDOWN, -98, "router shutdown")                                          \
  X(NIEROUT_INFO_DENIED, -99, "info access denied (%s to %s, %s)")                     \
  X(NIEROUT_OVERFLOW, -100, "maximum number of clients reached")                       \
  X(NIEROUT_MODE_DENIED, -101, "talkmode Native2 not allowed")                         \
  X(NIEROUT_NOCLIENT, -102, "invalid client requested")                                \
  X(NIEROUT_EXTERN, -103, "")                                                          \
  X(NIEROUT_QLT_FAILURE, -104, "QLT processing failed:\n%s")

#define NI_TEXT_CALLER "internal error\n(this retcode should be handled by caller of NI-layer)"

enum {
#define NI_RC_ENUM_(name, code, text) name = code,
  NI_RC_LIST(NI_RC_ENUM_)
#undef NI_RC_ENUM_
};

// Texts that several codes and reports share.
extern ORV_API const ORV_UTF16 NI_TXT_INTERN[];   // "internal error"
extern ORV_API const ORV_UTF16 NI_TXT_CALLER[];   // NI_TEXT_CALLER
extern ORV_API const ORV_UTF16 NI_TXT_TIMEOUT[];  // "timeout occured"
extern ORV_API const ORV_UTF16 NI_TXT_UNKNOWN[];  // "*** ERROR ***"
// Component and version of every NI error report.
extern ORV_API const ORV_UTF16 NI_COMPONENT[];    // "NI (network interface)"
#define NI_VERSION 38

// The code's text or name; an unknown code traces "%s: unknown error %d" at
// level 1 and answers "*** ERROR ***".
ORV_API const ORV_UTF16* NiIErrorText(NI_RC rc);
ORV_API const ORV_UTF16* NiIErrorName(NI_RC rc);

// --- node addresses ----------------------------------------------------------------

// 16 bytes in IPv6 form; an IPv4 address is held IPv4-mapped.
struct NI_NODEADDR {
  uint8_t addr[16];
};
static_assert(sizeof(NI_NODEADDR) == 16, "node address is 16 bytes");

ORV_API bool NiIsMapped(const NI_NODEADDR* a);
// Any-address: :: or ::ffff:0.0.0.0.
ORV_API bool NiIsAnyAddr(const NI_NODEADDR* a);

// Text limits in units, terminator included.
#define NI_IPv4ADDR_STR_LEN 16
#define NI_NODEADDR_STR_LEN 46
#define NI_SERVNO_STR_LEN 6
#define NI_SERVNO_STR_L_LEN 12

// Address text: form 1 (always when NI runs IPv4) prints IPv4-mapped
// addresses dotted, other forms "::ffff:%d.%d.%d.%d"; a NULL address is
// "0.0.0.0" / "::"; other addresses their numeric IPv6 text. NIEINVAL for a
// buffer shorter than 16 (dotted) or 46 units.
ORV_API NI_RC NiAddrToStr(const NI_NODEADDR* a, ORV_UTF16* buf, int len, uint8_t form);
ORV_API ORV_UTF16* NiAddrToStr2(const NI_NODEADDR* a, ORV_UTF16* buf, int len, uint8_t form);
ORV_API const ORV_UTF16* NiAddrToStrStatic(const NI_NODEADDR* a, uint8_t form);
// Parses an address text with an optional prefix ("/n"), wildcards ("*")
// and bit patterns ("1x0x0000") into an address and a mask.
ORV_API NI_RC NiStrToAddrMask(const ORV_UTF16* text, NI_NODEADDR* addr, NI_NODEADDR* mask);
// The same for a plain address: a prefix or wildcard is refused.
ORV_API NI_RC NiStrToAddr(NI_NODEADDR* out, const ORV_UTF16* text);
ORV_API bool NiAddrMatch(const NI_NODEADDR* a, const NI_NODEADDR* b, const NI_NODEADDR* mask);
ORV_API bool NiAddrStrMatch(const ORV_UTF16* a, const ORV_UTF16* b);
ORV_API void NiNodeAddrFromIPv4(uint32_t ipv4, NI_NODEADDR* out);
ORV_API uint32_t NiNodeAddrGetIPv4(const NI_NODEADDR* a);
// Port texts (port in network order): "%u" and "%2.2X.%2.2X/%4.4u".
ORV_API NI_RC NiSrvToStr2(uint16_t port, ORV_UTF16* buf, int len);
ORV_API ORV_UTF16* NiSrvToStr3(uint16_t port, ORV_UTF16* buf, int len);
ORV_API NI_RC NiSrvToStrL2(uint16_t port, ORV_UTF16* buf, int len);
ORV_API ORV_UTF16* NiSrvToStrL3(uint16_t port, ORV_UTF16* buf, int len);
ORV_API const ORV_UTF16* NiSrvToStr(uint16_t port);
ORV_API const ORV_UTF16* NiSrvToStrL(uint16_t port);
ORV_API const ORV_UTF16* NiAddrToHost(const NI_NODEADDR* a);
ORV_API const ORV_UTF16* NiAddrToHostCanon(const NI_NODEADDR* a);
ORV_API const ORV_UTF16* NiNoToServ(uint16_t port);
// A route string with its passwords (after "/P/" and "/W/") masked.
ORV_API NI_RC NiSecStr2(const ORV_UTF16* in, ORV_UTF16* out, int len);
ORV_API const ORV_UTF16* NiSecStr(const ORV_UTF16* in);
ORV_API NI_RC NiIMyHostName(ORV_UTF16* buf, int len);
ORV_API bool NiLocalCheck(const NI_NODEADDR* a);
ORV_API NI_RC NiHSBufInit(uint8_t small, uint8_t ipv6, int indexSize, int s1, int s2, int s3,
                          int s4, int s5, int s6);

// --- handles ---------------------------------------------------------------------

// Handle states (mType).
enum : uint8_t {
  NI_FREE = 0,
  NI_INITIAL_LIS = 1,
  NI_INITIAL_CON = 2,
  NI_LISTEN = 17,
  NI_CONN_WAIT = 35,
  NI_CONNECTED = 36,
  NI_ACCEPTED = 37,
  NI_DG_CONNECTED = 54,
  NI_DG_UNCONNECTED = 55,
};
// Name of a state for traces ("???" for others).
ORV_API const ORV_UTF16* NiIStateName(uint8_t state);

// Talk modes.
enum { NI_MESG_IO = 0, NI_RAW_IO = 1, NI_ROUT_IO = 2 };
// Shutdown directions.
enum { NI_SHUT_RD = 0, NI_SHUT_WR = 1, NI_SHUT_RDWR = 2 };
// Check status of a handle.
enum { NI_CHECK_NONE = 0, NI_CHECK_PING = 1, NI_CHECKINT = 2 };

#define NI_MAX_HDLS 32768
#define NI_DEFAULT_HDLS 2048

struct NITAB_ENTRY;

// The buffered layer's extension of a handle: six operations in this order.
// Entry 0 closes the buffered part.
struct NiBufExtFuncs {
  const char* name;
  NI_RC (*close)(NITAB_ENTRY* rec, void* ext);
  NI_RC (*read)(NITAB_ENTRY* rec, void* ext, void* buf, int len, int timeout, int* read);
  NI_RC (*write)(NITAB_ENTRY* rec, void* ext, const void* data, int len, int timeout,
                 int* written);
  NI_RC (*getParam)(NITAB_ENTRY* rec, void* ext, void* param, uint8_t* answered);
  NI_RC (*setParam)(NITAB_ENTRY* rec, void* ext, void* param, uint8_t* answered);
  // (record, extension, timeout 0, out pending length, forRead)
  NI_RC (*peek)(NITAB_ENTRY* rec, void* ext, int timeout, uint32_t* pendLen, int forRead);
};

// Called with each accepted record of a listen handle (buffered listening).
typedef NI_RC (*NiAcceptHook)(NITAB_ENTRY* rec);

// The handle record: one per table position; process memory only.
struct NITAB_ENTRY {
  NITAB_ENTRY* next;       // next on the used chain (older), or null
  NITAB_ENTRY* prev;       // previous on the used chain (newer), or null at the head
  uint8_t mType;           // state; NI_FREE when the record is free
  int64_t created;         // seconds since 1970 when handed out
  uint8_t trace;           // 1: the handle's lines are written at level 1
  uint8_t blockMode;       // 1 blocking (initial), 0 non-blocking
  union {
    struct {
      SI_SOCK mIPSocket;   // the listening IP socket
      SI_SOCK mUDSocket;   // its local-socket twin (not created by the listen path)
      NiAcceptHook acceptHook;
    } lis;                 // listen kinds (low four bits of mType 1)
    struct {
      NI_NODEADDR addr;    // partner's node address
      uint16_t port;       // partner's port, network order
      SI_SOCK mSocket;
      uint8_t singleRead;  // 1: each read returns after one receive
    } con;                 // connection and datagram kinds
  };
  uint32_t readLenToCome;        // body bytes of the incoming message not yet read
  uint8_t hdrMissing;            // incoming header bytes still to come (0..4)
  uint8_t hdrIn[4];              // the incoming header as received
  uint32_t mPendDataLenToWrite;  // body bytes of the outgoing message not yet sent
  uint8_t hdrToSend;             // outgoing header bytes still to send (0..4)
  uint8_t hdrOut[4];             // the outgoing header, big-endian
  uint8_t versionQuery;          // 1 while the peer's version is awaited
  uint8_t checkStatus;           // NI_CHECK_*
  uint32_t checkAnswers;         // NI_PONG answers counted since the last NiCheck2
  uint8_t* ansOut;               // the handle's own answer that did not go out whole (malloc'd
                                 // message): it is the outgoing message under way (NiIAnswer)
  uint32_t ansLen;               // its length
  uint64_t bytesSent;
  uint64_t bytesReceived;
  uint32_t msgsSent;
  uint32_t msgsReceived;
  void* bufExt;                  // buffered extension, null for a plain handle
  const NiBufExtFuncs* extFuncs; // its functions, null for a plain handle
  NI_HDL hdl;                    // the handle number (table position)
  // Bytes received ahead of the reader (niio.cpp): the unread ones are
  // inBuf[inHead, inTail) of inCap; no block while inCap is 0.
  uint8_t* inBuf;
  uint32_t inCap;
  uint32_t inHead;
  uint32_t inTail;
  uint8_t inWaiting;             // 1: a length-only read waits for more than these bytes
  uint8_t inAheadCounted;        // 1: counted among the handles with bytes for their reader
  // 1: NI made the socket blocking for reads that wait without limit while
  // the handle stays non-blocking; every other call passes SI_MSG_DONTWAIT.
  uint8_t sockWaits;
  int64_t inDrainedMs;           // when a receive last emptied the socket (monotonic ms), 0 unknown
  // Records of passed sockets that the peer sends although no one takes them
  // over (NiIDropPassRecords): met at a message boundary, each is taken off
  // the stream (passSkip: its bytes still to drop) and its descriptor dropped.
  uint8_t passRecordsDue;
  uint8_t passSkip;
};

// The operation `op` of rec's buffered extension, or null for a plain handle
// or an extension without it: the one place where NI looks into the table.
// NI reaches the buffered layer through this table; its few named calls into
// nisvc are listed in scripts/check_includes.sh.
template <typename Fn>
inline Fn NiBufExtOp(const NITAB_ENTRY* rec, Fn NiBufExtFuncs::*op) {
  return rec->bufExt != nullptr && rec->extFuncs != nullptr ? rec->extFuncs->*op : nullptr;
}

// Room of the per-thread datagram receive buffer.
#define NI_DG_RECV_LEN 1024

// Per-thread NI data.
struct NI_THR_GLOB {
  NITAB_ENTRY* pDgListenHdl;  // the thread's datagram receive handle
  NITAB_ENTRY* pDgSendHdl;    // the thread's datagram send handle
  // Datagrams received by NiDgReceive; one byte more than the room tells a
  // datagram that does not fit from one that fills it.
  uint8_t dgRecvBuf[NI_DG_RECV_LEN + 1];
  // Result buffers of the per-thread text operations.
  ORV_UTF16 secStr[256];      // the masked route string
  ORV_UTF16 hostName[64];
  ORV_UTF16 servName[32];
  ORV_UTF16 addrStr[46];
  ORV_UTF16 servNoStr[12];    // shared by NiSrvToStr and NiSrvToStrL
};

// --- life cycle ---------------------------------------------------------------------
ORV_API NI_RC NiInit(void);
ORV_API NI_RC NiInit2(int32_t maxHandles);
ORV_API NI_RC NiInit3(uint32_t maxHandles, uint8_t useIPv6);
ORV_API NI_RC NiExit(void);
ORV_API NI_RC NiThrInit(void);
ORV_API void NiThrExit(NI_THR_GLOB* data);
ORV_API NI_RC NiIInit(int32_t maxHandles, uint8_t useIPv6);
ORV_API NI_RC NiIExit(void);
ORV_API NI_RC NiIThrInit(void);
ORV_API void NiIThrExit(void* data);
ORV_API NI_THR_GLOB* NiIGetThrGlob(void);

// The use count (0 or below: NI is down) and the table's size.
ORV_API int NiIUseCount(void);
ORV_API int32_t NiITableSize(void);
// The record of a handle number, or null when out of range or free.
ORV_API NITAB_ENTRY* NiIRecord(NI_HDL hdl);
// NI runs IPv6 (1) or IPv4 (0).
ORV_API uint8_t NiIUsesIPv6(void);

// --- handle table ---------------------------------------------------------------------
// kind 1 listen, anything else connection.
ORV_API NI_RC NiICreateHandle(NITAB_ENTRY** ppRec, uint8_t kind);
ORV_API NI_RC NiICloseHandle(NITAB_ENTRY* rec, uint8_t removeLocalFile, uint8_t sectionHeld);
ORV_API NI_RC NiICloseAll(void);
ORV_API void NiISetState(NITAB_ENTRY* rec, uint8_t state, const ORV_UTF16* caller);
ORV_API void NiIWalkNitab(void (*fn)(NITAB_ENTRY* rec, void* arg), void* arg);
ORV_API int NiITstWalk(void);
ORV_API void NiISetTraceFlag(NITAB_ENTRY* rec, void* arg);
ORV_API uint8_t NiIHdlAddrIsLocal(NITAB_ENTRY* rec);

// --- error reports ----------------------------------------------------------------------
ORV_API NI_RC NiISiError(SI_RC siRc, uint16_t op, NITAB_ENTRY* rec, const SI_SOCK* sock,
                         int sysErr, const ORV_UTF16* detail, const void* addrBytes,
                         const uint16_t* port, const ORV_UTF16* func, const ORV_UTF16* module,
                         int line, uint8_t traceFlag);
// format holds "%%s" where the address goes.
ORV_API int NiITracePeerAddr(NITAB_ENTRY* rec, uint8_t askSocket, uint8_t ownAddress,
                             uint8_t resolveNames, int level, const ORV_UTF16* format, ...);
ORV_API void NiITraceByteOrder(void);
// The 64-bit trace switch mask (bits 0, 20, 40, 50, 60 set at start).
ORV_API uint64_t NiITraceMask(void);
ORV_API void NiISetTraceMask(uint64_t mask);

// --- trace and handle dumps ---------------------------------------------------------------
// The dump of a handle: into the trace (buf null) or into buf (NIETOO_SMALL
// when it does not fit).
ORV_API NI_RC NiIDumpHdl(NITAB_ENTRY* rec, ORV_UTF16* buf, int len);
// A trace line whose format holds "%%s" where the text of a socket-layer
// address goes (addrBytes and port as the socket's family gives them;
// resolveLocal and ownName as for NiISolveSockAddr): "host:service" with
// resolveNames 1, "address:port" otherwise, the path for a local socket.
// Written when the trace level reaches `level`; an address that cannot be
// converted gives the error line "NiISolveSockAddr failed" instead. 0.
ORV_API int NiITraceSockAddr(NITAB_ENTRY* rec, SI_SOCK* sock, const uint8_t* addrBytes, uint16_t port,
                             uint8_t resolveLocal, uint8_t ownName, uint8_t resolveNames, int level,
                             const ORV_UTF16* format, ...);
// A trace line whose format holds "%%s" where the address (and ":port") goes.
ORV_API int NiITraceAddrPrintf(const NI_NODEADDR* addr, const uint16_t* port, uint8_t lookup,
                               int level, const ORV_UTF16* format, ...);
ORV_API void NiIClearTraceSlot(uint32_t slot);
// Sets the trace flag of an accepted record whose peer is in the peer trace list.
ORV_API void NiIMatchTracePeer(NITAB_ENTRY* rec, const ORV_UTF16* who);

// --- connections ----------------------------------------------------------------------
ORV_API NI_RC NiIMakeSockAddr(NITAB_ENTRY* rec, SI_SOCK* sock, const NI_NODEADDR* addr,
                              uint16_t port, uint8_t* out, uint32_t* outLen);
ORV_API NI_RC NiISolveSockAddr(NITAB_ENTRY* rec, SI_SOCK* sock, const uint8_t* addrBytes,
                               uint16_t port, uint8_t resolveLocal, uint8_t ownName,
                               NI_NODEADDR* outAddr, uint16_t* outPort, ORV_UTF16* outPath);
ORV_API NI_RC NiIInitSocket(NITAB_ENTRY* rec, SI_SOCK* sock);
ORV_API NI_RC NiIBindSocket(NITAB_ENTRY* rec, SI_SOCK* sock, const NI_NODEADDR* addr,
                            uint16_t* port, uint8_t reportInUse);
ORV_API NI_RC NiIBind(NITAB_ENTRY* rec, const NI_NODEADDR* addr, uint16_t* port,
                      uint8_t localBindFatal);
// protocol: NI_PROTO_FAM_* bits.
ORV_API NI_RC NiIListen(const NI_NODEADDR* addr, uint16_t* port, uint8_t protocol,
                        uint8_t buffered, NITAB_ENTRY** out);
ORV_API NI_RC NiIConnect(const NI_NODEADDR* dest, uint16_t port, int32_t timeout,
                         NITAB_ENTRY** out);
ORV_API NI_RC NiIConnectSocket(NITAB_ENTRY* rec, const NI_NODEADDR* dest, uint16_t port,
                               int32_t timeout, uint8_t traceFlag);
ORV_API NI_RC NiICheckPendConnection(NITAB_ENTRY* rec, int32_t timeout, uint8_t setState);
ORV_API NI_RC NiIPeekListen(NITAB_ENTRY* rec, int32_t timeout, SI_SOCK** ready);
ORV_API NI_RC NiIAccept(NITAB_ENTRY* rec, int32_t timeout, NITAB_ENTRY** out);
ORV_API NI_RC NiIGetSockName(NITAB_ENTRY* rec, SI_SOCK* sock, NI_NODEADDR* addr, uint16_t* port,
                             ORV_UTF16* path, uint8_t traceFlag);
ORV_API NI_RC NiIGetPeerName(NITAB_ENTRY* rec, SI_SOCK* sock, NI_NODEADDR* addr, uint16_t* port,
                             ORV_UTF16* path, uint8_t traceFlag);
ORV_API NI_RC NiIMyAddrVerify(const ORV_UTF16* host, NI_NODEADDR* out, uint8_t connectTest);
ORV_API NI_RC NiIBlockMode(NITAB_ENTRY* rec, uint8_t blocking, uint8_t onlyIfChanged);
ORV_API NI_RC NiIHdlGetStatus(NITAB_ENTRY* rec);
ORV_API NI_RC NiIShutdownHandle(NITAB_ENTRY* rec, int howTo);

// Protocol family flags.
#define NI_PROTO_FAM_UNSPEC 0
#define NI_PROTO_FAM_LOCAL 1
#define NI_PROTO_FAM_IPv4 2
#define NI_PROTO_FAM_IPv6 4

// --- message framing and keep-alive ------------------------------------------------------
ORV_API NI_RC NiIWrite(NITAB_ENTRY* rec, const void* data, int len, int32_t timeout, int mode,
                       int* written);
ORV_API NI_RC NiIRead(NITAB_ENTRY* rec, void* buf, int len, int32_t timeout, int mode,
                      int* read);
// A length-only read (as NiIRead with buffer length 0) that shows a body
// which is here whole where it lies, so the caller copies it once: 0 with
// *body pointing at its *read bytes in the handle's block (null for a
// message of length 0, which is read with it). The body stays unread until
// NiIReadTake; the view is valid until the next NI call on the handle. Every
// other answer is NiIRead's of length 0 (NIETOO_SMALL: a body too long to
// gather, its length in the record's readLenToCome).
ORV_API NI_RC NiIReadView(NITAB_ENTRY* rec, int32_t timeout, int mode, const uint8_t** body,
                          int* read);
// Takes the body that NiIReadView showed: counted and traced as read.
ORV_API void NiIReadTake(NITAB_ENTRY* rec, int mode);
// The peer sends up to `count` records of passed sockets that no one takes
// over: the reads take each off the stream where a message would begin,
// unread by the caller and its descriptor dropped. 0 expects none.
ORV_API void NiIDropPassRecords(NITAB_ENTRY* rec, uint8_t count);
// mode 1 read, 2 write. A read peek answers at once when bytes received
// ahead give the reader something to take (NiIInAhead).
ORV_API NI_RC NiIPeek(NITAB_ENTRY* rec, int mode, int32_t timeout);

// The bytes a handle has received ahead of its reader. A read takes what
// the socket has into the handle's block (one receive for a message that is
// there whole) and hands out messages from it; a body that fills a caller's
// buffer of at least NI_IN_BASE bytes goes there straight. Each handle keeps
// up to NI_IN_BASE bytes; what the handles hold beyond that, for messages
// not read whole, is bounded together by NI_PARAMS.inHoldMax.
#define NI_IN_BASE 8192u
// A read that asks only for the length of the next message (buffer length
// 0) is told it once the body is here whole, up to this length.
#define NI_IN_GATHER_MAX (1u << 20)
// True when the handle holds bytes that its next read takes without waiting
// (a select set then reports it readable without asking the socket).
ORV_API bool NiIInAhead(const NITAB_ENTRY* rec);
// A wait saw the handle's socket readable.
ORV_API void NiIInReadable(NITAB_ENTRY* rec);
// Frees the handle's block (closing).
ORV_API void NiIInRelease(NITAB_ENTRY* rec);
// Bytes held beyond NI_IN_BASE per handle, all handles together; handles
// holding bytes for their reader now.
ORV_API uint64_t NiIInHeld(void);
ORV_API uint32_t NiIInAheadCount(void);
ORV_API uint32_t NiIGetPendLen(NITAB_ENTRY* rec, uint8_t forRead, uint8_t plainOnly);
ORV_API NI_RC NiICheck(NITAB_ENTRY* rec, int32_t timeout, uint8_t ping, int* sent);
ORV_API NI_RC NiICheck2(NITAB_ENTRY* rec, int32_t timeout, int* answers);
ORV_API NI_RC NiICheck2Cancel(NITAB_ENTRY* rec);
// Writes the handle's own answer to its peer (NI_PONG, a version answer, an
// error message) on a plain handle without waiting: what does not go out at
// once stays queued in the record (a copy) and goes out before the next
// message written on the handle. At most one answer is queued: while one is,
// it is pushed on and the new one is dropped, as is an answer while a message
// of the caller is half sent. 0 (sent, queued or dropped), or the write's
// failure.
ORV_API NI_RC NiIAnswer(NITAB_ENTRY* rec, const void* msg, int len);

// The keep-alive bodies, 8 bytes with the terminating zero.
extern ORV_API const char NI_PING[8];
extern ORV_API const char NI_PONG[8];

// --- parameters read by the core -----------------------------------------------------------
// The process-wide switches; their setters and getters come with the
// parameter interface.
struct NI_PARAMS {
  uint8_t portRange;      // NIP_PORTRANGE
  uint16_t maxPort;       // NIP_MAXPORT (host order)
  uint16_t minPort;       // NIP_MINPORT (host order)
  uint32_t fragTest;      // NIP_FRAGTEST (0 off)
  uint8_t connLocal;      // NIP_CONNLOCAL
  uint32_t queueLen;      // NIP_QUEUE_LEN
  uint8_t qtestProb;      // NIP_QTEST percentage (0 off)
  uint16_t qtestCount;    // NIP_QTEST count
  NI_NODEADDR localAddr;  // NIP_LOCAL_ADDR
  uint8_t traceAll;       // NIP_TRACE_ALL
  uint8_t incServNo;      // NIP_INC_SERV_NO
  uint8_t contInRange;    // NIP_CONT_IN_RANDE
  uint32_t pollTrace;     // poll/select trace seconds (0 off)
  // Bytes that all handles together may hold for messages not yet read whole,
  // beyond the first NI_IN_BASE bytes of each handle (niio.cpp).
  uint32_t inHoldMax;
};
ORV_API NI_PARAMS* NiIParams(void);
// The local-socket path pattern (NIP_UDS_PATH, "%d" takes the port).
ORV_API ORV_UTF16* NiIUdsPath(void);

// --- socket options --------------------------------------------------------------------------
// Get / set an option of the handle's socket (a listen handle: its IP socket,
// or its local socket without one), by SI's level and option numbers;
// SI_EINTR is repeated. 0, or the code of the socket-error report. A set is
// traced as "%s: set option %s-%s of hdl %d %s\n" with `text` ("?" when null).
ORV_API NI_RC NiIGetSockOpt(NITAB_ENTRY* rec, int level, int option, SI_OPTVAL* value);
ORV_API NI_RC NiISetSockOpt(NITAB_ENTRY* rec, int level, int option, const SI_OPTVAL* value,
                            const ORV_UTF16* text);
// "SOL_SOCKET", "IPPROTO_IP", ... and "SO_SNDBUF", ...; "?" for others. The
// option's name depends on its number only.
ORV_API const ORV_UTF16* NiISockLevelName(int level);
ORV_API const ORV_UTF16* NiISockOptName(int option);

// --- datagrams ---------------------------------------------------------------------------------
// A multicast group: IPv4-mapped 224.0.0.0/4, or an IPv6 address ff00::/8.
ORV_API bool NiIsAddrMulticast(const NI_NODEADDR* a);
// Joins (join 1) or leaves a multicast group on an interface (null: any).
ORV_API NI_RC NiIDgHdlGroupAdm(NITAB_ENTRY* rec, const NI_NODEADDR* group, const NI_NODEADDR* ifAddr,
                               uint8_t join);
// The calling thread's datagram handles (ports in network order). NiIDgBind
// replaces the thread's receiving handle; NiIDgSend sends on its sending
// handle, connecting it to the target and re-connecting on a change of
// target; NiIDgReceive hands out the thread's buffer: NIEWAKEUP when only
// datagrams of at most one byte were waiting, NIETOO_BIG for one longer than
// NI_DG_RECV_LEN.
ORV_API NI_RC NiIDgBind(uint16_t* port);
ORV_API NI_RC NiIDgSend(const void* data, int len, const NI_NODEADDR* addr, uint16_t port);
ORV_API NI_RC NiIDgReceive(uint8_t** buffer, uint32_t* len, int32_t timeout);
ORV_API NI_RC NiIDgThrClose(void);

// The rest of the interface, which needs the types above: the public
// operations by handle number and the NI select sets.
#include "ni/nipub.h"
#include "ni/nisel.h"
