// The registry, the service control manager, user environments and share
// paths, as the system's Windows-visible services see them.
//
// The registry is a typed key/value store in one file named by the
// environment variable ORV_REGISTRY_FILE (no variable: no registry, every
// open fails with NT_ERROR_FILE_NOT_FOUND). Readers take a shared lock on
// "<file>.lock", writers an exclusive one; a writer writes the whole store
// to a temporary file and renames it over the old one, so a reader sees the
// store before or after a change, never in between. Key paths are separated
// by "\" and compared without regard to ASCII case; value data are bytes
// (strings as 16-bit units, little-endian, with their terminator).
//
// The file, for people: a first line "ORV registry 1", then one line per key
// "K<tab>root<tab>path" and one per value "V<tab>root<tab>path<tab>name<tab>
// type<tab>data", with tab, newline and backslash escaped in texts; string
// values as UTF-8 text ("s:", a zero unit as \0), others as hex ("x:").
//
// There is no service control manager on this platform: the service
// operations answer NT_ERROR_NOT_SUPPORTED (50) and touch nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

#define NT_REGISTRY_FILE_ENV "ORV_REGISTRY_FILE"

// Roots.
#define NT_HKEY_CLASSES_ROOT 0x80000000u
#define NT_HKEY_CURRENT_USER 0x80000001u
#define NT_HKEY_LOCAL_MACHINE 0x80000002u
#define NT_HKEY_USERS 0x80000003u

// Value types.
#define NT_REG_NONE 0
#define NT_REG_SZ 1
#define NT_REG_EXPAND_SZ 2
#define NT_REG_BINARY 3
#define NT_REG_DWORD 4
#define NT_REG_MULTI_SZ 7
#define NT_REG_QWORD 11

#define NT_ERROR_MORE_DATA 234
#define NT_ERROR_NO_MORE_ITEMS 259
#define NT_ERROR_INSUFFICIENT_BUFFER 122
#define NT_ERROR_INVALID_DATA 13
#define NT_ERROR_BAD_PATHNAME 161

// The Win32 error of the last failed call of these services, per thread.
ORV_API uint32_t NtGetLastError(void);
ORV_API void NtSetLastError(uint32_t code);

// ---------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------

struct NtRegKey;  // an open key: root and path

// Opens an existing key (null subkey or "": the root itself). 0 or a Win32
// error (NT_ERROR_FILE_NOT_FOUND when it does not exist or there is no
// registry).
ORV_API uint32_t NtRegOpenKey(uint32_t root, const ORV_UTF16* subkey, NtRegKey** key);
// Creates the key and the keys above it as needed, then opens it.
ORV_API uint32_t NtRegCreateKey(uint32_t root, const ORV_UTF16* subkey, NtRegKey** key);
ORV_API void NtRegCloseKey(NtRegKey* key);
// Reads a value: its type and data into `data` (room *size bytes; *size gets
// the data's size). NT_ERROR_FILE_NOT_FOUND when there is no such value,
// NT_ERROR_MORE_DATA when it does not fit (then *size is what it needs). A
// null `data` only asks for type and size.
ORV_API uint32_t NtRegQueryValue(NtRegKey* key, const ORV_UTF16* name, uint32_t* type, void* data,
                                 uint32_t* size);
// Sets (creates or replaces) a value of the key, which must still exist.
ORV_API uint32_t NtRegSetValueData(NtRegKey* key, const ORV_UTF16* name, uint32_t type, const void* data,
                                   uint32_t size);
ORV_API uint32_t NtRegDeleteValue(NtRegKey* key, const ORV_UTF16* name);
// The index-th value name (room `nameUnits` units, terminated) with its type
// and data as for NtRegQueryValue; NT_ERROR_NO_MORE_ITEMS past the last.
// Values come in the order they were first set.
ORV_API uint32_t NtRegEnumValue(NtRegKey* key, uint32_t index, ORV_UTF16* name, uint32_t nameUnits,
                                uint32_t* type, void* data, uint32_t* size);
// The index-th direct subkey name; NT_ERROR_NO_MORE_ITEMS past the last.
ORV_API uint32_t NtRegEnumKey(NtRegKey* key, uint32_t index, ORV_UTF16* name, uint32_t nameUnits);

// ---------------------------------------------------------------------------
// Registry operations of the system
// ---------------------------------------------------------------------------

// Reads a value into `data` (room `sizeBytes`) and forces a zero into the
// last 16-bit unit of the data returned. 1, or 0 when the key or value cannot
// be read.
ORV_API int NTRegGetString(uint32_t root, const ORV_UTF16* subkey, const ORV_UTF16* name, ORV_UTF16* data,
                           uint32_t sizeBytes);
