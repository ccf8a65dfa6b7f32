// Public interface of the enq component.
#pragma once
#include "text/text.h"
#include "enqdef/enqdef.h"
#include "enq/client.h"
#include "enq/param.h"
#include "enq/printout.h"
#include "enq/snapshot.h"
#include "enq/dispatch.h"
#include "enq/wrappers.h"
#include "enq/cleanup.h"
#include "enq/initops.h"
#include "enq/testdrv.h"
#include "enq/version.h"
