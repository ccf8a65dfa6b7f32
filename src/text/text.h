// The 16-bit text library: what other components may use.
#pragma once
#include "text/orvtypes.h"
#include "text/byteorder.h"
#include "text/codepage.h"
#include "text/nlsui.h"
#include "text/strblank.h"
#include "text/u16.h"
#include "text/u16char.h"
#include "text/u16diag.h"
#include "text/u16netdb.h"
#include "text/u16stdio.h"
#include "text/u16utf.h"
#include "text/u16wrap.h"
