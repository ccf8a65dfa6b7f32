// Private to the semaphore and shared-memory services: the checked narrowing
// of their 16-bit object names (ASCII only). Widening goes through the text
// library's RscpA7ToU16Cut.
#pragma once

#include <cstddef>

#include "text/orvtypes.h"

// Narrows 16-bit ASCII text; false when a unit is not ASCII or it does not fit.
bool semAFromU16(char* dst, size_t size, const ORV_UTF16* src);
