// fixture: the pair, both ways
#pragma once
#include "enqdef/enqdef.h"
#include "admin/admin.h"
