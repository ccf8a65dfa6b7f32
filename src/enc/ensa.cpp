// The standalone enqueue server client: the end of the REMOTESA road. It
// names itself by the identifier, connects through the client handle manager
// and its layer "EncCli", and for each request converts the external form (or
// query form) into the object stream in the caller's buffer, sends it, waits
// while the server is overloaded, reconnects once after any other failure and
// converts the answer back in place. Its connection state goes to the
// enqueue trace as "ensaclnt" lines.
//
// Map: identifier; status lines; communication set-up, connect, disconnect;
// the communication buffer; the request.
#include "enc/ensa.h"

#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "enc/enccli.h"
#include "enc/objstream.h"
#include "enqdef/extform.h"
#include "enqdef/request.h"
#include "enqdef/services.h"
#include "ni/ni.h"
#include "text/text.h"
#include "text/byteorder.h"

namespace {

constexpr int kIdMax = 127;          // units of the identifier, bytes of its 7-bit form
constexpr int kLine = 1024;          // units of one status line
constexpr int32_t kSizeAt = offsetof(EnqExternalRequest, Size);    // big-endian total length of a form
constexpr int32_t kFormMin = offsetof(EnqExternalRequest, Operand); // a form reaches at least its opcode
constexpr int32_t kStrmSizeAt = offsetof(EnqStreamHeader, Size);    // big-endian total length of a stream
constexpr int32_t kStrmMin = 8;      // a stream reaches at least its length
constexpr int kWaitStepMs = 100;     // overload waits: 100, 200, ... ms
constexpr int kWaitMaxMs = 2000;     // ... while the wait stays within this
constexpr int kDestEnqueue = 1;      // destination of lock and query requests
// The code of an answer whose length disagrees with what came: handled like
// a failure of the connection layer.
constexpr int kBadAnswerLength = -3;
const ORV_UTF16 kPrefix[] = u"ensaclnt";
const ORV_UTF16 kComponent[] = u"SA_ENQUEUE";
const ORV_UTF16 kVersion[] = u"Version n.a.";
const ORV_UTF16 kDefaultCon[] = u"default connection";

int gConnected = 0;
int32_t gState = ENSA_ST_READY;
int gDefault = -1;
EnsaStatusMte gStatus{};
ORV_UTF16 gId[kIdMax + 1];
bool gIdA7Built = false;
char gIdA7[kIdMax + 1];


// A changed state is reported once the status element is registered.
void setState(int32_t state) {
  gState = state;
  if (gStatus.registered) ENSA_Status(nullptr, &gStatus);
}

int32_t paramInt(const ORV_UTF16* name, int32_t dflt) {
  return int32_t(orvparam_number(name, dflt, ORVPARAM_IF_EMPTY));
}

const ORV_UTF16* paramText(const ORV_UTF16* name, const ORV_UTF16* dflt) {
  const ORV_UTF16* v = orvparam_value(name);
  return v != nullptr ? v : dflt;
}

}  // namespace

// ---- identifier ----------------------------------------------------------------------

const ORV_UTF16* ENSA_Identifier(void) {
  if (gId[0] != 0) return gId;
  const ORV_UTF16* given = orvparam_value(u"ENSA_Identifier");
  if (orvparam_has_text(given)) {
    snprintfU16Cut(gId, kIdMax + 1, u"%s", given);
    return gId;
  }
  if (!EncCliSystemIdentifier(gId, kIdMax + 1, kComponent)) {
    gId[0] = 0;
    return nullptr;
  }
  return gId;
}

const char* ENSA_IdentifierA7(void) {
  if (gIdA7Built) return gIdA7;
  const ORV_UTF16* id = ENSA_Identifier();
  const char* narrow = id != nullptr ? UcsToA7sVola(id) : nullptr;
  if (narrow == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"UcsToA7sVola(): Function returned a NULL pointer\n");
    return nullptr;
  }
  strncpy_s8(gIdA7, sizeof gIdA7, narrow, kIdMax);
  gIdA7Built = true;
  return gIdA7;
}

