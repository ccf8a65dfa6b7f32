// The socket interface SI: the lowest layer of the network interface. A thin
// set of functions over the BSD socket calls that NI, the buffered handles,
// name resolution, the caches and the select sets call instead of the
// socket calls themselves.
//
// SI keeps its own numbers at its interface: return codes (SI_*), address
// families (2 IPv4, 23 IPv6, 1 local), socket types (1 stream, 2 datagram,
// 3 raw), option levels and option numbers. They are translated to the
// platform's values in one table each (sitext.cpp) at the system call. Every
// system call goes through the OS layer's replaceable table (OsSys()), so
// tests can inject failures.
//
// Process-global state: the initialisation flag, the SI section (a mutex
// that always excludes) and two socket lists: sockets whose non-blocking
// connect is under way, and sockets whose pending connect was seen to fail.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

typedef int SI_RC;

// Return codes, each with a name (SiErrorName) and a text (SiRcText).
#define SI_RC_LIST(X)                                                                     \
  X(SI_OK, 0, "success")                                                                  \
  X(SI_EINVAL, 1, "invalid parameter passed")                                             \
  X(SI_EINVAL_SOCK, 2, "invalid socket descriptor, socket probably already closed")       \
  X(SI_EINVAL_FAMI, 3, "protocol family not supported")                                   \
  X(SI_EINVAL_OPT, 4, "protocol level or option not supported")                           \
  X(SI_EINTR, 5, "call was interrupted by a signal")                                      \
  X(SI_ESYSCALL, 6, "socket function call failed, lastError value is set in SI_SOCK structure") \
  X(SI_EADDR_NAVAIL, 7, "address not available")                                          \
  X(SI_EPORT_INUSE, 8, "servive in use")                                                  \
  X(SI_ECONN_REFUSE, 10, "no one listening on the remote address")                        \
  X(SI_ECONN_INPROG, 11, "connection is in progress")                                     \
  X(SI_ECONN_BROKEN, 12, "connection to partner broken")                                  \
  X(SI_ETIMEOUT, 13, "server may be too busy")                                            \
  X(SI_EINTERN, 14, "unexpected (invalid) status")                                        \
  X(SI_ENOTIMPL, 15, "platform does not support a implementation")                        \
  X(SI_EMEMORY, 16, "unable to allocate sufficient memory")                               \
  X(SI_EMFILE, 17, "maximum for file descriptors reached")

enum {
#define SI_RC_ENUM_(name, code, text) name = code,
  SI_RC_LIST(SI_RC_ENUM_)
#undef SI_RC_ENUM_
};

// Private error values kept in lastError where the system gave no error.
#define SI_ERR_FAMILY 2048   // with SI_EINVAL_FAMI
#define SI_ERR_OPTION 2049   // with SI_EINVAL_OPT
#define SI_ERR_INTERN 2050   // with SI_EINTERN, SI_EMEMORY
#define SI_ERR_NOTIMPL 2051  // with SI_ENOTIMPL

// Families and types as SI numbers them.
#define SI_AF_UNIX 1u
#define SI_AF_INET 2u
#define SI_AF_INET6 23u
#define SI_SOCK_STREAM 1u
#define SI_SOCK_DGRAM 2u
#define SI_SOCK_RAW 3u

#define NI_INVALID_SOCK (-1)
// Room of a local socket path (and of an address buffer for any family).
#define SI_ADDR_MAX 108
// Capacity of a full select mask.
#define SI_FD_SETSIZE 32768

// The socket record, owned by the caller.
struct SI_SOCK {
  int32_t socketNo;    // the socket number; NI_INVALID_SOCK when there is none
  uint32_t family;     // SI_AF_*
  uint32_t type;       // SI_SOCK_*
  uint32_t lastError;  // errno of the last failed call, or SI_ERR_*; 0 after creation
};
static_assert(sizeof(SI_SOCK) == 16, "SI_SOCK is four words");
typedef SI_SOCK SI_SOCKET;

// I/O vector element.
struct SI_IOVEC {
  void* data;
  uint32_t length;
};

// Message record of SiSendMsg / SiRecvMsg (no control data is supported).
struct SI_MSG {
  void* addr;           // 4 or 16 address bytes, or null
  uint32_t addrLen;
  uint16_t* port;       // network order, or null
  SI_IOVEC* iov;
  uint32_t iovCount;
  void* control;
  uint32_t controlLen;
  uint32_t flags;       // SiRecvMsg sets it to 0
};

