// The network side of the standalone enqueue server: one listening NI
// handle, the accepted ENC connections, and one thread that waits on all of
// them in one NI select set and serves each request to its end before it
// takes the next. Process globals without a lock (one thread).
#pragma once

#include <csignal>
#include <cstdint>

#include "ni/ni.h"

// The server's limits on its connections.
struct EnqSrvLimits {
  int32_t maxConnections = 2000;  // connections open at once; beyond, new ones wait in the backlog
  int32_t negotiationMs = 5000;   // a connection that has not negotiated by then is closed
  int32_t perPeer = 0;            // connections from one address at once, 0 no bound
  int32_t requestMs = 5000;       // a request begun must be whole by then, else its connection is closed
  int64_t maxQueued = 4 << 20;    // answer bytes a connection leaves untaken before it is closed
  int64_t maxQueuedTotal = 64 << 20;  // ... all connections together: past it the one holding the most is closed
  int32_t sendMs = 10000;         // a connection with answers queued that takes nothing that long is closed
  bool ringWait = true;           // wait through io_uring where the system offers it
};

// Opens the listener on `port` (host order; 0: a free port of the kernel's
// choice) at `addr` (null: every address) and the select set; *port the port
// bound. 0 or an NI code (NIESERV_USED: the port is in use); after a failure
// EnqSrvClose releases what was made.
int EnqSrvListen(const NI_NODEADDR* addr, uint16_t* port, const EnqSrvLimits& limits);
// Accepts and serves until *stop is set (looked at least every 200 ms): 0.
int EnqSrvServe(volatile sig_atomic_t* stop);
// Shuts every connection down, closes the listener and the set.
void EnqSrvClose();
// The bound of the answer bytes queued for one connection in force: the
// setting, kept between 64 KB and 1 GB.
int64_t EnqSrvQueueBound();
// The bound of the bytes queued for all connections together: the setting,
// at least the bound of one.
int64_t EnqSrvTotalBound();
// Connections open now (for the trace and the tests' harness).
int EnqSrvConnections();
// The listening handle (-1 before EnqSrvListen made it), for the
// start line that says what it serves.
NI_HDL EnqSrvListener();
// Whether the select set waits through io_uring: then one system call sends
// the answers of a round and waits for the next requests.
bool EnqSrvRingWaits();
