// Owner keys: the 58-unit keys that name the owner of a lock, and the two
// current keys of the process (dialog owner and update owner).
//
// Layout: 0-19 local time stamp with microseconds, 20-21 sequence within the
// stamp, 22-23 work-process number, 24-25 system number, 26-38 host (13 units),
// 39-45 process id (7 digits), 46-49 process start time (base 62), 50-57 empty.
// Units that are not printable show as '.'. The process units keep two
// processes that make a key in the same microsecond (or in a repeated hour of
// the local time) apart; owner patterns that mean "any process" carry '*' there.
#pragma once
#include <cstdint>

#include "enqdef/request.h"

#define ENQ_KEY_STAMP_LN 20   // units 0-19: the time stamp
#define ENQ_KEY_SEQ_POS 20    // units 20-21: sequence within the stamp, 2 decimal digits
#define ENQ_KEY_WP_POS 22     // units 22-23: work-process number
#define ENQ_KEY_SYS_POS 24    // units 24-25: system number
#define ENQ_KEY_HOST_POS 26   // units 26-38: host
#define ENQ_KEY_HOST_LN 13
#define ENQ_KEY_PID_POS 39    // units 39-45: process id, 7 decimal digits
#define ENQ_KEY_START_POS 46  // units 46-49: process start time, base 62
#define ENQ_KEY_PROC_LN 11    // units 39-49: the process discriminator
#define ENQ_WP_NUMBER 99      // the work-process number of this library

// Builds a fresh key: 0.
ORV_API int NewENKey(ORV_UTF16* key);
// New dialog key, then new update key; clears both used flags: 0.
ORV_API int RstENKey(void);
// New update key; clears the update-key flag: 0.
ORV_API int RstENKVB(void);
// Copies of the dialog and the update owner key: 0.
ORV_API int GetENKey(ORV_UTF16* key);
ORV_API int GetENKVB(ORV_UTF16* key);
// ORVLOCALHOST (up to 32 units) and ORVSYSTEM (2 units), read on first use.
ORV_API const ORV_UTF16* EnqGetLocalHost(void);
ORV_API const ORV_UTF16* EnqGetSystemNumber(void);
ORV_API int EnqBlankOwnerKey(ORV_UTF16* key);
ORV_API bool EnqIsBlankOwnerKey(const ORV_UTF16* key);
ORV_API int EnqSetDiaKeyUsed(void);
ORV_API int EnqSetUpdKeyUsed(void);
ORV_API int EnqClearDiaKeyUsed(void);
ORV_API int EnqClearUpdKeyUsed(void);
// *used := 1 when either used flag is set; 0.
ORV_API int EnqOwnerKeyUsed(uint8_t* used);
ORV_API void EnqPutU32BigEndian(uint8_t* buf, uint32_t value);
// Monitoring hook of table events (kind 1 to 3, a flag, three fill
// percentages): does nothing, 0.
ORV_API int EnqTableEventHook(int kind, int flag, int users, int args, int entries);
// Whether the hook watches the fill levels. It does not: the lock road's
// calls skip working out the percentages (one test, decided at compile time).
inline constexpr bool EnqTableEventHookWatches = false;

// Work-process code of unit 22 for a work-process number.
ORV_API ORV_UTF16 EnqWpCode(int wp);

// Forgets the host and system caches and the last stamp (tests).
ORV_API void EnqOwnerKeyForget(void);
