// The client side of the road to a standalone enqueue server: the ENC client
// connection layer "EncCli" (connection slots with one request buffer and
// one ENC connection each) and the client handle manager "EnsaCli" that
// hands out connection handles over registered connection layers and puts
// the 8-byte client request header in front of every request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "enc/encproto.h"
#include "text/orvtypes.h"

// --- ENC client connection layer ------------------------------------------------------------
// Bytes in front of the caller's data: 32 reserved, then the fragment header.
constexpr int ENCCLI_RESERVED = 52;
constexpr int ENCCLI_MAX_BUF = 3145728;
constexpr int ENCCLI_HOST_LEN = 30;

// Return codes besides 0 and the ENC codes.
enum : int {
  ENCCLI_UNKNOWN_PARAM = 11, ENCCLI_NO_CONNECT = 107, ENCCLI_BAD_ARG = 108, ENCCLI_NOT_INIT = 109,
};

struct EncCliSlot {
  uint8_t free;
  int32_t index;
  ORV_UTF16 host[ENCCLI_HOST_LEN + 1];
  ORV_UTF16 service[ENCCLI_HOST_LEN + 1];
  uint8_t connected;
  int32_t bufSize;
  uint8_t* buffer;
  int32_t conTimeout;
  int32_t retries;
  EncConnection* con;
  EncMsg msg;  // the request and answer fragments of this slot
};

ORV_API int EncCliInit(void);
ORV_API int EncCliCon(const ORV_UTF16* host, const ORV_UTF16* service, int* handle);
ORV_API int EncCliBuf(int handle, int* size, uint8_t** buffer);
ORV_API int EncCliReq(int handle, uint8_t* buffer, int* length, int dest, uint8_t wait,
                      uint8_t** answer);
ORV_API int EncCliFreeBuf(int handle, uint8_t* buffer);
ORV_API int EncCliSetParameter(int handle, int id, void* value);
ORV_API int EncCliGetParameter(int handle, int id, void* value);
ORV_API int EncCliDisconnect(int handle);
ORV_API int EncCliIConnect(EncCliSlot* slot);

// Reassembly of one answer in place: the receive position and space, what
// came so far, the 20 bytes the next header overwrites.
struct EncCliAssembly {
  uint8_t* pos;
  int32_t space;
  int32_t total;
  int32_t received;
  int32_t frags;
  uint32_t id;
  uint8_t saved[ENC_HDR_LEN];
};
enum : int { ENCCLI_STEP_DONE = 0, ENCCLI_STEP_MORE = 1, ENCCLI_STEP_OAM = 2 };
// Starts over a request buffer of bufSize bytes for the answer to request id.
ORV_API void EncCliIAssembleStart(EncCliAssembly* a, uint8_t* buffer, int32_t bufSize, uint32_t id);
// Takes one received fragment (received at a->pos): ENCCLI_STEP_*, -6 for a
// reject, -3 for a malformed answer.
ORV_API int EncCliIAssemble(EncCliAssembly* a, const EncMsg* m);
ORV_API EncConnection* EncCliCheckShut(EncCliSlot* slot);
// The slot of a handle in use (null otherwise); for tests and traces.
ORV_API EncCliSlot* EncCliSlotOf(int handle);
// Forgets the layer's state (slots closed): a later EncCliInit starts afresh. Tests only.
ORV_API void EncCliReset(void);
// 1 once a connect of this process has succeeded, else 0.
ORV_API int EncCliEverConnected(void);
// At most `units` units of src (null: empty) into dst, always terminated
// (dst holds units + 1): the names and addresses both client layers keep.
ORV_API void EncCliCopyCut(ORV_UTF16* dst, const ORV_UTF16* src, size_t units);

// --- client handle manager ----------------------------------------------------------------
enum : int {
  ENSACLI_OK = 0, ENSACLI_NOT_INIT = 1, ENSACLI_ALREADY_INIT = 2, ENSACLI_NO_LAYER = 3,
  ENSACLI_NO_LAYER_SLOT = 4, ENSACLI_NO_CON_SLOT = 5, ENSACLI_BAD_HANDLE = 6,
  ENSACLI_LAYER_FAILED = 7, ENSACLI_NO_MEM = 8, ENSACLI_BAD_HEADER = 9, ENSACLI_NO_DEFAULT = 10,
};
constexpr int ENSACLI_HDR_LEN = 8;
constexpr int ENSACLI_NAME_LEN = 30;
constexpr int ENSACLI_LAYER_NAME_LEN = 32;

typedef int (*EnsaCliConnectFn)(const ORV_UTF16* host, const ORV_UTF16* service, int* handle);
typedef int (*EnsaCliBufFn)(int handle, int* size, uint8_t** buffer);
typedef int (*EnsaCliReqFn)(int handle, uint8_t* buffer, int* length, int dest, uint8_t wait,
                            uint8_t** answer);
