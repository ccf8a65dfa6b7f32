// Operating-system services: what other components may use.
#pragma once
#include "text/text.h"
#include "os/hostlookup.h"
#include "os/sysinfo.h"
