// Public interface of the enq component.
#pragma once
#include "text/text.h"
#include "enq/request.h"
#include "enq/client.h"
#include "enq/param.h"
#include "enq/ownerkey.h"
#include "enq/enqid.h"
#include "enq/services.h"
#include "enq/extform.h"
#include "enq/printout.h"
#include "enq/query.h"
#include "enq/snapshot.h"
