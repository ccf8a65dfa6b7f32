// What the enqueue client uses of the client-server communication: the
// client of the standalone enqueue server (the REMOTESA road) and the request
// road through the high-availability layer.
//
// The standalone-server client connects once through the client handle
// manager and its connection layer "EncCli", converts each request from the
// external form (or the query form) into the object stream in the caller's
// buffer, sends it, waits and retries while the server answers that it is
// overloaded, reconnects once after any other failure and converts the
// answer back into the external form in place.
//
// Process-global state, no lock: one connection, one state, one identifier;
// the dispatcher's single request record already serialises requests.
#pragma once
#include <cstdint>

#include "enc/clistatus.h"
#include "text/orvtypes.h"

// Bytes asked of the connection layer for the communication buffer.
constexpr int32_t ENSA_COM_BUFFER_SIZE = 2097152;
// The server's answer code for "overloaded, try again".
constexpr int ENSA_SERVER_OVERLOADED = 103;

// Connection states (texts in enc/clistatus.h).
enum : int32_t {
  ENSA_ST_UNKNOWN = ENC_ST_CLI_UNKNOWN,
  ENSA_ST_READY = ENC_ST_CLI_READY,
  ENSA_ST_STARTING = ENC_ST_CLI_STARTING,
  ENSA_ST_RUNNING = ENC_ST_CLI_RUNNING,
  ENSA_ST_PAUSED = ENC_ST_CLI_PAUSED,  // never entered
  ENSA_ST_STOPPING = ENC_ST_CLI_STOPPING,
  ENSA_ST_STOPPED = ENC_ST_CLI_STOPPED,
  ENSA_ST_LOST = ENC_ST_CLI_LOST,
};

// The status element: a marker that the connect sets once the identifier
// exists; while it is set, every change of state writes a status line.
struct EnsaStatusMte {
  uint8_t registered;
  ORV_UTF16 component[16];  // "SA_ENQUEUE"
  ORV_UTF16 version[16];    // "Version n.a."
};

// The identifier: the profile's "ENSA_Identifier", else
// "<ORVSYSTEMNAME>_<ORVSYSTEM>_SA_ENQUEUE"; at most 127 units, kept once
// built. Null (with an error line) when a system parameter is missing.
ORV_API const ORV_UTF16* ENSA_Identifier(void);
// The identifier narrowed to 7 bits, at most 127 bytes, built once; or null.
ORV_API const char* ENSA_IdentifierA7(void);
// Writes the line of the current state ("ensaclnt: ..."): 0, or 8 for a null
// element. The handle is not used; nothing is written into the element.
ORV_API int ENSA_Status(void* handle, EnsaStatusMte* status);
ORV_API int ENSA_ReplicationStatus(void* handle, EnsaStatusMte* status);    // 0
ORV_API int ENSA_ConfigurationStatus(void* handle, EnsaStatusMte* status);  // 0
// Sets up the handle manager and "EncCli" and gets the default connection:
// 0; -1 no communication layer; -2 no connection; or EnsaCliInit's code.
ORV_API int ENSA_CommInit(void);
// Connects once: 0 (also when connected already) or 8.
ORV_API int ENSA_Connect(void);
// Closes the default connection: 0.
ORV_API int ENSA_Disconnect(void);
// Connects when needed (8 when that fails), then disconnects: 0. Sends nothing.
ORV_API int ENSA_Shutdown(void);
// The communication buffer for the next request (null and 0 when there is none).
ORV_API void ENSA_GetComBuffer(uint8_t** buffer, int32_t* size);
// Sends the request the caller wrote into `buffer` (external form or query
// form, its total length big-endian at bytes 34-37, at most `size` bytes);
// with `wait` set, *answer then points to the answer in the same form (in
// `buffer`, or in the new connection's buffer after a reconnect); without,
// *answer is null. 0; 8 (no connection, overloaded for good, a failure after
// the one reconnect, a malformed answer after it); or a conversion's code
// (4 invalid request or answer, 8, 128 buffer too small).
ORV_API int ENSA_DoRequest(uint8_t* buffer, int32_t size, int wait, uint8_t** answer);
ORV_API int ENHA_DoRequest(uint8_t* buffer, int32_t size, int wait, uint8_t** answer);

// One status line "<prefix>: <text>": severities 1 and 2 at level 2, any
// other as an error line. The Args form first puts each argument in place of
// the first "&1" .. "&4" of the text. 0.
ORV_API int EnsaStatusMsg(int severity, const ORV_UTF16* text, const ORV_UTF16* prefix);
ORV_API int EnsaStatusMsgArgs(int severity, const ORV_UTF16* text, const EncMsgArg* a1, const EncMsgArg* a2,
                              const EncMsgArg* a3, const EncMsgArg* a4, const ORV_UTF16* prefix);

// State for tests: the connection state, the connected flag, the default handle.
ORV_API int32_t EnsaState(void);
ORV_API int EnsaConnected(void);
ORV_API int EnsaDefaultHandle(void);
// Forgets the client's state and identifier (the connection is closed
// first). Tests only.
ORV_API void EnsaResetForTest(void);
