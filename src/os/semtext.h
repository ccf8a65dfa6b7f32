// Private to the semaphore and shared-memory services: the little 16-bit text
// handling their object names and messages need (ASCII only).
#pragma once

#include <cstddef>

#include "text/orvtypes.h"

// Widens ASCII into a 16-bit buffer of `units` (always terminated).
void semU16FromA(ORV_UTF16* dst, size_t units, const char* src);
// Narrows 16-bit ASCII text; false when a unit is not ASCII or it does not fit.
bool semAFromU16(char* dst, size_t size, const ORV_UTF16* src);
