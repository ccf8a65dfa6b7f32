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
ORV_API NI_RC NiErrSet(NI_RC rc);

// Lookups.
ORV_API NI_RC NiMyHostName(ORV_UTF16* pHostName, int bufferLen);
ORV_API NI_RC NiHostToAddr(const ORV_UTF16* pHostName, NI_NODEADDR* pNodeAddr);
ORV_API NI_RC NiHostToAddrEx(const ORV_UTF16* pHostName, uint8_t protocol, NI_NODEADDR* pNodeAddr);
ORV_API NI_RC NiGetLoopbackAddr(NI_NODEADDR* pNodeAddr);
ORV_API NI_RC NiAddrToHost2(const NI_NODEADDR* pNodeAddr, ORV_UTF16* pHostName, int len);
ORV_API NI_RC NiAddrToHostCanon2(const NI_NODEADDR* pNodeAddr, ORV_UTF16* pHostName, int len);
ORV_API NI_RC NiServToNo(const ORV_UTF16* pServName, uint16_t* pServNo);
ORV_API NI_RC NiNoToServ2(uint16_t servNo, ORV_UTF16* pServName, int len);
ORV_API NI_RC NiMyAddrVerify(const ORV_UTF16* pMyHostName, NI_NODEADDR* pAddr);
ORV_API NI_RC NiMyAddrCheck(const ORV_UTF16* pMyHostName, NI_NODEADDR* pAddr);
