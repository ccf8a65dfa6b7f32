// The network side of the standalone enqueue server: one listening NI
// handle, the accepted ENC connections, and one thread that waits on all of
// them in one NI select set and serves each request to its end before it
// takes the next. Process globals without a lock (one thread).
#pragma once

#include <csignal>
#include <cstdint>

// Opens the listener on `port` (host order; 0: a free port of the kernel's
// choice) and the select set; *port the port bound. 0 or an NI code.
int EnqSrvListen(uint16_t* port);
// Accepts and serves until *stop is set (looked at least every 200 ms): 0.
int EnqSrvServe(volatile sig_atomic_t* stop);
// Shuts every connection down, closes the listener and the set.
void EnqSrvClose();
// Connections open now (for the trace and the tests' harness).
int EnqSrvConnections();
