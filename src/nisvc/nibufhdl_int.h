// Inside the buffered handles: the steps that the passing of handles
// (nipass.cpp) shares with the rest of the buffered layer (nibufhdl.cpp).
// Only these two files include it.
#pragma once

#include <cstdint>

#include "ni/nilayer.h"
#include "nisvc/nibuf.h"

namespace nibuf {

// Stands in the reader slot for an event to report (an accepted handle, a
// keep-alive answer); never freed.
extern NIBUF* const kMarker;

NI_RC BadParam(const ORV_UTF16* who, const ORV_UTF16* cond);
// When a time-out begins, and the milliseconds left of it (negative: no limit).
int64_t Begin(int32_t timeout);
int32_t Left(int32_t timeout, int64_t start);

// The buffered handle behind hdl, or null after an NIEINVAL error report.
NITAB_ENTRY* BufHdl(const ORV_UTF16* who, NI_HDL hdl, NiBufExt** x);
void SetStatus(NITAB_ENTRY* rec, NiBufExt* x, uint8_t status);
// The saved error: kept by SetError, delivered once by CheckError.
NI_RC SetError(NITAB_ENTRY* rec, NiBufExt* x, NI_RC code);
NI_RC CheckError(NITAB_ENTRY* rec, NiBufExt* x);
// Applies what the handle waits for and reports to its select set.
NI_RC SelUpdate(NITAB_ENTRY* rec, NiBufExt* x);

// The out-queue: the ready part, then all of it.
NI_RC WritePending(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout);
NI_RC EmptyOutQueue(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout);
// Reads until a message is complete in the reader slot or a control message
// was consumed.
NI_RC In(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout);
// "NI_RTERR" control messages: the error information, or an opcode and its data.
NI_RC SendErr(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout, NI_RC code, bool answer = false);
NI_RC SendMsg(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout, uint8_t opcode, const void* data,
              int dataLen, bool answer = false);

// The passing of handles (opcodes 8, 5, 6), reached from the control messages.
NI_RC PassOpcode(NITAB_ENTRY* rec, NiBufExt* x, uint8_t opcode, const uint8_t* data, int dataLen);
NI_RC AcceptSentHdl(NITAB_ENTRY* rec, NiBufExt* x, int32_t timeout);
void EndAccepting(NITAB_ENTRY* rec, NiBufExt* x);
void EndSending(NITAB_ENTRY* rec, NiBufExt* x);

}  // namespace nibuf
