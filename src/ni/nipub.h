// The NI public interface: the operations code outside the network layer
// calls, by handle number. Each checks its arguments and the handle, reports
// a bad one (NIEINVAL, "%s: invalid hdl %d" / "%s: parameter invalid (...)")
// and hands the work to the core. Ports are in host byte order here.
#pragma once

#include <cstdint>

#include "ni/ni.h"

#define NI_FINDSERV_OS 0
#define NI_READ 1
#define NI_WRITE 2
#define NI_MAX_SERVNAME_LEN 32
#define NI_MAX_HOSTNAME_LEN 64

// Listening handles; *pServNo (host order) gets the port bound.
ORV_API NI_RC NiServerHandle(const ORV_UTF16* pServName, NI_HDL* pHandle);
ORV_API NI_RC NiBufServerHandle(const ORV_UTF16* pServName, NI_HDL* pHandle);
ORV_API NI_RC NiServerHandleForPort(uint16_t* pServNo, NI_HDL* pHandle);
ORV_API NI_RC NiBufServerHandleForPort(uint16_t* pServNo, NI_HDL* pHandle);
ORV_API NI_RC NiServerHandleForAddr(const NI_NODEADDR* addr, uint16_t* pServNo, NI_HDL* pHandle);
ORV_API NI_RC NiBufServerHandleForAddr(const NI_NODEADDR* addr, uint16_t* pServNo, NI_HDL* pHandle);
ORV_API NI_RC NiServerHandleEx(const NI_NODEADDR* addr, uint16_t* pServNo, uint8_t protocol,
                               uint8_t buffered, NI_HDL* pHandle);