// ---- status lines ---------------------------------------------------------------------

int EnsaStatusMsg(int severity, const ORV_UTF16* text, const ORV_UTF16* prefix) {
  EncCliStatusLine(severity, prefix, text);
  return 0;
}

int EnsaStatusMsgArgs(int severity, const ORV_UTF16* text, const EncMsgArg* a1, const EncMsgArg* a2,
                      const EncMsgArg* a3, const EncMsgArg* a4, const ORV_UTF16* prefix) {
  const EncMsgArg* args[4] = {a1, a2, a3, a4};
  ORV_UTF16 line[kLine];
  EncCliStatusCompose(line, kLine, text, args);
  return EnsaStatusMsg(severity, line, prefix);
}

int ENSA_Status(void*, EnsaStatusMte* status) {
  if (status == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"ENSA_Status(): Input parameter pStatusMTE is a NULL pointer\n");
    return 8;
  }
  const ORV_UTF16* id = gId[0] != 0 ? gId : u"* * * UNKNOWN * * *";
  EncMsgArg component{ENC_ARG_TEXT, kComponent, 0, 0, 0};
  EncMsgArg ident{ENC_ARG_TEXT, id, 0, 0, 0};
  const ORV_UTF16* text = EncCliStateText(gState, EncCliEverConnected());
  return EnsaStatusMsgArgs(EncCliStateSeverity(gState), text, &component, &ident, nullptr, nullptr, kPrefix);
}

int ENSA_ReplicationStatus(void*, EnsaStatusMte*) { return 0; }
int ENSA_ConfigurationStatus(void*, EnsaStatusMte*) { return 0; }

// ---- communication set-up, connect, disconnect -------------------------------------------

int ENSA_CommInit(void) {
  static const ORV_UTF16 kWho[] = u"ENSA_CommInit";
  int32_t layers = paramInt(u"enque/ensa_maxlayers", 3);
  int32_t conns = paramInt(u"enque/ensa_maxconns", 10);
  DPTRC(TrcFileEnq, 2, u"%s: initialize EnsaCli layer with %d/%d\n", kWho, conns, layers);
  int rc = EnsaCliInit(conns, layers);
  if (rc == ENSACLI_ALREADY_INIT) {
    DPTRC(TrcFileEnq, 2, u"%s: EnsaCliLayer already initialized\n", kWho);
  } else if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: EnsaCliInit failed with rc = %d\n", kWho, rc);
    return rc;
  }
  rc = EncCliInit();
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: EncCliInit failed with rc=%d\n", kWho, rc);
    DPTRC_ERR(TrcFileEnq, u"%s: could not initialize any communication layer!!!\n", kWho);
    return -1;
  }
  rc = EnsaCliRegisterCom(u"EncCli", EncCliCon, EncCliBuf, EncCliReq, EncCliFreeBuf, EncCliSetParameter,
                          EncCliGetParameter, EncCliDisconnect);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: failed to register EncCli layer with EnsaCli (rc=%d)\n", kWho, rc);
    DPTRC_ERR(TrcFileEnq, u"%s: could not initialize any communication layer!!!\n", kWho);
    return -1;
  }
  const ORV_UTF16* host = paramText(u"enque/encni/hostname", u"");
  const ORV_UTF16* service = paramText(u"enque/encni/port", u"");
  const ORV_UTF16* layer = paramText(u"enqu/ensa/layer", u"EncCli");
  if (!orvparam_has_text(layer)) layer = u"EncCli";
  DPTRC(TrcFileEnq, 2, u"%s: get connection to %s/%s\n", kWho, host, service);
  int handle = -1;
  rc = EnsaCliLayerGetHandle(layer, kDefaultCon, host, service, &handle);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: failed to connect to server at %s/%s through layer %s (rc=%d)\n", kWho, host,
              service, layer, rc);
    return -2;
  }
  gDefault = handle;
  EnsaCliSetDefaultHandle(handle);
  return 0;
}

