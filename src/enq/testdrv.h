// Test drivers of the enqueue client: a table of named test parameters that a
// test program fills, AcEnque that runs one request described by it,
// EnqQueryFromParams for listings, AcEnqueWC that fills variables of the table
// for an enqueue test, and two routines that exercise the snapshot store.
// Nothing in the library calls them.
//
// Process globals without a lock: the table, the retry counter of the delay on
// reject, the sleep seam.
#pragma once

#include <cstdint>

#include "enqdef/request.h"

#define AC_PARAM_COUNT 210     // entries of the test parameter table
#define AC_PARAM_NAME_LN 20    // units of a name
#define AC_PARAM_VALUE_LN 200  // units of a value

// One named test parameter (a "variable"): an empty name marks a free entry.
struct AcTestParam {
  ORV_UTF16 Name[AC_PARAM_NAME_LN + 1];    // NUL-terminated
  ORV_UTF16 Value[AC_PARAM_VALUE_LN + 1];  // NUL-terminated
  int32_t Length;                          // units of the value
};
ORV_API extern AcTestParam AcTestParams[AC_PARAM_COUNT];

// Sets a parameter (value cut at 200 units): its entry, or the first free one.
// 0, or 8 when the name is empty or too long or the table is full.
ORV_API int AcSetParam(const ORV_UTF16* name, const ORV_UTF16* value);
// The entry of a name, null when there is none.
ORV_API AcTestParam* AcFindParam(const ORV_UTF16* name);
// Empties the table.
ORV_API void AcClearParams(void);

// Runs one request from the parameters. With C_CALL_TEST beginning with 'X'
// the parameters become an owner block for EnCcEnque2 (OPCODE, USTP with 'N'
// for none, USER, USVB, CLIENT, UNAME, TCODE, ENQOBJ, granule "01");
// otherwise they fill the request record directly (OPCODE, OPCODE2, USER,
// USVB, SYNCHRON, and for OPCODE_ENQUE, OPCODE_DEQUE, OPCODE_REMOVE_GENERIC and
// OPCODE_REMOVE also ENQOBJ, USTP, CLIENT, UNAME,
// TCODE and the granules "01".."40") and the request runs through the
// wrappers. After a lock request the collision data go back into
// COLLISION_UNAME, COLLISION_OBJECT, COLLISION_TCODE and OWN_COLLISIONS, and a
// refused one waits as DELAY_ON_REJECT says. The request's code (4 for an
// opcode without a route, 0 for OPCODE_GET_USER).
ORV_API int AcEnque(void);
// A listing for the selection UNAME, CLIENT, GRANULE and ARG: EnqueInfo's code.
ORV_API int EnqQueryFromParams(void);
// Fills the variables DELAY_MAX and DELAY_MAX_REFINE ("%04d", only into a
// variable of length 4, else 4), HEX0 (the wildcard character over its
// length), TEXT and TEXTHASH (generated text and its hash). 0 or 4.
ORV_API int AcEnqueWC(void);

// Allocates a snapshot of at most sizeMax bytes in its first package; the id
// through `id`. The store's code.
ORV_API int TestSnapAlloc(int32_t sizeMax, int32_t* id);
// Frees snapshot id. The store's code.
ORV_API int TestSnapFree(int32_t id);

// The retry counter of the delay on reject (tests).
ORV_API int32_t AcRetryCount(void);
ORV_API void AcResetRetryCount(void);
