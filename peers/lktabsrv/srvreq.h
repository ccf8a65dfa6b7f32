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

// A request read into the server record and not run yet: what running it
// and an error answer need.
struct EnqSrvReq {
  int32_t recLen = 0;   // bytes of the server record (0: nothing to run, answered already)
  uint32_t reqId = 0;   // the request id and string subtype of an error answer
  uint8_t subtype = 0;
  bool grows = false;   // its work grows with the table (a listing, a verification, a dump, a transfer)
  bool dump = false;    // ... and it is the dump, which writes every entry into files
};

// Reads one request, `data` of `len` bytes as it came in the fragment:
// checks the client header, answers the overload switch, and converts the
// stream into the server record (EnqSrvRecord), which *r describes. With
// r->recLen > 0 the request waits to be run (EnqSrvRun); otherwise it is
// answered already: with `wait` an overload or error answer at `out` (of
// which `outSize` bytes may be used), *outLen its length, without nothing
// (*outLen 0). Only a missing or wrong client header is ENQ_SRV_MALFORMED.
int EnqSrvRead(const uint8_t* data, int32_t len, bool wait, EnqSrvReq* r, uint8_t* out, int32_t outSize,
               int32_t* outLen);
// The server record of the request read last: r.recLen bytes, which a
// caller that runs the request later copies aside and back before it runs it.
uint8_t* EnqSrvRecord();
// Runs the request standing in the server record on the table and writes
// its answer (client header, then the stream) as EnqSrvRead does. A request
// the table refuses or whose answer cannot be written gets an error answer.
int EnqSrvRun(const EnqSrvReq& r, bool wait, uint8_t* out, int32_t outSize, int32_t* outLen);

// Serves one request to its end: EnqSrvRead, then EnqSrvRun when it waits
// to be run.
int EnqSrvDoRequest(const uint8_t* data, int32_t len, bool wait, uint8_t* out, int32_t outSize,
                    int32_t* outLen);
