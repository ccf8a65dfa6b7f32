// What the two components of the network layer, ni and nisvc, share and no
// other component uses: the error report every NI failure goes through, the
// trace level of a line about one handle, the IPv4-mapped any and loopback
// addresses and the texts of trace lines. Trace lines are written with the
// DPTRC statements of diag/trace.h, as everywhere else. The layer's services (nisvc) report failures and
// trace exactly as the core does, so both include this header; everything
// else of the core stays in ni/niint.h. Components above the network layer
// use ni/ni.h and nisvc/nisvc.h only.
#pragma once

#include <cstdint>

#include "diag/diag.h"
#include "ni/ni.h"

namespace ni {

// The IPv4-mapped any and loopback addresses.
extern const NI_NODEADDR kMappedAny;
extern const NI_NODEADDR kMappedLoop;

// Error report: the error information (component, version, module, line,
// text of the code or `text`, the code, the format) and the code back. The
// trace line is written by the caller (its format often differs).
NI_RC ErrReport(const ORV_UTF16* module, int line, NI_RC rc, const ORV_UTF16* text,
                const ORV_UTF16* fmt, ...);

// Trace level of a line about one handle: 2, or 1 with the handle's flag.
inline int HdlLevel(const NITAB_ENTRY* rec) { return rec && rec->trace ? 1 : 2; }
inline int HdlLevel3(const NITAB_ENTRY* rec) { return rec && rec->trace ? 1 : 3; }

// "MESG_IO", "RAW_IO", "ROUT_IO".
const ORV_UTF16* ModeName(int mode);
// "address:port" numerically.
void AddrPortText(const NI_NODEADDR* a, uint16_t port, ORV_UTF16* buf, int len);

}  // namespace ni

#define NI_MODULE DPTRC_FILE_U16
// The error information of a failure; returns rc.
#define NI_ERRSET(rc, text, ...) ::ni::ErrReport(NI_MODULE, __LINE__, (rc), (text), __VA_ARGS__)
// An SI failure through NiISiError with this site's module and line.
#define NI_SIERR(siRc, op, rec, sock, err, detail, addr, port, func, flag) \
  NiISiError((siRc), (op), (rec), (sock), (err), (detail), (addr), (port), (func), NI_MODULE, __LINE__, (flag))
