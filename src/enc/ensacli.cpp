// The client handle manager "EnsaCli": registered connection layers (seven
// operations each), connection handles over them, the 8-byte client request
// header in front of every request and its check on every answer, and the
// counters per connection.
#include <cstdlib>
#include <cstring>

#include "diag/trace.h"
#include "enc/enccli.h"
#include "text/text.h"

namespace {

// Process-wide state of the handle manager, with no lock. EnsaCliInit allocates `layers` and
// `cons` with maxLayers and maxCons slots. nLayers and nCons count the slots in use. headerFlag
// goes into byte 5 of every request header. defaultHandle means something only while defaultSet is
// 1.
struct EnsaCliGlobals {
  uint8_t initialised;
  uint8_t headerFlag;
  EnsaCliLayer* layers;
  int32_t maxLayers;
  int32_t nLayers;
  EnsaCliCon* cons;
  int32_t maxCons;
  int32_t nCons;
  int32_t defaultHandle;
  uint8_t defaultSet;
};
// Zero-initialised, so every function except the default-handle ones sees `initialised` as 0 until
// EnsaCliInit runs. EnsaCliReset brings this state back.
EnsaCliGlobals G;

// The first four bytes of every request header; the same four bytes must start every answer, or
// the answer is rejected.
constexpr uint8_t kEyeCatcher[4] = {0x45, 0x4E, 0x43, 0x00};

// Two nulls count as equal and a null never equals a non-null text, so lookups with a null host or
// name still work.
bool SameText(const ORV_UTF16* a, const ORV_UTF16* b) {
  if (!a || !b) return a == b;
  return strcmpU16(a, b) == 0;
}

// Turns a handle into its slot for every per-handle operation. It fails with NOT_INIT before
// initialisation, and with BAD_HANDLE for a handle outside 0..maxCons-1 or for a free slot. On
// failure it writes the code to *rc and returns null.
EnsaCliCon* Con(const ORV_UTF16* who, int handle, int* rc) {
  if (!G.initialised) {
    *rc = ENSACLI_NOT_INIT;
    return nullptr;
  }
  if (handle < 0 || handle >= G.maxCons) {
    DPTRC_ERR(TrcFileDefault, u"%s: handle %d out of range (%d)\n", who, handle, G.maxCons);
    *rc = ENSACLI_BAD_HANDLE;
    return nullptr;
  }
  EnsaCliCon* c = &G.cons[handle];
  if (c->free) {
    DPTRC_ERR(TrcFileDefault, u"%s: handle %d wanted, which is not in use\n", who, handle);
    *rc = ENSACLI_BAD_HANDLE;
    return nullptr;
  }
  return c;
}

}  // namespace

// A second call returns ALREADY_INIT and changes nothing. Counts below 1 are raised to 1, so
// EnsaCliInit(0, 0) gives one connection slot and one layer slot. Both arrays are zeroed by
// calloc.
int EnsaCliInit(int maxConns, int maxLayers) {
  static const ORV_UTF16 kWho[] = u"EnsaCliInit";
  if (G.initialised) {
    DPTRC(TrcFileDefault, 2, u"%s: already initialized\n", kWho);
    return ENSACLI_ALREADY_INIT;
  }
  if (maxConns < 1) maxConns = 1;
  if (maxLayers < 1) maxLayers = 1;
  size_t conBytes = sizeof(EnsaCliCon) * size_t(maxConns);
  size_t layerBytes = sizeof(EnsaCliLayer) * size_t(maxLayers);
  G.cons = static_cast<EnsaCliCon*>(calloc(1, conBytes));
  if (!G.cons) {
    DPTRC_ERR(TrcFileDefault, u"%s: malloc failed for connection list with %d bytes\n", kWho,
              int(conBytes));
    return ENSACLI_NO_MEM;
  }
  // When this allocation fails, the connection array is freed and `initialised` stays 0, so a
  // later call can try again.
  G.layers = static_cast<EnsaCliLayer*>(calloc(1, layerBytes));
  if (!G.layers) {
    DPTRC_ERR(TrcFileDefault, u"%s: malloc failed for layer list with %d bytes\n", kWho,
              int(layerBytes));
    free(G.cons);
    G.cons = nullptr;
    return ENSACLI_NO_MEM;
  }
  // Every slot starts free, and its index equals its position; that index is what callers later
  // get back as a handle.
  for (int i = 0; i < maxConns; ++i) G.cons[i].free = 1, G.cons[i].index = i;
  for (int i = 0; i < maxLayers; ++i) G.layers[i].free = 1, G.layers[i].index = i;
  G.maxCons = maxConns;
  G.maxLayers = maxLayers;
  G.headerFlag = 1;
  G.initialised = 1;
  return 0;
}

