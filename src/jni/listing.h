// The listing of the Java bridge: the line callback that calls "add" on the
// listing's object, the listing request and the listing owner key.
#pragma once

#include <cstdint>

#include "text/orvtypes.h"

// The line callback of a listing (see EnqStoreInfoFn): 0, or 8 when the
// running listing's object cannot take the line (no "add", or "add" threw)
// or no listing runs.
int EnqLineToJava(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                  const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                  const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType);
// Whether the request of a running listing is still in the client call, as
// while the lines of a remote table arrive: a native called from the line
// sink then must not call the client, which runs one request at a time (one
// request record, and the buffers the listing is still reading). True after
// tracing the refusal of `native`. On a local table the lines go to Java
// after the request, so the natives work there.
bool EqListingRequestRuns(const char16_t* native);
// Sends the listing request of the running listing for a selection of
// blank-padded fields (client 3, user name 12, lock name 30, argument 150
// units).
void ReadEnqTable(const ORV_UTF16* client, const ORV_UTF16* uname, const ORV_UTF16* name, const ORV_UTF16* arg);
// A fresh 58-unit listing owner key (see listing.cpp for its layout); with
// `next`, a second one from the same clock read, its sequence one on.
void EqMakeOwnerKey(ORV_UTF16* key, ORV_UTF16* next = nullptr);