typedef int (*EnsaCliFreeBufFn)(int handle, uint8_t* buffer);
typedef int (*EnsaCliSetParamFn)(int handle, int id, void* value);
typedef int (*EnsaCliGetParamFn)(int handle, int id, void* value);
typedef int (*EnsaCliDisconnectFn)(int handle);

struct EnsaCliLayer {
  uint8_t free;
  int32_t index;
  ORV_UTF16 name[ENSACLI_LAYER_NAME_LEN + 1];
  EnsaCliConnectFn connect;
  EnsaCliBufFn getBuffer;
  EnsaCliReqFn request;
  EnsaCliFreeBufFn releaseBuffer;
  EnsaCliSetParamFn setParameter;
  EnsaCliGetParamFn getParameter;
  EnsaCliDisconnectFn disconnect;
};

struct EnsaCliCon {
  uint8_t free;
  int32_t index;
  int32_t layer;
  int32_t layerHandle;
  ORV_UTF16 name[ENSACLI_NAME_LEN + 1];
  ORV_UTF16 host[ENSACLI_NAME_LEN + 1];
  ORV_UTF16 service[ENSACLI_NAME_LEN + 1];
  int32_t statId;
  uint32_t reqSent;
  uint32_t rspReceived;
  uint32_t bytesSentNet;
  uint32_t bytesSentTotal;
  uint32_t bytesRecvNet;
  uint32_t bytesRecvTotal;
};

struct EnsaCliLayerInfo {
  int32_t index;
  ORV_UTF16 name[ENSACLI_LAYER_NAME_LEN + 1];
};
struct EnsaCliConInfo {
  int32_t handle;
  ORV_UTF16 name[ENSACLI_NAME_LEN + 1];
  int32_t layer;
  ORV_UTF16 layerName[ENSACLI_LAYER_NAME_LEN + 1];
  ORV_UTF16 host[ENSACLI_NAME_LEN + 1];
  ORV_UTF16 service[ENSACLI_NAME_LEN + 1];
};
struct EnsaCliStat {
  int32_t statId;
  uint32_t reqSent;
  uint32_t rspReceived;
  uint32_t bytesSentNet;
  uint32_t bytesSentTotal;
  uint32_t bytesRecvNet;
  uint32_t bytesRecvTotal;
};

ORV_API int EnsaCliInit(int maxConns, int maxLayers);
ORV_API int EnsaCliRegisterCom(const ORV_UTF16* name, EnsaCliConnectFn connect,
                               EnsaCliBufFn getBuffer, EnsaCliReqFn request,
                               EnsaCliFreeBufFn releaseBuffer, EnsaCliSetParamFn setParameter,
                               EnsaCliGetParamFn getParameter, EnsaCliDisconnectFn disconnect);
ORV_API int EnsaCliGetHandle(const ORV_UTF16* conName, const ORV_UTF16* host,
                             const ORV_UTF16* service, int* handle);
ORV_API int EnsaCliLayerGetHandle(const ORV_UTF16* layerName, const ORV_UTF16* conName,
                                  const ORV_UTF16* host, const ORV_UTF16* service, int* handle);
ORV_API int EnsaCliICreateHandle(int layer, const ORV_UTF16* conName, const ORV_UTF16* host,
                                 const ORV_UTF16* service, int* handle);
ORV_API int EnsaCliGetBuffer(int handle, int* size, uint8_t** buffer);
ORV_API int EnsaCliDoRequest(int handle, uint8_t* buffer, int* length, int dest, uint8_t wait,
                             uint8_t** answer);
ORV_API int EnsaCliReleaseBuffer(int handle, uint8_t* buffer);
ORV_API int EnsaCliSetParameter(int handle, int id, void* value);
ORV_API int EnsaCliGetParameter(int handle, int id, void* value);
ORV_API int EnsaCliCloseConnection(int handle);
ORV_API int EnsaCliGetDefaultHandle(int* handle);
ORV_API void EnsaCliSetDefaultHandle(int handle);
ORV_API void EnsaCliResetDefaultHandle(void);
ORV_API EnsaCliLayer* EnsaCliFindLayer(const ORV_UTF16* name);
ORV_API EnsaCliCon* EnsaCliFindConnection(const ORV_UTF16* host, const ORV_UTF16* service);
ORV_API int EnsaCliGetStatus(int* nLayers, EnsaCliLayerInfo** layers, int* nCons,
                             EnsaCliConInfo** cons);
ORV_API int EnsaCliGetStatistics(int* n, EnsaCliStat** list);
ORV_API int EnsaCliDumpStatus(int level);
// Forgets the manager's state: a later EnsaCliInit starts afresh. Tests only.
ORV_API void EnsaCliReset(void);