// Connecting handles (time-outs in ms, -1 without limit).
ORV_API NI_RC NiHandle(const ORV_UTF16* host, const ORV_UTF16* serv, int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiRawHandle(const ORV_UTF16* host, const ORV_UTF16* serv, int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiBufHandle(const ORV_UTF16* host, const ORV_UTF16* serv, int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiBufRawHandle(const ORV_UTF16* host, const ORV_UTF16* serv, int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiHandleForProto(const ORV_UTF16* host, const ORV_UTF16* serv, uint8_t protocol,
                               int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiRawHandleForProto(const ORV_UTF16* host, const ORV_UTF16* serv, uint8_t protocol,
                                  int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiBufHandleForProto(const ORV_UTF16* host, const ORV_UTF16* serv, uint8_t protocol,
                                  int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiBufRawHandleForProto(const ORV_UTF16* host, const ORV_UTF16* serv, uint8_t protocol,
                                     int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiHandleForAddr(const NI_NODEADDR* addr, uint16_t servNo, int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiRawHandleForAddr(const NI_NODEADDR* addr, uint16_t servNo, int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiBufHandleForAddr(const NI_NODEADDR* addr, uint16_t servNo, int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiBufRawHandleForAddr(const NI_NODEADDR* addr, uint16_t servNo, int32_t timeout,
                                    NI_HDL* pHandle);
ORV_API NI_RC NiHandleEx(const ORV_UTF16* host, const ORV_UTF16* serv, uint8_t protocol,
                         uint8_t talkMode, uint8_t buffered, int32_t timeout, NI_HDL* pHandle);
ORV_API NI_RC NiHandleForAddrEx(const NI_NODEADDR* addr, uint16_t servNo, uint8_t protocol,
                                uint8_t talkMode, uint8_t buffered, int32_t timeout, NI_HDL* pHandle);

// Data and waiting.
ORV_API NI_RC NiWrite(NI_HDL hdl, const void* pData, int dataLen, int32_t timeout, int* pWritten);
ORV_API NI_RC NiRawWrite(NI_HDL hdl, const void* pData, int dataLen, int32_t timeout, int* pWritten);
// A keep-alive message read on a plain handle is answered and consumed:
// NI_PING gets NI_PONG back and the read answers NIEPING.
ORV_API NI_RC NiRead(NI_HDL hdl, void* pBuffer, int bufferLen, int32_t timeout, int* pRead);
ORV_API NI_RC NiRawRead(NI_HDL hdl, void* pBuffer, int bufferLen, int32_t timeout, int* pRead);
ORV_API NI_RC NiPeekEx(NI_HDL hdl, uint8_t mode, uint8_t raw, int32_t timeout);
ORV_API NI_RC NiPeek(NI_HDL hdl, int32_t timeout);
ORV_API NI_RC NiWritePeek(NI_HDL hdl, int32_t timeout);
ORV_API NI_RC NiRawPeek(NI_HDL hdl, int32_t timeout);
ORV_API NI_RC NiRawWritePeek(NI_HDL hdl, int32_t timeout);
ORV_API void NiWait(int milliSec);
ORV_API int NiReadPending(NI_HDL hdl);
ORV_API int NiWritePending(NI_HDL hdl);

// Connection checks.
ORV_API NI_RC NiCheck(NI_HDL hdl, int32_t timeout);
ORV_API NI_RC NiCheck1(NI_HDL hdl, int32_t timeout);
ORV_API NI_RC NiCheckEx(NI_HDL hdl, int32_t timeout, uint8_t mode, uint32_t* sent);
ORV_API NI_RC NiCheck2(NI_HDL hdl, int32_t timeout, uint32_t* pFailCount);
ORV_API NI_RC NiCheck2Cancel(NI_HDL hdl);

// Handles, sockets and life.
ORV_API NI_RC NiAcceptEx(NI_HDL hdl, int32_t timeout, NI_HDL* pOutHandle, NI_NODEADDR* pAddr,
                         uint16_t* pPort);
ORV_API uint8_t NiGetHdlProto(NI_HDL hdl);
ORV_API NI_RC NiHdlToSock(NI_HDL hdl, int* pSocketNo);
ORV_API NI_RC NiGetSiSocket(NI_HDL hdl, SI_SOCK* pSocket);
ORV_API NI_RC NiSockToHdl(int socketNo, NI_HDL* pHandle);
ORV_API NI_RC NiCloseHandle(NI_HDL hdl);
ORV_API NI_RC NiCloseHandleKP(NI_HDL hdl);
ORV_API NI_RC NiShutdownHandle(NI_HDL hdl, int howto);
ORV_API NI_RC NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR* pAddr, uint16_t* pServNo, ORV_UTF16* pText);
ORV_API NI_RC NiHdlGetName(NI_HDL hdl, NI_NODEADDR* pAddr, uint16_t* pServNo, ORV_UTF16* pText);
ORV_API NI_RC NiHdlSetBlockmode(NI_HDL hdl, uint8_t block);
ORV_API uint8_t NiHdlGetBlockmode(NI_HDL hdl);
ORV_API NI_RC NiHdlGetStatus(NI_HDL hdl);
ORV_API NI_RC NiHdlSetTrace(NI_HDL hdl, uint8_t on);
ORV_API uint8_t NiHdlGetTrace(NI_HDL hdl);
ORV_API NI_RC NiSetSingleRead(NI_HDL hdl, uint8_t on);
ORV_API uint8_t NiGetSingleRead(NI_HDL hdl);
ORV_API uint32_t NiHdlGetOutOctets(NI_HDL hdl);
ORV_API uint32_t NiHdlGetInOctets(NI_HDL hdl);
ORV_API uint32_t NiHdlGetOutMsgs(NI_HDL hdl);
ORV_API uint32_t NiHdlGetInMsgs(NI_HDL hdl);
ORV_API uint32_t NiHdlGetStartTime(NI_HDL hdl);
ORV_API void NiTraceAllOn(void);
ORV_API void NiTraceAllOff(void);
ORV_API NI_RC NiEnableTrace(uint64_t mask);
ORV_API NI_RC NiDisableTrace(uint64_t mask);
ORV_API const ORV_UTF16* NiErrName(NI_RC rc);
ORV_API int NiGetMaxSockets(uint32_t count);
// Asks the peer for its NI version (control message, opcode 1) and reads the
// answer within the time-out: 0 with *pPeerVersion, NIETIMEOUT, or the failure.
ORV_API NI_RC NiGetPeerVersion(NI_HDL hdl, int32_t timeout, uint32_t* pPeerVersion);
// Splits a route string into rows of host and service; *pCount: the hops.
struct NiRouteTableRow;
ORV_API NI_RC NiRouteToTable(int* pCount, const ORV_UTF16* pRouteString, NiRouteTableRow* pRouteTable,
                             int tableSize);
ORV_API NI_RC NiErrSet(NI_RC rc);

// Lookups.
ORV_API NI_RC NiMyHostName(ORV_UTF16* pHostName, int bufferLen);
ORV_API NI_RC NiHostToAddr(const ORV_UTF16* pHostName, NI_NODEADDR* pNodeAddr);
// The local host's addresses (the second argument is not used) and its
// adapters' 6-byte addresses: at most count stored, *pFound the number found.
ORV_API NI_RC NiGetNodeAddrList(NI_NODEADDR* pNodeAddrList, void* unused, uint32_t count,
                                uint32_t* pFound);
ORV_API NI_RC NiGetMacAddrList(uint8_t (*pMacAddrList)[6], uint32_t count, uint32_t* pFound);
ORV_API NI_RC NiHostToAddrEx(const ORV_UTF16* pHostName, uint8_t protocol, NI_NODEADDR* pNodeAddr);
ORV_API NI_RC NiGetLoopbackAddr(NI_NODEADDR* pNodeAddr);
ORV_API NI_RC NiAddrToHost2(const NI_NODEADDR* pNodeAddr, ORV_UTF16* pHostName, int len);
ORV_API NI_RC NiAddrToHostCanon2(const NI_NODEADDR* pNodeAddr, ORV_UTF16* pHostName, int len);
ORV_API NI_RC NiServToNo(const ORV_UTF16* pServName, uint16_t* pServNo);
ORV_API NI_RC NiNoToServ2(uint16_t servNo, ORV_UTF16* pServName, int len);
ORV_API NI_RC NiMyAddrVerify(const ORV_UTF16* pMyHostName, NI_NODEADDR* pAddr);
ORV_API NI_RC NiMyAddrCheck(const ORV_UTF16* pMyHostName, NI_NODEADDR* pAddr);

// --- parameters ------------------------------------------------------------------------------

// Datatypes of a parameter record.
enum : uint8_t {
  NI_DT_BOOL = 1, NI_DT_RAW = 2, NI_DT_USHORT = 3, NI_DT_UINT = 4, NI_DT_NODEADDR = 5,
  NI_DT_VOIDPTR = 6, NI_DT_UCPTR = 7, NI_DT_ALLOCFUNC = 8,
};

// Global parameter ids.
enum {
  NIP_PORTRANGE = 1, NIP_MAXPORT = 2, NIP_MINPORT = 3,
  NIP_CACHE_CTL = 4,        // command: 0 dump the caches, 1 flush them
  NIP_CACHE_INDEX = 5,      // index size of the caches
  NIP_VERSION = 6,          // read only: 38
  NIP_CACHE_RETRY = 7,      // retry time-out of the caches
  NIP_RESERVED = 8,         // read only: 0
  NIP_FRAGTEST = 9, NIP_CONNLOCAL = 10, NIP_UDS_PATH = 11, NIP_QUEUE_LEN = 12, NIP_QTEST = 13,
  NIP_LOCAL_ADDR = 14,
  NIP_DNS_TRACE_LIMIT = 15, // of the caches
  NIP_DNS_TIMEFUNC = 16,    // of the caches
  NIP_TRACE_ALL = 17, NIP_INC_SERV_NO = 18, NIP_CONT_IN_RANDE = 19,
  NIP_POLL_TRACE = 20,      // seconds over a wait's time-out that give a warning (0 off)
  NIP_BUF_HEAP_LIMIT = 30,  // answered by the buffered layer
};

// Handle parameter ids.
enum {
  NIHP_SINGLE_READ = 50, NIHP_CHECK = 51, NIHP_TALKMODE = 60, NIHP_BUFSTAT = 61,
  NIHP_BUFSTATE = 62, NIHP_ALLOC_FUNC = 63, NIHP_MAXQUEUE = 64, NIHP_WARNQUEUE = 65,
  NIHP_MAXMSGLEN = 66,
  NIHP_MAXQUEUEBYTES = 67,  // buffered: bytes its out-queue may hold before an answer of NI's own fails it (0 none)
};
#define NI_BUFSTAT_OFF 0
#define NI_BUFSTAT_ON 1

// The typed parameter record.
struct NI_PARAM_DATA {
  uint8_t param_id;
  uint8_t datatype;
  union {
    uint8_t raw_val;        // BOOL, RAW
    uint16_t ushort_val;
    uint32_t uint_val;
    NI_NODEADDR nodeaddr_val;
    void* voidptr_val;      // VOIDPTR, ALLOCFUNC
    ORV_UTF16* ucptr_val;
  } value;
};

ORV_API NI_RC NiGetParamEx(NI_PARAM_DATA* pParamData);
ORV_API NI_RC NiSetParamEx(NI_PARAM_DATA* pParamData);
// The older forms: the value as an int (-1 on failure) / set by id.
ORV_API int NiGetParam(int id);
ORV_API NI_RC NiSetParam(int id, uint32_t value);
ORV_API NI_RC NiGetHdlParamEx(NI_HDL hdl, NI_PARAM_DATA* pParamData);
ORV_API NI_RC NiSetHdlParamEx(NI_HDL hdl, NI_PARAM_DATA* pParamData);
ORV_API NI_RC NiGetHdlParam(NI_HDL hdl, int id, uint32_t* pValue);
// For id 63 pValue is the allocation function itself.
ORV_API NI_RC NiSetHdlParam(NI_HDL hdl, int id, void* pValue);

// --- dumps and the peer trace list -------------------------------------------------------------
ORV_API NI_RC NiHdlDump(NI_HDL hdl);
ORV_API NI_RC NiHdlDump2(NI_HDL hdl, ORV_UTF16* pBuffer, int bufferLen);
// At most 5 address/mask slots (mask null: all ones) whose accepted peers are
// traced at level 1.
ORV_API NI_RC NiSetTraceForPeer(const NI_NODEADDR* pPeerAddr, const NI_NODEADDR* pMask);
ORV_API NI_RC NiClearTraceForPeer(const NI_NODEADDR* pPeerAddr, const NI_NODEADDR* pMask);
ORV_API NI_RC NiGetTraceForPeerList(NI_NODEADDR* pPeerAddrList, NI_NODEADDR* pPeerAddrMaskList,
                                    uint32_t capacity, uint32_t* pFound);

// --- select and poll -------------------------------------------------------------------------
#define NI_HDLSET_MAX 16384
// A set of handles 0..16383: on input hdl_count members are looked for, on
// output it is the number of handles marked ready.
struct NI_HDLSET {
  int32_t hdl_count;
  uint32_t bits[NI_HDLSET_MAX / 32];
};
// Waits until a member is ready; the sets then hold only the ready handles.
// 0, NIETIMEOUT, NIEINVAL for a negative count, or the select's code.
ORV_API NI_RC NiISelectMaskImpl(NI_HDLSET* pReadSet, NI_HDLSET* pWriteSet, int32_t timeout);
ORV_API NI_RC Ni2Select(NI_HDLSET* pReadSet, NI_HDLSET* pWriteSet, int32_t timeout);
// Select over socket masks: 0 with the ready count, NIETIMEOUT or NIEINTERN.
ORV_API NI_RC NiISelect(SI_FDSET* rd, SI_FDSET* wr, int32_t timeout, int32_t* count);
// Poll over socket entries (the socket layer offers none here: NIEINTERN).
ORV_API NI_RC NiIPoll(SI_POLLFD* fds, uint32_t n, int32_t timeout, int32_t* count);
ORV_API void NiITracePollArray(const SI_POLLFD* fds, uint32_t n, int level);

// --- socket options ----------------------------------------------------------------------------
// Getters and setters of the handle's socket options; a listen handle is
// refused (NIEINVAL) except for SO_REUSEADDR. Flags are one byte (1 on);
// the linger time is in seconds, of which the socket keeps 16 bits; the
// multicast interface is an IPv4-mapped node address (an IPv6 handle is
// refused: its interface is a number, not an address).
ORV_API NI_RC NiGetSO_ReuseAddr(NI_HDL hdl, uint8_t* pValue);
ORV_API NI_RC NiGetSO_KeepAlive(NI_HDL hdl, uint8_t* pValue);
ORV_API NI_RC NiGetSO_Linger(NI_HDL hdl, uint8_t* pOnOff, uint32_t* pTimeout);
ORV_API NI_RC NiGetSO_SndBuf(NI_HDL hdl, uint32_t* pValue);
ORV_API NI_RC NiGetSO_RcvBuf(NI_HDL hdl, uint32_t* pValue);
ORV_API NI_RC NiGetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR* pAddr);
ORV_API NI_RC NiGetIP_MulticastTTL(NI_HDL hdl, uint32_t* pHops);
ORV_API NI_RC NiGetTCP_NoDelay(NI_HDL hdl, uint8_t* pValue);
ORV_API NI_RC NiSetSO_ReuseAddr(NI_HDL hdl, uint8_t on);
ORV_API NI_RC NiSetSO_KeepAlive(NI_HDL hdl, uint8_t on);
ORV_API NI_RC NiSetSO_Linger(NI_HDL hdl, uint8_t onOff, uint32_t timeout);
ORV_API NI_RC NiSetSO_SndBuf(NI_HDL hdl, uint32_t size);
ORV_API NI_RC NiSetSO_RcvBuf(NI_HDL hdl, uint32_t size);
ORV_API NI_RC NiSetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR ifAddr);
ORV_API NI_RC NiSetIP_MulticastTTL(NI_HDL hdl, uint32_t hops);
ORV_API NI_RC NiSetTCP_NoDelay(NI_HDL hdl, uint8_t on);

// --- datagram handles --------------------------------------------------------------------------
// Handles of UDP sockets. Ports are in network order here, unlike the rest
// of this interface. Names: a host name below 64 units (null or empty: any
// address for a bind, loopback for a connect), a service name below 32.
ORV_API NI_RC NiDgHdlCreate(NI_HDL* pHandle);
ORV_API NI_RC NiDgHdlBind(NI_HDL hdl, const NI_NODEADDR* pNodeAddr, uint16_t servNo);
ORV_API NI_RC NiDgHdlBindName(NI_HDL hdl, const ORV_UTF16* pHostName, const ORV_UTF16* pServName);
ORV_API NI_RC NiDgHdlConnect(NI_HDL hdl, NI_NODEADDR nodeAddr, uint16_t servNo);
ORV_API NI_RC NiDgHdlConnectName(NI_HDL hdl, const ORV_UTF16* pHostName, const ORV_UTF16* pServName);
// Sends on a connected handle (NIEINVAL on an unconnected one).
ORV_API NI_RC NiDgHdlSend(NI_HDL hdl, const void* pData, int dataLen, uint32_t* pSent);
ORV_API NI_RC NiDgHdlSendTo(NI_HDL hdl, NI_NODEADDR nodeAddr, uint16_t servNo, const void* pData,
                            int dataLen, uint32_t* pSent);
ORV_API NI_RC NiDgHdlSendToName(NI_HDL hdl, const ORV_UTF16* pHostName, const ORV_UTF16* pServName,
                                const void* pData, int dataLen, uint32_t* pSent);
// One datagram; NIETIMEOUT when none waits on a non-blocking handle. The
// sender's address and port (network order) where asked for.
ORV_API NI_RC NiDgHdlRecvFrom(NI_HDL hdl, NI_NODEADDR* pNodeAddr, uint16_t* pServNo, void* pBuffer,
                              int bufferLen, uint32_t* pReceived);
ORV_API NI_RC NiDgHdlClose(NI_HDL hdl);
// NIEINVAL for an address that is not a multicast group.
ORV_API NI_RC NiDgHdlJoinGroup(NI_HDL hdl, NI_NODEADDR mcNodeAddr);
ORV_API NI_RC NiDgHdlLeaveGroup(NI_HDL hdl, NI_NODEADDR mcNodeAddr);

// The calling thread's datagrams (ports in host order): one bound receiving
// handle (without a service name on a free port of the port range) and one
// sending handle. NiDgReceive hands out the thread's buffer, valid until its
// next receive; datagrams of at most one byte are wakeups (NIEWAKEUP).
ORV_API NI_RC NiDgBind(const ORV_UTF16* pServName, uint16_t* pServNo);
ORV_API NI_RC NiDgSend(const void* pData, int dataLen, const ORV_UTF16* pHostName,
                       const ORV_UTF16* pServName, uint16_t servNo);
ORV_API NI_RC NiDg2Send(const void* pData, int dataLen, const NI_NODEADDR* pNodeAddr,
                        const ORV_UTF16* pServName, uint16_t servNo);
ORV_API NI_RC NiDgReceive(uint8_t** ppBuffer, uint32_t* pBufferLen, int32_t timeout);
ORV_API NI_RC NiDgGetHdl(NI_HDL* pHandle);

// --- wakeup handles ------------------------------------------------------------------------------
// A wakeup server is a datagram handle on loopback that a thread puts into
// its select; clients attached to it wake that thread with a one-byte
// signal from other threads. The server record lives until the server is
// closed and its last client has detached.
struct NI_WAKEUP_SERVER;
struct NI_WAKEUP_CLIENT;
ORV_API NI_RC NiWakeupOpen(NI_WAKEUP_SERVER** ppServer);
ORV_API NI_RC NiWakeupClose(NI_WAKEUP_SERVER** ppServer);
ORV_API NI_RC NiWakeupAttach(NI_WAKEUP_SERVER* pServer, NI_WAKEUP_CLIENT** ppClient);
ORV_API NI_RC NiWakeupDetach(NI_WAKEUP_CLIENT** ppClient);
// NIECONN_BROKEN once the server is closed.
ORV_API NI_RC NiWakeupExec(NI_WAKEUP_CLIENT* pClient);
ORV_API NI_RC NiWakeupExec2(NI_WAKEUP_CLIENT* pClient, const void* pData, int dataLen);
// Counts the waiting signals: 0, NIETIMEOUT when none waited, NIETOO_BIG at
// a datagram that is not a signal (the count holds those before it).
ORV_API NI_RC NiWakeupCollect(NI_WAKEUP_SERVER* pServer, uint32_t* pCount);
// One waiting datagram into the buffer.
ORV_API NI_RC NiWakeupCollect2(NI_WAKEUP_SERVER* pServer, void* pBuffer, int bufferLen, int* pLen);
ORV_API NI_HDL NiWakeupGetNiHdl(NI_WAKEUP_SERVER* pServer);
ORV_API int NiWakeupGetCntNo(NI_WAKEUP_SERVER* pServer);
