// The client head's functions that the components below it reach: the lock
// table's selection and the administration's readouts hand their lines to the
// line sink, and the checkpoint drops the query server's snapshots. The
// client head (src/enq) stands above them in the enqueue layer, so they reach
// it through this table, which the head registers when the library is loaded
// (src/enq/query_server.cpp); they never call it by name.
//
// Without a registered table (a program that links no part of the head) each
// wrapper answers as the head would with nothing to serve: no line callback
// and no answer being built, no snapshot held.
#pragma once
#include <cstdint>

#include "enqdef/query.h"

struct EnqHeadFuncs {
  const ORV_UTF16* name;  // for the trace
  // The line sink (EnqSendEntry, query.h).
  int (*sendEntry)(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                   const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                   const ORV_UTF16* tcode, int32_t use, int32_t useVB, ORV_UTF16 backupType);
  // Frees every snapshot of the query server (EnqFreeAllSnapshots, enq/snapshot.h).
  int (*freeAllSnapshots)();
};

// Registers the head's table (null: none). The table must outlive its use.
ORV_API void EnqSetHeadFuncs(const EnqHeadFuncs* funcs);
// The table in force, null when none is registered (tests).
ORV_API const EnqHeadFuncs* EnqHeadFuncsInUse();

// The calls through the table. Without one: 0 (ORV_O_K) and 0.
ORV_API int EnqHeadSendEntry(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg,
                             const ORV_UTF16* user, const ORV_UTF16* usvb, const ORV_UTF16* obj,
                             const ORV_UTF16* client, const ORV_UTF16* uname, const ORV_UTF16* tcode, int32_t use,
                             int32_t useVB, ORV_UTF16 backupType);
ORV_API int EnqHeadFreeAllSnapshots();
