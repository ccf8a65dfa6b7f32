// Public interface of the admin component.
#pragma once
#include "text/text.h"
#include "admin/enqadm.h"
#include "admin/enqadmops.h"
#include "admin/enqbackup.h"
#include "admin/enqrep.h"
#include "admin/enqstate.h"
#include "admin/statistics.h"
#include "admin/listings.h"
