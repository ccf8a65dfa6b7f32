// Public interface of the enqdef component: the vocabulary every component of
// the enqueue layer shares (see README.md).
#pragma once
#include "text/text.h"
#include "enqdef/request.h"
#include "enqdef/opcodes.h"
#include "enqdef/lockmodes.h"
#include "enqdef/ownerkey.h"
#include "enqdef/enqid.h"
#include "enqdef/services.h"
#include "enqdef/extform.h"
#include "enqdef/query.h"
#include "enqdef/headfuncs.h"