int ENSA_Connect(void) {
  if (gConnected) {
    DPTRC_ERR(TrcFileEnq, u"ENSA_Connect(): already connected. Ingnore\n");
    return 0;
  }
  DPTRC(TrcFileEnq, 2, u"ENSA_Connect(): ================================\n");
  DPTRC(TrcFileEnq, 2, u"ENSA_Connect(): Connecting to SA Enqueue Server.\n");
  DPTRC(TrcFileEnq, 2, u"ENSA_Connect(): ================================\n");
  setState(ENSA_ST_STARTING);
  if (ENSA_IdentifierA7() == nullptr) {
    setState(ENSA_ST_UNKNOWN);
    DPTRC_ERR(TrcFileEnq, u"ENSA_Identifier(): Function returned a NULL pointer\n");
    return 8;
  }
  strcpy_sU16(gStatus.component, 16, kComponent);
  strcpy_sU16(gStatus.version, 16, kVersion);
  gStatus.registered = 1;
  ENSA_Status(nullptr, &gStatus);
  int rc = ENSA_CommInit();
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"ENSA_Connect(): ENSA_CommInit() returned error %d\n", rc);
    setState(ENSA_ST_LOST);
    return 8;
  }
  gConnected = 1;
  gState = ENSA_ST_RUNNING;
  DPTRC(TrcFileEnq, 2, u"ENSA_Connect(): EncCliCon() OK\n");
  ENSA_Status(nullptr, &gStatus);
  return 0;
}

int ENSA_Disconnect(void) {
  DPTRC(TrcFileEnq, 2, u"ENSA_Disconnect(): ==================================\n");
  DPTRC(TrcFileEnq, 2, u"ENSA_Disconnect(): Disconnect from SA Enqueue Server.\n");
  DPTRC(TrcFileEnq, 2, u"ENSA_Disconnect(): ==================================\n");
  setState(ENSA_ST_STOPPING);
  if (gDefault >= 0) EnsaCliCloseConnection(gDefault);
  gDefault = -1;
  EnsaCliResetDefaultHandle();
  gConnected = 0;
  setState(ENSA_ST_STOPPED);
  return 0;
}

int ENSA_Shutdown(void) {
  if (!gConnected && ENSA_Connect() != 0) return 8;
  DPTRC(TrcFileEnq, 2, u"ENSA_Shutdown(): ================================\n");
  DPTRC(TrcFileEnq, 2, u"ENSA_Shutdown(): Shutting down SA Enqueue Server.\n");
  DPTRC(TrcFileEnq, 2, u"ENSA_Shutdown(): ================================\n");
  ENSA_Disconnect();
  return 0;
}

// ---- the communication buffer ------------------------------------------------------------

namespace {

// A buffer of the default connection: 0 with the pointer and size, or 8.
int comBuffer(const ORV_UTF16* who, uint8_t** buffer, int32_t* size) {
  int granted = ENSA_COM_BUFFER_SIZE;
  uint8_t* p = nullptr;
  int rc = EnsaCliGetBuffer(gDefault, &granted, &p);
  if (rc != 0 || p == nullptr) {
    DPTRC_ERR(TrcFileEnq, u"%s: EncCliBuf(..,%d) failed.", who, ENSA_COM_BUFFER_SIZE);
    return 8;
  }
  DPTRC(TrcFileEnq, 2, u"%s: Ptr=%p, Len=%d\n", who, static_cast<void*>(p), granted);
  *buffer = p;
  *size = granted;
  return 0;
}

}  // namespace

void ENSA_GetComBuffer(uint8_t** buffer, int32_t* size) {
  static const ORV_UTF16 kWho[] = u"ENSA_GetComBuffer";
  *buffer = nullptr;
  *size = 0;
  if (!gConnected) ENSA_Connect();
  if (!gConnected) {
    DPTRC_ERR(TrcFileEnq, u"%s: ENSA_Connect() ,connect to enqueue server failed.", kWho);
    return;
  }
  uint8_t* p = nullptr;
  int32_t n = 0;
  if (comBuffer(kWho, &p, &n) != 0) return;
  *buffer = p;
  *size = n;
}

