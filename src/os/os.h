// Operating-system services: what other components may use.
#pragma once
#include "text/text.h"
#include "os/hostlookup.h"
#include "os/sysinfo.h"
#include "os/sem.h"
#include "os/shm.h"
#include "os/mtx.h"
#include "os/ntport.h"
#include "os/clock.h"
#include "os/thr.h"
#include "os/dl.h"
#include "os/ntmem.h"
#include "os/ntbind.h"