// Sets a value of an existing key. 1 or 0.
ORV_API int NTRegSetValue(uint32_t root, const ORV_UTF16* subkey, const ORV_UTF16* name, const void* data,
                          uint32_t type, uint32_t sizeBytes);
// The names of the direct subkeys (each at most 2048 units) in a null-
// terminated array; a key without subkeys gives an array holding only the
// null; null when the key cannot be opened. Free with NTFreeStringList.
ORV_API ORV_UTF16** NTRegEnumSubkeys(uint32_t root, const ORV_UTF16* subkey);
ORV_API void NTFreeStringList(ORV_UTF16** list);
// The REG_SZ value "AdmUser" of "Software\ORV\<name>" under HKEY_LOCAL_MACHINE
// in a static buffer of 256 units; null when it cannot be read.
ORV_API const ORV_UTF16* NTGetAdmUser(const ORV_UTF16* name);

// ---------------------------------------------------------------------------
// Services (not on this platform: each answers NT_ERROR_NOT_SUPPORTED)
// ---------------------------------------------------------------------------

ORV_API uint32_t NTServiceCreate(const ORV_UTF16* name, const ORV_UTF16* program, const ORV_UTF16* args,
                                 const ORV_UTF16* account, const ORV_UTF16* password);
ORV_API uint32_t NTServiceDelete(const ORV_UTF16* name);
ORV_API uint32_t NTServiceStart(const ORV_UTF16* name);
ORV_API uint32_t NTServiceStop(const ORV_UTF16* name);
ORV_API uint32_t NTServiceQueryConfig(const ORV_UTF16* name, void* buffer, uint32_t size);
ORV_API uint32_t NTServiceChangeConfig(const ORV_UTF16* name, const void* config);
ORV_API uint32_t NTServiceQueryState(const ORV_UTF16* name, uint32_t* state, const ORV_UTF16* machine);

// ---------------------------------------------------------------------------
// Environments
// ---------------------------------------------------------------------------

// The environment of a user account: the values of "<SID>\Environment"
// under HKEY_USERS (the SID of a local account is S-1-22-1-<uid>). With
// `dest`, its REG_SZ and REG_EXPAND_SZ values are deleted first and every
// value of the user is written to it; with `block`, the string values as
// "name=value" texts, each terminated, and one more zero unit (malloc'ed,
// free with free). 1, or 0 when the account or its environment is unknown or
// neither `dest` nor `block` is given.
ORV_API int NTGetUserEnvironment(const ORV_UTF16* user, NtRegKey* dest, ORV_UTF16** block);
// Replaces the process environment by the values of
// "SYSTEM\CurrentControlSet\Control\Session Manager\Environment" (REG_EXPAND_SZ
// expanded) and keeps only names that begin with "=", SystemDrive, SystemRoot
// and the variables naming the registry and event-log files of the old one. 1, or 0 when the key cannot be opened (nothing
// changed).
ORV_API int NTResetEnvironment(void);
// Copies the environment of the system's administrator ("AdmUser" of
// "Software\ORV\<system>") into the process environment; with `toRegistry`
// also into "Software\ORV\<system>\Environment". The administrator's Path
// (any case) is appended to the process's PATH with ":". 0, or -1.
ORV_API int NTApplyAdmUserEnvironment(const ORV_UTF16* systemName, int toRegistry);
// %NAME% references replaced by the process environment (names compared
// without case when no exact match exists; unknown ones stay). Returns the
// units written without terminator, or the room needed (with terminator)
// when that exceeds `units`.
ORV_API size_t NTExpandEnvironment(const ORV_UTF16* text, ORV_UTF16* out, size_t units);

// ---------------------------------------------------------------------------
// Share paths
// ---------------------------------------------------------------------------

// Splits \\host\share\rest (or //host/share/rest) of a host that is this
// machine ("." , its name without regard to case, or a local address) into
// the share name and the rest from the separator after the share on. 1 or 0.
ORV_API int NTSplitUncPath(const ORV_UTF16* path, ORV_UTF16* share, size_t shareUnits, ORV_UTF16* rest,
                           size_t restUnits);
// The local directory of a share from the share table: the REG_MULTI_SZ value
// named by the share under the key
// "System\CurrentControlSet\Services\LanmanServer\Shares" (HKEY_LOCAL_MACHINE),
// its string starting with "path=". 0, or -1
// when it cannot be read or does not fit in `units`.
ORV_API int NTShareLocalPath(const ORV_UTF16* share, ORV_UTF16* out, size_t units);
// Appends `tail` to `path` (room `units`): an empty path becomes the tail, a
// trailing separator is replaced by the tail's first unit. 0, or -1 when it
// does not fit (path unchanged).
ORV_API int NTPathAppend(ORV_UTF16* path, size_t units, const ORV_UTF16* tail);
