// The high-availability enqueue client: requests of the process location
// REMOTEHA go unconverted (external form or query form) to the vendor library
// "libhpsom.dll", loaded at run time from $HPSOM_HOME (default
// "/var/opt/hpsom/Runtime"). The library hands out one function table from its
// entry hpsom_wp1GetInterface; the records below are what the client reads of
// it. They are the library's memory, not a wire format: the client checks
// every count and pointer it takes from them and reads texts only up to their
// fixed widths.
//
// Process-global state, no lock: one connection, one response buffer, one
// state; the dispatcher's single request record already serialises requests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "enc/clistatus.h"
#include "text/orvtypes.h"

// ---- records of the vendor library ------------------------------------------------

// Status element: handed to every status report and to the library's location
// and configuration calls. Nothing in the client reads it.
struct EnhaStatusMte {
  int32_t reports;   // status lines written with this element
  int32_t severity;  // severity of the last one
};

// One replication component of the location record.
struct EnhaComponent {
  char name[32];      // 7-bit name, NUL-terminated when shorter
  int32_t available;  // non-zero: the component is available
  int32_t pad;
  const char* value;  // 7-bit value text
};
static_assert(sizeof(EnhaComponent) == 48);
static_assert(offsetof(EnhaComponent, available) == 32);
static_assert(offsetof(EnhaComponent, value) == 40);

// The location record: the replication components.
struct EnhaLocation {
  int32_t count;  // components in `items`
  int32_t pad;
  EnhaComponent* items;
};

// One role of the configuration record.
struct EnhaRole {
  char name[32];              // 7-bit role name, NUL-terminated when shorter
  int32_t count;              // components configured for the role
  int32_t pad;
  const char* const* components;  // `count` 7-bit component names
};
static_assert(sizeof(EnhaRole) == 48);
static_assert(offsetof(EnhaRole, count) == 32);
static_assert(offsetof(EnhaRole, components) == 40);

// The configuration record: the roles.
struct EnhaConfiguration {
  int32_t count;  // roles in `items`
  int32_t pad;
  EnhaRole* items;
};

// The library's description.
struct EnhaDescription {
  char name[250];     // 7-bit library name
  char version[250];  // 7-bit version text
};
static_assert(offsetof(EnhaDescription, version) == 250);

// The library's function table, in slot order (slots 3 and 6 unused).
struct EnhaInterface {
  int (*connect)(const char* identifier, void** context);                                  // 0
  int (*disconnect)(void* context);                                                        // 1
  int (*send)(void* context, const void* request, int32_t length, void* response,
              int32_t* size, int32_t wait);                                                 // 2
  void* unused3;                                                                           // 3
  EnhaLocation* (*location)(void* context, EnhaStatusMte* status);                         // 4
  void (*releaseLocation)(EnhaLocation* location);                                         // 5
  void* unused6;                                                                           // 6
  int (*shutdown)(void* context);                                                          // 7
  EnhaConfiguration* (*configuration)(void* context, EnhaStatusMte* status);               // 8
  void (*releaseConfiguration)(EnhaConfiguration* configuration);                          // 9
  EnhaDescription* (*describe)(void);                                                      // 10
};

// The library's entry: no arguments, the function table or null.
typedef EnhaInterface* (*EnhaGetInterfaceFn)(void);
#define ENHA_ENTRY_NAME "hpsom_wp1GetInterface"

// ---- connection states and status arguments -----------------------------------------------
// The states and typed arguments all enqueue clients share (enc/clistatus.h).
enum : int32_t {
  ENHA_ST_UNKNOWN = ENC_ST_CLI_UNKNOWN,
  ENHA_ST_READY = ENC_ST_CLI_READY,
  ENHA_ST_STARTING = ENC_ST_CLI_STARTING,
  ENHA_ST_RUNNING = ENC_ST_CLI_RUNNING,
  ENHA_ST_PAUSED = ENC_ST_CLI_PAUSED,  // never entered by this client
  ENHA_ST_STOPPING = ENC_ST_CLI_STOPPING,
  ENHA_ST_STOPPED = ENC_ST_CLI_STOPPED,
  ENHA_ST_LOST = ENC_ST_CLI_LOST,
};
enum : int32_t {
  ENHA_ARG_NONE = ENC_ARG_NONE,
  ENHA_ARG_TEXT = ENC_ARG_TEXT,
  ENHA_ARG_TIME = ENC_ARG_TIME,
  ENHA_ARG_TIME3 = ENC_ARG_TIME3,
  ENHA_ARG_TIME4 = ENC_ARG_TIME4,
  ENHA_ARG_DOUBLE = ENC_ARG_DOUBLE,
  ENHA_ARG_INT = ENC_ARG_INT,
};
using EnhaMsgArg = EncMsgArg;

// ---- the client --------------------------------------------------------------------------

// Sends one request (external form or query form, its size big-endian in bytes
// 34-37) through the library; connects first when needed. *answer := the
// response buffer (comSize + 4096 bytes, new for every call), which holds the
// answer when `wait` is set. 0, or 8: no buffer, no connection, a request
// size outside 38..comSize, a failed send (disconnects, state 7), an answer
// whose size is 0, above comSize or not the size it carries (not read).
ORV_API int ENHA_DoRequest(uint8_t* request, int32_t comSize, int wait, uint8_t** answer);
// Loads the library and connects: 0 (also when connected already) or 8.
ORV_API int ENHA_Connect(void);
// Disconnects and unloads the library: 0, or 8 when not connected.
ORV_API int ENHA_Disconnect(void);
// Asks the library to shut the server connection down, then disconnects: 0 or 8.
ORV_API int ENHA_Shutdown(void);
// Status reports as trace lines: 0, or 8 (null element, not connected, the
// library gave no record, a configuration without roles).
ORV_API int ENHA_Status(void* context, EnhaStatusMte* status);
ORV_API int ENHA_ReplicationStatus(void* context, EnhaStatusMte* status);
ORV_API int ENHA_ConfigurationStatus(void* context, EnhaStatusMte* status);
// The identifier (built once, at most 127 units) and its 7-bit form; null
// when ORVSYSTEMNAME or ORVSYSTEM is missing.
ORV_API const ORV_UTF16* ENHA_Identifier(void);
ORV_API const char* ENHA_IdentifierA7(void);
// The library path: "$HPSOM_HOME/libhpsom.dll" (built once).
ORV_API const ORV_UTF16* EnhaLibraryPath(void);
// One status line "<prefix>: <text>": severities 1 and 2 at level 2, any
// other as an error line. The Args form first puts each argument in place of
// the first &1 .. &4 of the template. 0.
ORV_API int EnhaStatusMsg(EnhaStatusMte* status, int severity, const ORV_UTF16* prefix, const ORV_UTF16* text);
ORV_API int EnhaStatusMsgArgs(EnhaStatusMte* status, int severity, const ORV_UTF16* text, const EnhaMsgArg* a1,
                              const EnhaMsgArg* a2, const EnhaMsgArg* a3, const EnhaMsgArg* a4,
                              const ORV_UTF16* prefix);

// State for tests: the connection state, the connection context.
ORV_API int32_t EnhaState(void);
ORV_API void* EnhaContext(void);
// Forgets the built identifier and library path (tests change the profile and
// the environment between cases). Only while not connected.
ORV_API void EnhaResetForTest(void);