// Frees both arrays and zeroes every global, so EnsaCliInit can run again. No layer's disconnect
// is called, so open layer connections are only forgotten.
void EnsaCliReset(void) {
  free(G.cons);
  free(G.layers);
  G = EnsaCliGlobals{};
}

// Registering a name that is already present returns 0 and keeps the old functions. Otherwise the
// layer takes the first free slot, and NO_LAYER_SLOT comes back when every slot is in use.
int EnsaCliRegisterCom(const ORV_UTF16* name, EnsaCliConnectFn connect, EnsaCliBufFn getBuffer,
                       EnsaCliReqFn request, EnsaCliFreeBufFn releaseBuffer,
                       EnsaCliSetParamFn setParameter, EnsaCliGetParamFn getParameter,
                       EnsaCliDisconnectFn disconnect) {
  static const ORV_UTF16 kWho[] = u"EnsaCliRegisterCom";
  if (!G.initialised) return ENSACLI_NOT_INIT;
  int i = 0;
  // Stops at the first free slot; that index i is where a new layer goes, and the in-use slots
  // before it have already been compared by name.
  for (; i < G.maxLayers && !G.layers[i].free; ++i) {
    if (SameText(G.layers[i].name, name)) {
      DPTRC(TrcFileDefault, 1, u"%s: found layer %s \n", kWho, name);
      return 0;
    }
  }
  // Later registered slots are looked through as well: a name stays unique.
  for (int k = i; k < G.maxLayers; ++k)
    if (!G.layers[k].free && SameText(G.layers[k].name, name)) {
      DPTRC(TrcFileDefault, 1, u"%s: found layer %s \n", kWho, name);
      return 0;
    }
  // i reaches maxLayers only when the first loop found no free slot.
  if (i >= G.maxLayers) {
    DPTRC_ERR(TrcFileDefault, u"%s: no free slot for a new connection layer found\n", kWho);
    return ENSACLI_NO_LAYER_SLOT;
  }
  EnsaCliLayer* l = &G.layers[i];
  l->index = i;
  EncCliCopyCut(l->name, name, ENSACLI_LAYER_NAME_LEN);
  l->connect = connect;
  l->getBuffer = getBuffer;
  l->request = request;
  l->releaseBuffer = releaseBuffer;
  l->setParameter = setParameter;
  l->getParameter = getParameter;
  l->disconnect = disconnect;
  l->free = 0;
  ++G.nLayers;
  DPTRC(TrcFileDefault, 2, u"%s: new connection layer %s registered in slot %d\n", kWho, l->name,
        i);
  return 0;
}

// Returns the first in-use slot with an equal name, or null when the manager is not initialised or
// no slot matches.
EnsaCliLayer* EnsaCliFindLayer(const ORV_UTF16* name) {
  for (int i = 0; G.initialised && i < G.maxLayers; ++i)
    if (!G.layers[i].free && SameText(G.layers[i].name, name)) return &G.layers[i];
  return nullptr;
}

// Connections are matched by host and service only. Two requests that differ only in connection
// name share one handle.
EnsaCliCon* EnsaCliFindConnection(const ORV_UTF16* host, const ORV_UTF16* service) {
  for (int i = 0; G.initialised && i < G.maxCons; ++i) {
    EnsaCliCon* c = &G.cons[i];
    if (!c->free && SameText(c->host, host) && SameText(c->service, service)) return c;
  }
  return nullptr;
}

