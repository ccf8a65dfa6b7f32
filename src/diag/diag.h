// Diagnostics and configuration: profile parameters, developer trace and
// error information. What other components may use.
#pragma once
#include "text/text.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "diag/err.h"
