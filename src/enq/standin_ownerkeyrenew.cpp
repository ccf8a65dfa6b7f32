// stand-in: the real owner-key renewal builds new 58-unit dialog and update
// owner keys from the time, a sequence number, the work process, the system
// number and the host. Nothing is renewed here.
#include "enq/client_standin.h"

int RstENKey() { return 0; }
int RstENKVB() { return 0; }
