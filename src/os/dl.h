// Library loader: libraries named at run time in 32 handle slots addressed by
// small integer handles, and a second table that counts loads of the same
// path. A library named without a path gets the platform's form
// (lib<name>.so for <name>.dll).
//
// No locks: callers serialise loading and unloading.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

#define DL_MAX_HDLS 32
#define DL_MAX_PATH 100  // units, with terminator

// Return codes.
#define DL_OK 0
#define DL_ERR_SYSTEM (-2)     // loading failed, or the entry was not found
#define DL_ERR_INVALID (-3)    // path too long, invalid handle
#define DL_ERR_NO_HANDLE (-4)  // no free handle slot
#define DL_ERR_UNLOAD (-5)     // unloading failed; path not loaded (shared form)
#define DL_ERR_MODE (-6)       // unsupported selector of DlSetErrorMode

typedef int32_t DL_HDL;
typedef void (*DL_FUNC)(void);

// Loads the library into the free slot with the lowest index; *hdl := the
// slot index (-1 first, and on failure).
ORV_API int DlLoadLib(const ORV_UTF16* path, DL_HDL* hdl);
// Unloads and frees the slot; *hdl := -1.
ORV_API int DlUnloadLib(DL_HDL* hdl);
// The address of the named entry; *func unchanged when it is missing.
ORV_API int DlLoadFunc(DL_HDL hdl, const ORV_UTF16* name, void* unused, DL_FUNC* func);
// Selector must be 0; mode 0 / -1 / other. Kept for callers; no effect on
// loading here.
ORV_API int DlSetErrorMode(int selector, int mode);
// At trace level >= `level`, traces the system's text of a Win32 error code.
ORV_API void DlErrorText(int level, uint32_t code);
// Loads the library once per path, calls its interface function (no
// arguments) and returns its result; null on any failure.
ORV_API void* DlLoadLibShared(const ORV_UTF16* funcName, const ORV_UTF16* path);
// Drops one reference; unloads at zero. 0, DlUnloadLib's code at zero, or
// DL_ERR_UNLOAD when the path is not loaded.
ORV_API int DlUnloadLibShared(const ORV_UTF16* path);
// The reference count of a path in the shared table (0: not loaded).
ORV_API int DlSharedCount(const ORV_UTF16* path);
// The file name the loader hands to the system for `path` (UTF-8): a name
// without '/' becomes lib<name>.so ("orvevents.dll" -> "liborvevents.so").
// 0, or -1 when it does not fit.
ORV_API int DlPlatformName(const ORV_UTF16* path, char* out, size_t size);
