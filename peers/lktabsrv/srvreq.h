// One request of the standalone enqueue server: the data of a request
// fragment (the 8-byte client header and an object stream) in, the answer
// (client header and answer stream) out. The request runs on this process's
// own lock table through the server side of the external form.
//
// Process globals without a lock: the record buffers and the overload
// counter. One request at a time (the server is one thread).
#pragma once

#include <cstdint>

// The client header in front of every request and answer.
constexpr int32_t ENQ_SRV_CLI_HDR_LN = 8;
// The server's answer code in the client header when it refuses the request
// for load; the client retries after a wait.
constexpr uint8_t ENQ_SRV_OVERLOADED = 103;
// The largest answer stream: what the client's communication buffer takes.
constexpr int32_t ENQ_SRV_STRM_MAX = 2097152;

// Results of EnqSrvDoRequest.
enum : int {
  ENQ_SRV_OK = 0,         // served; *outLen bytes of answer (0: none)
  ENQ_SRV_MALFORMED = -1, // not a request of this protocol: drop the sender
  ENQ_SRV_NO_MEMORY = -2,
};

// Sizes the record buffers from the enqueue parameters (read first) and
// reads the overload switch LKTABSRV_OVERLOAD (the number of synchronous
// requests answered with 103 before the server takes requests). 0 or
// ENQ_SRV_NO_MEMORY.
int EnqSrvReqInit();
// Releases the record buffers.
void EnqSrvReqExit();

// Serves one request: `data` of `len` bytes as it came in the fragment.
// With `wait` the answer (client header, then the stream) is written at
// `out`, of which `outSize` bytes may be used, and *outLen is its length;
// without, nothing is answered (*outLen 0). A stream the server cannot read
// or run is answered with an error answer carrying the code (the client
// reports it); only a missing or wrong client header is ENQ_SRV_MALFORMED.
int EnqSrvDoRequest(const uint8_t* data, int32_t len, bool wait, uint8_t* out, int32_t outSize,
                    int32_t* outLen);

// Whether the request `data` of `len` bytes starts a listing (a query of the
// first operation): the one kind of request whose work grows with the
// table. Anything else, a malformed request included, is a short one.
bool EnqSrvStartsListing(const uint8_t* data, int32_t len);