// Option value record of SiGetSockOpt / SiSetSockOpt. For SO_LINGER (128)
// value2 points to the linger time.
struct SI_OPTVAL {
  void* value1;
  uint32_t length1;
  void* value2;
  uint32_t length2;
};

// Option levels and numbers as SI numbers them.
#define SI_IPPROTO_IP 0
#define SI_IPPROTO_TCP 6
#define SI_IPPROTO_IPV6 41
#define SI_SOL_SOCKET 65535
#define SI_TCP_NODELAY 1
#define SI_SO_REUSEADDR 4
#define SI_SO_KEEPALIVE 8
#define SI_SO_LINGER 128
#define SI_SO_SNDBUF 4097
#define SI_SO_RCVBUF 4098
#define SI_SO_SNDLOWAT 4099
#define SI_SO_RCVLOWAT 4100
#define SI_SO_ERROR 4103
#define SI_IPV6_V6ONLY 27

// A select mask: the sockets kept unique and in ascending order.
struct SI_FDSET {
  uint32_t count;
  int64_t slots[SI_FD_SETSIZE];
};
static_assert(sizeof(SI_FDSET) == 262152, "a select mask for 32768 sockets");

// Operation ids, by which NI's reports name a failed SI call.
enum SI_OPERATION : uint16_t {
  SI_OP_NONE = 0, SI_OP_INIT, SI_OP_EXIT, SI_OP_SOCKET, SI_OP_SOCKET_IPV4, SI_OP_SOCKET_IPV6,
  SI_OP_SOCKET_UDS, SI_OP_CLOSE, SI_OP_BIND, SI_OP_BIND2, SI_OP_LISTEN, SI_OP_ACCEPT,
  SI_OP_ACCEPT2, SI_OP_CONNECT, SI_OP_CONNECT2, SI_OP_SEND, SI_OP_SENDV, SI_OP_SENDTO,
  SI_OP_SENDTO2, SI_OP_SENDMSG, SI_OP_SENDMSG2, SI_OP_RECV, SI_OP_RECVV, SI_OP_RECVFROM,
  SI_OP_RECVFROM2, SI_OP_RECVMSG, SI_OP_RECVMSG2, SI_OP_GETPENDDATALEN, SI_OP_SHUTDOWN,
  SI_OP_GETSOCKNAME, SI_OP_GETSOCKNAME2, SI_OP_GETPEERNAME, SI_OP_GETPEERNAME2,
  SI_OP_GETSOCKOPT, SI_OP_GETSOCKOPT2, SI_OP_SETSOCKOPT, SI_OP_SETSOCKOPT2,
  SI_OP_GETBLOCKMODE, SI_OP_SETBLOCKMODE, SI_OP_GETCLOSEEXEC, SI_OP_SETCLOSEEXEC,
  SI_OP_SELECT, SI_OP_POLL, SI_OP_PEEK, SI_OP_PEEKPENDCONN, SI_OP_SENDSOCKET,
  SI_OP_RECVSOCKET, SI_OP_COUNT
};

// Poll entry of SiPoll.
struct SI_POLLFD {
  int32_t socketNo;
  int16_t events;
  int16_t revents;
};

// --- start and stop ----------------------------------------------------------
ORV_API SI_RC SiInit(int32_t* sysError);
ORV_API SI_RC SiExit(int32_t* sysError);
// SiExit under the name NI's services know it by.
ORV_API SI_RC SiCleanup(int32_t* sysError);
ORV_API bool SiIsInitialised(void);

// --- sockets -----------------------------------------------------------------
ORV_API SI_RC SiSocket(uint32_t family, uint32_t type, int protocol, SI_SOCK* sock);
ORV_API SI_RC SiSocketInet(uint32_t type, SI_SOCK* sock);
ORV_API SI_RC SiSocketIPv4(uint32_t type, SI_SOCK* sock);
ORV_API SI_RC SiClose(SI_SOCK* sock);
// addr: 4 (IPv4) or 16 (IPv6) bytes in network order, or the local path
// (up to 108 bytes, length 108); port in network order.
ORV_API SI_RC SiBind(SI_SOCK* sock, const void* addr, uint32_t addrLen, const uint16_t* port);
ORV_API SI_RC SiBind2(SI_SOCK* sock, const void* sockaddr, uint32_t len);
ORV_API SI_RC SiListen(SI_SOCK* sock, int backlog);
ORV_API SI_RC SiAccept(SI_SOCK* sock, void* addr, uint32_t addrSize, uint16_t* port,
                       SI_SOCK* newSock);
