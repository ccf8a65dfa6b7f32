// Selection routines of listings: a fixed-width selection field turned into a
// scan string (literal, literal length, position flag) and the match of a
// value against it. (The special information requests that a listing can carry
// instead of a selection are the administration's: SpecialInfo, admin/statistics.h.)
//
// The selection language of one field (width W):
//   - Multi-unit wildcards are '*', '%', the caller's extra unit and a zero
//     unit; only the first two wildcard positions count.
//   - Blanks only, a lone wildcard followed by blanks, or two wildcards side by
//     side at the start: no restriction (length 0).
//   - No wildcard: the whole field, blanks included, anchored at the start.
//   - A wildcard after the start: the units before it, anchored.
//   - A wildcard at the start and a second one: the units between, anywhere.
//   - One wildcard at the start: the rest of the field (trailing blanks
//     included), anywhere.
//   - Inside a literal '?' and '@' match any one unit.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// Position flag of a scan string.
#define ENQ_SCAN_ANCHORED 0  // the literal stands at the start of the value
#define ENQ_SCAN_ANYWHERE 1  // the literal may stand at any offset

// Turns the copy of a selection field of `width` units into its scan string in
// place: the literal moves to the start of the copy (a zero unit behind it when
// a leading wildcard was removed); *len receives its length and *anyOffset the
// position flag. A literal of length 0 leaves a zero first unit and the flag 1.
// Traces the field and the result at level 2. Answers 0.
ORV_API int MakeScanString(ORV_UTF16* field, int32_t* len, int32_t* anyOffset, int32_t width,
                           ORV_UTF16 extraWildcard);

// Whether a value of `width` units matches a scan string: length 0 matches;
// flag 0 needs the literal at the start of the value, flag 1 at some offset
// from 0 to width - len. '?' and '@' in the literal match any unit.
ORV_API bool EnqMatchScanString(const ORV_UTF16* literal, const ORV_UTF16* value, int32_t len, int32_t width,
                                int32_t anyOffset);