// ---- the request ---------------------------------------------------------------------------

namespace {

// Private copies that go whatever the result.
// A copy of a form or an answer, in a block that the thread uses again for
// its next request: a request allocates nothing. A block grown beyond
// kCopyKeep for a large form is freed when its request ends; a nested request
// (the thread's block already in use) copies into a block of its own.
constexpr size_t kCopyKeep = 16384;
struct CopyBlock {
  uint8_t* p = nullptr;
  size_t cap = 0;
  bool busy = false;
  ~CopyBlock() { free(p); }
};
thread_local CopyBlock tSavedBlock, tReplyBlock;

class Copy {
 public:
  explicit Copy(CopyBlock& block) : b_(block.busy ? own_ : block) { b_.busy = true; }
  ~Copy() {
    b_.busy = false;
    if (b_.cap > kCopyKeep) {
      free(b_.p);
      b_.p = nullptr;
      b_.cap = 0;
    }
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  bool take(const uint8_t* from, int32_t n) {
    size_t need = size_t(n > 0 ? n : 1);
    if (need > b_.cap) {
      free(b_.p);
      b_.p = static_cast<uint8_t*>(malloc(need));
      b_.cap = b_.p != nullptr ? need : 0;
    }
    if (b_.p != nullptr && n > 0) memcpy(b_.p, from, size_t(n));
    p = b_.p;
    return p != nullptr;
  }
  uint8_t* p = nullptr;

 private:
  CopyBlock own_;  // before b_, which may name it
  CopyBlock& b_;
};

// An answer of `received` bytes must carry its own length (bytes 4-7) equal
// to what came, and fit the buffer it is converted into.
bool answerInStep(const uint8_t* answer, int32_t received, int32_t capacity) {
  if (answer == nullptr || received < kStrmMin || received > capacity) return false;
  return OrvGetBe32(answer + kStrmSizeAt) == uint32_t(received);
}

void finished() {
  DPTRC(TrcFileEnq, 2, u"ENSA_DoRequest(): ENQUEUE REQUEST FINISHED.\n");
  DPTRC(TrcFileEnq, 2, u"ENSA_DoRequest(): ============================\n");
}

}  // namespace

namespace {

// The request buffer and the form's own length in it, which says how much is
// read of it: never beyond the buffer. -1 to go on with *formLen, else the code.
int ensaCheckRequest(const uint8_t* buffer, int32_t bufferSize, int32_t* formLen) {
  if (buffer == nullptr || bufferSize < kFormMin) {
    DPTRC_ERR(TrcFileEnq, u"ENSA_DoRequest(): no request buffer (%p, %d)\n", static_cast<const void*>(buffer),
              bufferSize);
    return 8;
  }
  int32_t L = int32_t(OrvGetBe32(buffer + kSizeAt));
  if (L < kFormMin || L > bufferSize) {
    DPTRC_ERR(TrcFileEnq, u"ENSA_DoRequest(): request length %d outside %d..%d\n", L, kFormMin, bufferSize);
    return ENQ_INVALID_REQUEST;
  }
  *formLen = L;
  return -1;
}

// One send of the stream of S bytes and, when it waits, its answer, which
// must be in step with the connection (else kBadAnswerLength: the caller
// closes the connection and sends once more over a new one).
int ensaSendOnce(uint8_t* toSend, int32_t S, uint8_t wait, int32_t capacity, uint8_t** answer, int32_t* length) {
  DPTRC(TrcFileEnq, 2, u"ENSA_DoRequest(): Calling EnsaCliDoRequest(%p,%ld,%d)\n", static_cast<void*>(toSend),
        S, int(wait));
  *length = S;
  *answer = nullptr;
  int rc = EnsaCliDoRequest(gDefault, toSend, length, kDestEnqueue, wait, answer);
  DPTRC(TrcFileEnq, 3, u"ENSA_DoRequest():  EncCliReq(..,%ld,%p) = %d\n", *length, static_cast<void*>(*answer),
        rc);
  if (rc == 0 && wait) {
    DPTRC(TrcFileEnq, 3, u"ENSA_DoRequest(): recv_buf_sz = %ld, (*RspPtr).Size= %ld\n", *length,
          *answer != nullptr && *length >= kStrmMin ? int32_t(OrvGetBe32(*answer + kStrmSizeAt)) : 0);
    if (!answerInStep(*answer, *length, capacity)) {
      // The stream is out of step with the connection: it is closed below
      // and the request goes once more over a new one.
      DPTRC_ERR(TrcFileEnq, u"ENSA_DoRequest(): recv_buf_sz = %ld, (*RspPtr).Size = %ld, max_buf_sz = %ld\n",
                *length, *answer != nullptr && *length >= kStrmMin ? int32_t(OrvGetBe32(*answer + kStrmSizeAt)) : 0,
                capacity);
      rc = kBadAnswerLength;
    }
  }
  return rc;
}

// The server is overloaded: wait one step longer than the last time and
// write the request afresh from the saved form. 0 to send again; 8 when the
// waits add up beyond their limit; the conversion's code.
int ensaAfterOverload(const uint8_t* form, int32_t L, uint8_t* toSend, int32_t capacity, int* overloads,
                      int* waitMs, uint8_t** responseOut) {
  ++*overloads;
  *waitMs += kWaitStepMs;
  if (*waitMs > kWaitMaxMs) {
    DPTRC_ERR(TrcFileEnq, u"Enqueue: server responded with overload error for %d times\n", *overloads);
    return 8;
  }
  DPTRC_WARN(TrcFileEnq, u"Enqueue: server responded with overload: retry after %d ms\n", *waitMs);
  NiWait(*waitMs);
  int32_t n = 0;
  int rc = EnqConvStreamToExtCli(form, L, toSend, &n, capacity);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"Enqueue: EnqConvStreamToExtCli for request repitition failed\n");
    return rc;
  }
  if (responseOut != nullptr) *responseOut = nullptr;
  return 0;
}

