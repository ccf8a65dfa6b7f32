// Public interface of the locktab component.
#pragma once
#include "text/text.h"
#include "locktab/layout.h"
#include "locktab/table.h"
#include "locktab/lst.h"
#include "locktab/search.h"
#include "locktab/intreq.h"
#include "locktab/stamp.h"
#include "locktab/verify.h"
#include "locktab/admop.h"
#include "locktab/select.h"
