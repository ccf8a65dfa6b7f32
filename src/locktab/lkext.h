// Services of the enqueue client that the lock table calls: the table event
// hook, the enqueue-id operations on the table's and the request's id, and
// the request-done hook of the client.
#pragma once

#include "enqdef/enqid.h"
#include "enqdef/ownerkey.h"
#include "enqdef/services.h"