// The one reconnect of a request: a new connection and its buffer, into which
// the request is written afresh from the saved form (the old buffer went with
// the old connection, and it may hold an answer by now). 0 to send again
// with *toSend and *capacity; 8; the conversion's code.
int ensaReconnect(const uint8_t* form, int32_t L, int32_t bufferSize, uint8_t** toSend, int32_t* capacity) {
  DPTRC(TrcFileEnq, 1, u"ENSA_DoRequest (): Reconnect\n");
  ENSA_Disconnect();
  if (ENSA_Connect() != 0 || !gConnected) return 8;
  uint8_t* fresh = nullptr;
  int32_t freshSize = 0;
  if (comBuffer(u"ENSA_GetComBuffer", &fresh, &freshSize) != 0) return 8;
  *toSend = fresh;
  *capacity = freshSize < bufferSize ? freshSize : bufferSize;
  int32_t n = 0;
  int rc = EnqConvStreamToExtCli(form, L, *toSend, &n, *capacity);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"Enqueue: EnqConvStreamToExtCli for request repitition failed\n");
    return rc;
  }
  return 0;
}

// The answer of `length` bytes in `answer`: the request goes back in place
// and the answer's fields complete it. 0, 8 without memory, or the
// conversion's code.
int ensaTakeAnswer(uint8_t* answer, int32_t length, const uint8_t* form, int32_t L, int32_t capacity,
                   uint8_t** responseOut) {
  DPTRC(TrcFileEnq, 3, u"ENSA_DoRequest(): handling response from SA-enq\n");
  DPTRC(TrcFileEnq, 3, u"ENSA_DoRequest(): response buffer arrived %p, recv_buf_sz = %d\n",
        static_cast<void*>(answer), length);
  if (responseOut != nullptr) *responseOut = answer;
  const int32_t R = length;
  Copy reply(tReplyBlock);
  if (!reply.take(answer, R)) {
    DPTRC_ERR(TrcFileEnq, u"ENSA_DoRequest: malloc failed (%d)\n", R);
    return 8;
  }
  memcpy(answer, form, size_t(L));
  int32_t outLen = 0;
  int rc = EnqConvStreamToIntCli(reply.p, R, answer, &outLen, capacity);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"Enqueue: EnqConvStreamToIntCli failed\n");
    return rc;
  }
  finished();
  return 0;
}

}  // namespace

