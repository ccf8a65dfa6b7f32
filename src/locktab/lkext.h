// Services of the enqueue client that the lock table calls: the table event
// hook, the enqueue-id operations on the table's and the request's id, and
// the request-done hook of the client.
#pragma once

#include "enq/enqid.h"
#include "enq/ownerkey.h"
#include "enq/services.h"