// Does not check `initialised` itself; both callers do. The layer's connect runs before the slot
// is filled, so a failing connect leaves the table untouched. The handle returned is the slot
// index.
int EnsaCliICreateHandle(int layer, const ORV_UTF16* conName, const ORV_UTF16* host,
                         const ORV_UTF16* service, int* handle) {
  static const ORV_UTF16 kWho[] = u"EnsaCliICreateHandle";
  if (G.nCons >= G.maxCons) {
    DPTRC_ERR(TrcFileDefault, u"%s: maximum number of connections reached (%d) with %s/%s\n", kWho,
              G.nCons, host, service);
    return ENSACLI_NO_CON_SLOT;
  }
  int slot = -1;
  for (int i = 0; i < G.maxCons && slot < 0; ++i)
    if (G.cons[i].free) slot = i;
  if (slot < 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: no free slot found (%d/%d)\n", kWho, G.nCons, G.maxCons);
    return ENSACLI_NO_CON_SLOT;
  }
  if (layer < 0 || layer >= G.maxLayers || G.layers[layer].free) {
    DPTRC_ERR(TrcFileDefault, u"%s: connection layer %d has not registered yet\n", kWho, layer);
    return ENSACLI_NO_LAYER;
  }
  EnsaCliLayer* l = &G.layers[layer];
  int lh = -1;
  int rc = l->connect(host, service, &lh);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: cannot get handle from layer 0 (%s): rc=%d\n", kWho, l->name,
              rc);
    return ENSACLI_LAYER_FAILED;
  }
  EnsaCliCon* c = &G.cons[slot];
  *c = EnsaCliCon{};
  c->index = slot;
  c->layer = layer;
  c->layerHandle = lh;
  EncCliCopyCut(c->name, conName, ENSACLI_NAME_LEN);
  EncCliCopyCut(c->host, host, ENSACLI_NAME_LEN);
  EncCliCopyCut(c->service, service, ENSACLI_NAME_LEN);
  c->statId = slot;
  c->free = 0;
  ++G.nCons;
  DPTRC(TrcFileDefault, 2, u"%s: inserted new slot %d (%s/%s/%s) with layer %d (%s)\n", kWho, slot,
        c->name, c->host, c->service, layer, l->name);
  *handle = slot;
  return 0;
}

// An existing connection to the same host and service is returned even when it runs over a
// different layer than layerName.
int EnsaCliLayerGetHandle(const ORV_UTF16* layerName, const ORV_UTF16* conName,
                          const ORV_UTF16* host, const ORV_UTF16* service, int* handle) {
  static const ORV_UTF16 kWho[] = u"EnsaCliLayerGetHandle";
  if (!G.initialised) return ENSACLI_NOT_INIT;
  if (EnsaCliCon* c = EnsaCliFindConnection(host, service)) {
    *handle = c->index;
    return 0;
  }
  EnsaCliLayer* l = EnsaCliFindLayer(layerName);
  if (!l) {
    DPTRC_ERR(TrcFileDefault, u"%s: layer %s not registered\n", kWho, layerName);
    return ENSACLI_NO_LAYER;
  }
  int rc = EnsaCliICreateHandle(l->index, conName, host, service, handle);
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: failed to create new handle (%d)\n", kWho, rc);
  return rc;
}

// Same as EnsaCliLayerGetHandle, but a new connection always goes over the layer in slot 0;
// NO_LAYER comes back when slot 0 is free.
int EnsaCliGetHandle(const ORV_UTF16* conName, const ORV_UTF16* host, const ORV_UTF16* service,
                     int* handle) {
  static const ORV_UTF16 kWho[] = u"EnsaCliGetHandle";
  if (!G.initialised) return ENSACLI_NOT_INIT;
  if (EnsaCliCon* c = EnsaCliFindConnection(host, service)) {
    *handle = c->index;
    return 0;
  }
  int rc = EnsaCliICreateHandle(0, conName, host, service, handle);
  if (rc != 0) DPTRC_ERR(TrcFileDefault, u"%s: failed to create new handle (%d)\n", kWho, rc);
  return rc;
}

