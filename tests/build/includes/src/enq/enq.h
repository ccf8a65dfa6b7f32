// fixture
#pragma once
#include "enqdef/enqdef.h"
#include "enq/snapshot.h"
#include "locktab/locktab.h"
#include "enc/enc.h"