ORV_API SI_RC SiAccept2(SI_SOCK* sock, void* sockaddr, uint32_t* len, SI_SOCK* newSock);
ORV_API SI_RC SiConnect(SI_SOCK* sock, const void* addr, uint32_t addrLen, const uint16_t* port);
ORV_API SI_RC SiConnect2(SI_SOCK* sock, const void* sockaddr, uint32_t len);
ORV_API SI_RC SiShutdown(SI_SOCK* sock, int how);

// --- data ----------------------------------------------------------------------
ORV_API SI_RC SiSend(SI_SOCK* sock, const void* data, uint32_t len, int flags, uint32_t* sent);
ORV_API SI_RC SiSendV(SI_SOCK* sock, const SI_IOVEC* iov, uint32_t count, uint32_t* sent);
ORV_API SI_RC SiSendTo(SI_SOCK* sock, const void* data, uint32_t len, int flags,
                       const void* addr, uint32_t addrLen, const uint16_t* port,
                       uint32_t* sent);
ORV_API SI_RC SiSendTo2(SI_SOCK* sock, const void* data, uint32_t len, int flags,
                        const void* sockaddr, uint32_t addrLen, uint32_t* sent);
ORV_API SI_RC SiSendMsg(SI_SOCK* sock, const SI_MSG* msg, int flags, uint32_t* sent);
// flags of SiSend, SiSendMsg and SiRecv: 2 peeks (receives), 4 does not wait
// even on a blocking socket.
#define SI_MSG_PEEK 2
#define SI_MSG_DONTWAIT 4
ORV_API SI_RC SiRecv(SI_SOCK* sock, void* buf, uint32_t len, int flags, uint32_t* received);
ORV_API SI_RC SiRecvV(SI_SOCK* sock, SI_IOVEC* iov, uint32_t count, uint32_t* received);
ORV_API SI_RC SiRecvFrom(SI_SOCK* sock, void* buf, uint32_t len, int flags, void* addr,
                         uint32_t addrSize, uint16_t* port, uint32_t* received);
ORV_API SI_RC SiRecvFrom2(SI_SOCK* sock, void* buf, uint32_t len, int flags, void* sockaddr,
                          uint32_t* addrLen, uint32_t* received);
ORV_API SI_RC SiRecvMsg(SI_SOCK* sock, SI_MSG* msg, int flags, uint32_t* received);
ORV_API SI_RC SiGetPendDataLen(SI_SOCK* sock, uint32_t* count);

// --- names and options ------------------------------------------------------------
// addr: room of addrSize bytes for 4, 16 or (local) up to 108 bytes.
ORV_API SI_RC SiGetSockName(SI_SOCK* sock, void* addr, uint32_t addrSize, uint16_t* port);
ORV_API SI_RC SiGetPeerName(SI_SOCK* sock, void* addr, uint32_t addrSize, uint16_t* port);
ORV_API SI_RC SiGetSockName2(SI_SOCK* sock, void* sockaddr, uint32_t* len);
ORV_API SI_RC SiGetPeerName2(SI_SOCK* sock, void* sockaddr, uint32_t* len);
ORV_API SI_RC SiGetSockOpt(SI_SOCK* sock, int level, int option, SI_OPTVAL* value);
ORV_API SI_RC SiSetSockOpt(SI_SOCK* sock, int level, int option, const SI_OPTVAL* value);
ORV_API SI_RC SiGetSockOpt2(SI_SOCK* sock, int level, int option, void* value, uint32_t* len);
ORV_API SI_RC SiSetSockOpt2(SI_SOCK* sock, int level, int option, const void* value,
                            uint32_t len);
ORV_API SI_RC SiGetBlockMode(SI_SOCK* sock, uint8_t* blocking);
// Non-blocking unless `blocking` is exactly 1.
ORV_API SI_RC SiSetBlockMode(SI_SOCK* sock, uint8_t blocking);
ORV_API SI_RC SiGetCloseExec(SI_SOCK* sock, uint8_t* on);
ORV_API SI_RC SiSetCloseExec(SI_SOCK* sock, uint8_t on);