// Asks the layer for ENSACLI_HDR_LEN more bytes and hands out the space after them. For example,
// with the 8-byte header, a wish of 100 asks for 108; if the layer grants 108, the caller gets p +
// 8 and *size 100. If the layer grants more, *size grows with it.
int EnsaCliGetBuffer(int handle, int* size, uint8_t** buffer) {
  static const ORV_UTF16 kWho[] = u"EnsaCliGetBuffer";
  int rc = 0;
  EnsaCliCon* c = Con(kWho, handle, &rc);
  if (!c) return rc;
  EnsaCliLayer* l = &G.layers[c->layer];
  int want = *size + ENSACLI_HDR_LEN;
  int got = want;
  uint8_t* p = nullptr;
  rc = l->getBuffer(c->layerHandle, &got, &p);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault,
              u"%s: failed to get %d bytes for handle %d(%d) from layer %d(%s), rc=%d\n", kWho,
              want, handle, c->layerHandle, c->layer, l->name, rc);
    return ENSACLI_LAYER_FAILED;
  }
  DPTRC(TrcFileDefault, 2, u"%s: got %d(%d) bytes for handle %d(%d) from layer %d(%s) at %p\n",
        kWho, got, want, handle, c->layerHandle, c->layer, l->name, static_cast<void*>(p));
  *buffer = p + ENSACLI_HDR_LEN;
  *size = got - ENSACLI_HDR_LEN;
  return 0;
}

// Steps back over the header space so the layer gets back the pointer it handed out; a null buffer
// is passed on as null. The buffer must come from EnsaCliGetBuffer on the same handle.
int EnsaCliReleaseBuffer(int handle, uint8_t* buffer) {
  static const ORV_UTF16 kWho[] = u"EnsaCliReleaseBuffer";
  int rc = 0;
  EnsaCliCon* c = Con(kWho, handle, &rc);
  if (!c) return rc;
  EnsaCliLayer* l = &G.layers[c->layer];
  uint8_t* start = buffer ? buffer - ENSACLI_HDR_LEN : nullptr;
  if (l->releaseBuffer(c->layerHandle, start) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: failed to release buffer at %p in layer %d (%s) for handle %d\n",
              kWho, static_cast<void*>(start), c->layer, l->name, handle);
    return ENSACLI_LAYER_FAILED;
  }
  DPTRC(TrcFileDefault, 2, u"%s: released buffer at %p for handle %d in layer %d\n", kWho,
        static_cast<void*>(start), handle, c->layer);
  return 0;
}

