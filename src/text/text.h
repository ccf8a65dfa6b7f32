// The 16-bit text library: what other components may use.
#pragma once
#include "text/orvtypes.h"
#include "text/codepage.h"