// --- waiting -------------------------------------------------------------------------
ORV_API void SiSelMaskZero(SI_FDSET* mask);
// Inserts in order; a full mask (count == capacity) gets a warning line only.
ORV_API void SiSelMaskSet(const SI_SOCK* sock, SI_FDSET* mask, uint32_t capacity);
ORV_API void SiSelMaskClr(const SI_SOCK* sock, SI_FDSET* mask);
ORV_API bool SiSelMaskIsSet(const SI_SOCK* sock, const SI_FDSET* mask);
ORV_API bool SiSelMaskIsSetNo(int32_t socketNo, const SI_FDSET* mask);
// Select with connect tracking; timeout in ms, negative without limit.
ORV_API SI_RC SiSelect(int highSock, SI_FDSET* readMask, SI_FDSET* writeMask,
                       SI_FDSET* exceptMask, int32_t timeoutMs, int32_t* ready,
                       int32_t* sysError);
// A plain select over sets in any order (each an SI_FDSET used as a list),
// any of them null; highSock is handed through and not used. On SI_OK each
// set keeps, in its order, the sockets ready for it and *ready is their sum;
// timeout in ms, negative without limit. Failures leave the sets as they
// were and put errno into *sysError: SI_EINVAL (EINVAL: no socket in any
// set, or a count beyond SI_FD_SETSIZE), SI_EINVAL_SOCK (EBADF: an entry
// that is no open descriptor), SI_EINTR (a signal; not repeated),
// SI_ESYSCALL (any other error of the wait).
ORV_API SI_RC SiSelectFd(int highSock, SI_FDSET* readSet, SI_FDSET* writeSet, SI_FDSET* exceptSet,
                         int32_t timeoutMs, int32_t* ready, int32_t* sysError);
ORV_API SI_RC SiPoll(SI_POLLFD* fds, uint32_t count, int32_t timeoutMs, int32_t* ready,
                     int32_t* sysError);
// events: 1 readable, 2 writable.
#define SI_PEEK_READ 1
#define SI_PEEK_WRITE 2
ORV_API SI_RC SiPeek(SI_SOCK* sock, int events, int32_t timeoutMs);
ORV_API SI_RC SiPeekPendConn(SI_SOCK* sock, int32_t timeoutMs);
// The bytes written to a stream socket that the io_uring ring of its select
// set keeps, as the socket could not take them yet (0 without a ring, or
// from another thread than the ring's): bytes queued for the peer as much as
// those of the caller's own queue.
ORV_API uint32_t SiRingHeld(const SI_SOCK* sock);

// --- passing sockets ------------------------------------------------------------------
ORV_API SI_RC SiSendSocket(SI_SOCK* conn, SI_SOCK* toPass, const uint32_t* targetPid);
ORV_API SI_RC SiRecvSocket(SI_SOCK* conn, SI_SOCK* received);
// The record that carries one passed socket is SI_PASS_RECORD_LEN bytes on the
// stream, sent in one piece that arrives whole: fewer bytes at the front of
// the stream are no record. SiRecvSocket takes what is there in one receive
// (on a blocking socket it waits for the first bytes only). SiIsPassRecord
// tells a record by its first four bytes (1: it is one). A reader that takes
// it with a plain receive gets no descriptor: the kernel drops the one it
// carried.
#define SI_PASS_RECORD_LEN 16
ORV_API int SiIsPassRecord(const uint8_t head[4]);

// --- helpers and texts ---------------------------------------------------------------
ORV_API uint16_t SiHtons(uint16_t v);
ORV_API uint16_t SiNtohs(uint16_t v);
ORV_API const ORV_UTF16* SiErrorName(SI_RC rc);
ORV_API const ORV_UTF16* SiRcText(SI_RC rc);
// The private texts for 2048..2051, else the system's text of errno `err`.
ORV_API ORV_UTF16* SiErrorText(uint32_t err, ORV_UTF16* buf, uint32_t size);
ORV_API const ORV_UTF16* SiFamilyName(const SI_SOCK* sock);
ORV_API const ORV_UTF16* SiSockTypeName(const SI_SOCK* sock);
ORV_API const ORV_UTF16* SiFuncName(uint16_t op);
ORV_API const ORV_UTF16* SiSysCallName(uint16_t op);
ORV_API int SiTraceError(const SI_SOCK* sock);
ORV_API int SiDumpInfo(void* stream);
ORV_API int SiTraceInfo(void);
// The highest socket number opened through SI so far.
ORV_API int32_t SiHighestSocket(void);

// The select sets of SI sockets.
#include "si/sisel.h"