// The header is written into the ENSACLI_HDR_LEN bytes in front of `buffer`, so `buffer` must come
// from EnsaCliGetBuffer. io carries the length with header to the layer and the answer's length
// back. Without wait, the result is 0 and *length and *answer are untouched.
int EnsaCliDoRequest(int handle, uint8_t* buffer, int* length, int dest, uint8_t wait,
                     uint8_t** answer) {
  static const ORV_UTF16 kWho[] = u"EnsaCliDoRequest";
  int rc = 0;
  EnsaCliCon* c = Con(kWho, handle, &rc);
  if (!c) return rc;
  EnsaCliLayer* l = &G.layers[c->layer];
  uint8_t* hdr = buffer - ENSACLI_HDR_LEN;
  memcpy(hdr, kEyeCatcher, 4);
  // Byte 4 is the header version, which is checked again on the answer. Byte 6 is sent as 0; the
  // answer carries the server's code there. Byte 7 is left as it is.
  hdr[4] = 1;
  hdr[5] = G.headerFlag;
  hdr[6] = 0;
  int len = *length;
  // The counters go up before the layer call, so a failed send is still counted. The uint32_t
  // counters wrap on overflow.
  ++c->reqSent;
  c->bytesSentNet += uint32_t(len);
  c->bytesSentTotal += uint32_t(len + ENSACLI_HDR_LEN);
  int io = len + ENSACLI_HDR_LEN;
  uint8_t* rsp = nullptr;
  rc = l->request(c->layerHandle, hdr, &io, dest, wait, &rsp);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault,
              u"%s: DoRequest failed (rc=%d): %d bytes on con. %d in layer %d (%s) (%d/%d)\n",
              kWho, rc, len + ENSACLI_HDR_LEN, handle, c->layer, l->name, dest, wait);
    return ENSACLI_LAYER_FAILED;
  }
  if (!wait) return 0;
  // The answer carries the header in front; it must at least be there whole.
  if (!rsp || io < ENSACLI_HDR_LEN) {
    DPTRC_ERR(TrcFileDefault, u"%s: answer shorter than its header (%d bytes)\n", kWho,
              rsp ? io : 0);
    return ENSACLI_BAD_HEADER;
  }
  if (memcmp(rsp, kEyeCatcher, 4) != 0) {
    ORV_UTF16 seen[5] = {};
    // Only printable bytes are shown in the trace; any other byte becomes '.'.
    for (int i = 0; i < 4; ++i) seen[i] = rsp[i] >= 0x20 && rsp[i] < 0x7F ? rsp[i] : u'.';
    DPTRC_ERR(TrcFileDefault, u"%s: ensacli eye-catcher destroyed (%.*s)\n", kWho, 4, seen);
    // At trace level 2 and above, the 8 header bytes of the answer are dumped as well.
    if (TrcLevel >= 2) DpTrcMemDump(TrcFileDefault, u"bad ensacli header", rsp, 8, 0);
    return ENSACLI_BAD_HEADER;
  }
  if (rsp[4] != 1) {
    DPTRC_ERR(TrcFileDefault, u"%s: bad ensacli version %d (%d)\n", kWho, rsp[4], 1);
    return ENSACLI_BAD_HEADER;
  }
  // The server's code becomes the function's result after *answer and *length are set. For
  // example, a byte 6 of 103 returns 103 with the answer still usable.
  int server = rsp[6];
  if (server != 0)
    DPTRC(TrcFileDefault, 1, u"%s: enqueue server responded with rc=%d\n", kWho, server);
  if (answer) *answer = rsp + ENSACLI_HDR_LEN;
  *length = io - ENSACLI_HDR_LEN;
  ++c->rspReceived;
  c->bytesRecvNet += uint32_t(io - ENSACLI_HDR_LEN);
  c->bytesRecvTotal += uint32_t(io);
  return server;
}

// Passes straight to the layer with the layer's own handle and returns the layer's code unchanged;
// the same holds for EnsaCliGetParameter.
int EnsaCliSetParameter(int handle, int id, void* value) {
  int rc = 0;
  EnsaCliCon* c = Con(u"EnsaCliSetParameter", handle, &rc);
  if (!c) return rc;
  return G.layers[c->layer].setParameter(c->layerHandle, id, value);
}

int EnsaCliGetParameter(int handle, int id, void* value) {
  int rc = 0;
  EnsaCliCon* c = Con(u"EnsaCliGetParameter", handle, &rc);
  if (!c) return rc;
  return G.layers[c->layer].getParameter(c->layerHandle, id, value);
}

// The slot is freed only when the layer's disconnect succeeds; on failure the handle stays valid.
// A default handle that names this slot is not cleared.
int EnsaCliCloseConnection(int handle) {
  static const ORV_UTF16 kWho[] = u"EnsaCliCloseConnection";
  int rc = 0;
  EnsaCliCon* c = Con(kWho, handle, &rc);
  if (!c) return rc;
  EnsaCliLayer* l = &G.layers[c->layer];
  if (l->disconnect(c->layerHandle) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: failed to close connection %d (%s/%s/%s) in layer %d/%d)\n",
              kWho, handle, c->name, c->host, c->service, c->layer, l->name);
    return ENSACLI_LAYER_FAILED;
  }
  DPTRC(TrcFileDefault, 2, u"%s: closed connection %d (%s/%s/%s) in layer %d/%s)\n", kWho, handle,
        c->name, c->host, c->service, c->layer, l->name);
  c->free = 1;
  --G.nCons;
  return 0;
}