// Steps: the request's checks (ensaCheckRequest); the saved form and the
// stream written from it; the connection; the send (ensaSendOnce), again
// after an overload (ensaAfterOverload) or once over a new connection
// (ensaReconnect); the answer back into the request (ensaTakeAnswer).
int ENSA_DoRequest(uint8_t* buffer, int32_t bufferSize, int waitAnswer, uint8_t** responseOut) {
  const uint8_t wait = waitAnswer == 1 ? 1 : 0;
  int32_t L = 0;
  int rc = ensaCheckRequest(buffer, bufferSize, &L);
  if (rc >= 0) return rc;
  Copy saved(tSavedBlock);
  if (!saved.take(buffer, L)) {
    DPTRC_ERR(TrcFileEnq, u"ENSA_DoRequest: malloc failed (%d)\n", L);
    return 8;
  }
  int32_t strmLen = 0;
  rc = EnqConvStreamToExtCli(saved.p, L, buffer, &strmLen, bufferSize);
  if (rc != 0) {
    DPTRC_ERR(TrcFileEnq, u"Enqueue: EnqConvStreamToExtCli failed\n");
    return rc;
  }
  if (responseOut != nullptr) *responseOut = nullptr;
  DPTRC(TrcFileEnq, 2, u"ENSA_DoRequest(): ============================\n");
  DPTRC(TrcFileEnq, 2, u"ENSA_DoRequest(): ENQUEUE REQUEST START.\n");
  if (!gConnected) ENSA_Connect();
  if (!gConnected) return 8;

  const int32_t S = int32_t(OrvGetBe32(buffer + kStrmSizeAt));
  int overloads = 0, waitMs = 0;
  bool reconnectAllowed = true;
  uint8_t* toSend = buffer;
  int32_t capacity = bufferSize;
  uint8_t* answer = nullptr;
  int32_t length = 0;
  for (;;) {
    rc = ensaSendOnce(toSend, S, wait, capacity, &answer, &length);
    if (rc == 0) break;
    if (rc == ENSA_SERVER_OVERLOADED) {
      rc = ensaAfterOverload(saved.p, L, toSend, capacity, &overloads, &waitMs, responseOut);
      if (rc != 0) return rc;
      continue;
    }
    if (!reconnectAllowed) {
      ENSA_Disconnect();
      setState(ENSA_ST_LOST);
      DPTRC_ERR(TrcFileEnq, u"ENSA_DoRequest(): Error %d returned from EncCliReq()\n", rc);
      return 8;
    }
    reconnectAllowed = false;
    rc = ensaReconnect(saved.p, L, bufferSize, &toSend, &capacity);
    if (rc != 0) return rc;
  }
  DPTRC(TrcFileEnq, 2, u"ENSA_DoRequest(): EncCliReq() succeeded\n");
  if (!wait) {
    finished();
    return 0;
  }
  return ensaTakeAnswer(answer, length, saved.p, L, capacity, responseOut);
}

// ---- for tests ------------------------------------------------------------------------------

int32_t EnsaState(void) { return gState; }
int EnsaConnected(void) { return gConnected; }
int EnsaDefaultHandle(void) { return gDefault; }

void EnsaResetForTest(void) {
  if (gConnected) ENSA_Disconnect();
  gConnected = 0;
  gState = ENSA_ST_READY;
  gDefault = -1;
  gStatus = EnsaStatusMte{};
  gId[0] = 0;
  gIdA7Built = false;
  gIdA7[0] = 0;
}
