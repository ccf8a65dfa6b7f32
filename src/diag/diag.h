// Diagnostics and configuration: profile parameters, developer trace, error
// information and the kernel trace's record calls. What other components may
// use.
#pragma once
#include "text/text.h"
#include "diag/param.h"
#include "diag/trace.h"
#include "diag/err.h"
#include "diag/rstr.h"