// Fails with NO_DEFAULT until EnsaCliSetDefaultHandle has run. The stored handle is not checked
// here or when it is set.
int EnsaCliGetDefaultHandle(int* handle) {
  if (!G.defaultSet) return ENSACLI_NO_DEFAULT;
  *handle = G.defaultHandle;
  return 0;
}
void EnsaCliSetDefaultHandle(int handle) {
  G.defaultHandle = handle;
  G.defaultSet = 1;
}
// Clears only the flag; the old handle value stays but is no longer returned.
void EnsaCliResetDefaultHandle(void) { G.defaultSet = 0; }

// Copies the in-use layers and connections, in slot order, into new arrays that the caller must
// free. Each array gets at least one element, so calloc is never asked for zero bytes even when
// the counts are 0.
int EnsaCliGetStatus(int* nLayers, EnsaCliLayerInfo** layers, int* nCons, EnsaCliConInfo** cons) {
  static const ORV_UTF16 kWho[] = u"EnsaCliGetStatus";
  if (!G.initialised) return ENSACLI_NOT_INIT;
  size_t lb = sizeof(EnsaCliLayerInfo) * size_t(G.nLayers > 0 ? G.nLayers : 1);
  size_t cb = sizeof(EnsaCliConInfo) * size_t(G.nCons > 0 ? G.nCons : 1);
  EnsaCliLayerInfo* L = static_cast<EnsaCliLayerInfo*>(calloc(1, lb));
  if (!L) {
    DPTRC_ERR(TrcFileDefault, u"%s: malloc (1) with %d bytes failed\n", kWho, int(lb));
    return ENSACLI_NO_MEM;
  }
  EnsaCliConInfo* C = static_cast<EnsaCliConInfo*>(calloc(1, cb));
  if (!C) {
    free(L);
    DPTRC_ERR(TrcFileDefault, u"%s: malloc (2) with %d bytes failed\n", kWho, int(cb));
    return ENSACLI_NO_MEM;
  }
  int nl = 0, nc = 0;
  for (int i = 0; i < G.maxLayers; ++i) {
    if (G.layers[i].free) continue;
    // Guards the copy: more in-use slots than nLayers would write past L, so both arrays are freed
    // and NO_MEM is returned.
    if (nl >= G.nLayers) {
      DPTRC_ERR(TrcFileDefault, u"%s: hey, I found more layers than I should (%d)\n", kWho,
                G.nLayers);
      free(L), free(C);
      return ENSACLI_NO_MEM;
    }
    L[nl].index = G.layers[i].index;
    memcpy(L[nl].name, G.layers[i].name, sizeof(L[nl].name));
    ++nl;
  }
  for (int i = 0; i < G.maxCons; ++i) {
    const EnsaCliCon* c = &G.cons[i];
    if (c->free) continue;
    if (nc >= G.nCons) {
      DPTRC_ERR(TrcFileDefault, u"%s: hey, I found more con's than I should (%d)\n", kWho,
                G.nCons);
      free(L), free(C);
      return ENSACLI_NO_MEM;
    }
    C[nc].handle = c->index;
    memcpy(C[nc].name, c->name, sizeof(C[nc].name));
    C[nc].layer = c->layer;
    // The layer name is taken from the layer's slot at this moment, not stored with the
    // connection.
    memcpy(C[nc].layerName, G.layers[c->layer].name, sizeof(C[nc].layerName));
    memcpy(C[nc].host, c->host, sizeof(C[nc].host));
    memcpy(C[nc].service, c->service, sizeof(C[nc].service));
    ++nc;
  }
  *nLayers = nl, *layers = L, *nCons = nc, *cons = C;
  return 0;
}

