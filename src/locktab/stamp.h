// Stamps of the lock table: three unsigned 32-bit words compared in order
// (UTC seconds / 10^9, UTC seconds mod 10^9, a sub-second count).
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Makes a new current stamp in the header: 0.
ORV_API int EnqMemMakeNewStamp();
// Sets the initial stamp from UTC seconds and copies it to the current stamp.
ORV_API void InitEnqStamp(uint32_t utcSeconds);