// One record per in-use connection, in slot order, in an array the caller must free. The same
// count check as in EnsaCliGetStatus guards against writing past it.
int EnsaCliGetStatistics(int* n, EnsaCliStat** list) {
  static const ORV_UTF16 kWho[] = u"EnsaCliGetStatistics";
  if (!G.initialised) return ENSACLI_NOT_INIT;
  size_t bytes = sizeof(EnsaCliStat) * size_t(G.nCons > 0 ? G.nCons : 1);
  EnsaCliStat* S = static_cast<EnsaCliStat*>(calloc(1, bytes));
  if (!S) {
    DPTRC_ERR(TrcFileDefault, u"%s: malloc failed with %d bytes\n", kWho, int(bytes));
    return ENSACLI_NO_MEM;
  }
  int k = 0;
  for (int i = 0; i < G.maxCons; ++i) {
    const EnsaCliCon* c = &G.cons[i];
    if (c->free) continue;
    if (k >= G.nCons) {
      DPTRC_ERR(TrcFileDefault, u"%s: hey, I found more entrys than I should have(%d)\n", kWho,
                G.nCons);
      free(S);
      return ENSACLI_NO_MEM;
    }
    S[k++] = EnsaCliStat{c->statId,         c->reqSent,      c->rspReceived, c->bytesSentNet,
                         c->bytesSentTotal, c->bytesRecvNet, c->bytesRecvTotal};
  }
  *n = k, *list = S;
  return 0;
}

int EnsaCliDumpStatus(int level) {
  static const ORV_UTF16 kWho[] = u"EnsaCliDumpStatus";
  // Clamps the trace level to 1..3: 0 gives 1, 2 stays 2 and 7 gives 3.
  int lvl = level <= 1 ? 1 : level == 2 ? 2 : 3;
  int nl = 0, nc = 0, ns = 0;
  EnsaCliLayerInfo* L = nullptr;
  EnsaCliConInfo* C = nullptr;
  EnsaCliStat* S = nullptr;
  int rc = EnsaCliGetStatus(&nl, &L, &nc, &C);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: EnsaCliGetStatus failed with rc=%d\n", kWho, rc);
    return rc;
  }
  rc = EnsaCliGetStatistics(&ns, &S);
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: EnsacLiGetStatistics failed with rc=%d\n", kWho, rc);
    free(L), free(C);
    return rc;
  }
  DPTRC(TrcFileDefault, lvl, u"\n%s: dump EnsaCli status and statistics:\n", kWho);
  DPTRC(TrcFileDefault, lvl, u"-----------------------------------------------\n");
  DPTRC(TrcFileDefault, lvl, u"%d layers have registered:\n", nl);
  for (int i = 0; i < nl; ++i)
    DPTRC(TrcFileDefault, lvl, u"  layer %d: index:%d, name:%s\n", i, L[i].index, L[i].name);
  DPTRC(TrcFileDefault, lvl, u"\n%d connections (%d)\n", nc, ns);
  for (int i = 0; i < nc; ++i) {
    DPTRC(TrcFileDefault, lvl, u"Connection %d: (index: %d, layer: %d (%s)\n", i, C[i].handle,
          C[i].layer, C[i].layerName);
    DPTRC(TrcFileDefault, lvl, u"  name:%s; host:%s; port:%s\n", C[i].name, C[i].host,
          C[i].service);
    // C and S are both built in slot order from the same in-use slots, so entry i of each belongs
    // to the same connection. The check keeps reads inside S.
    if (i < ns) {
      DPTRC(TrcFileDefault, lvl, u"  sent: %d reqs, %d bytes (net), %d bytes (tot)\n",
            int(S[i].reqSent), int(S[i].bytesSentNet), int(S[i].bytesSentTotal));
      DPTRC(TrcFileDefault, lvl, u"  recvd: %d reqs, %d bytes (net), %d bytes (tot)\n",
            int(S[i].rspReceived), int(S[i].bytesRecvNet), int(S[i].bytesRecvTotal));
    }
  }
  free(L), free(C), free(S);
  return 0;
}
