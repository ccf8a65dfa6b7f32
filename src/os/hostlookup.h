// Host-name lookup that cannot hang its caller: the lookup runs in a thread of
// its own, which the caller waits for at most a fixed time and then abandons.
#pragma once
#include "text/orvtypes.h"

// Room of the name buffer of NTGetHostByAddrTimeout, in 16-bit units.
#define NT_HOSTNAME_UNITS 256
// How long NTGetHostByAddrTimeout waits for the lookup thread.
#define NT_HOSTLOOKUP_WAIT_MS 4000u

// Resolves name (converted to 8-bit, at most 63 bytes; a longer name is not
// cut but answered 0) to its first IPv4
// address in a thread of its own, waiting at most 4000 ms; then resolves that
// address back to its official name. Returns 1 with the name up to its first
// '.' in dst (NT_HOSTNAME_UNITS units, cut to fit), or 0 when the lookup failed,
// timed out or no thread could be started. An abandoned lookup thread finishes
// on its own: each call has its own exchange record on the heap, freed by
// whichever side (caller or thread) finishes last, so a late answer never
// reaches a later call. Takes no locks of the caller's.
ORV_API int NTGetHostByAddrTimeout(ORV_UTF16* dst, const ORV_UTF16* name);

// The exchange of one lookup between the caller and its thread (opaque).
struct NTHostLookupExchange;

// The steps of a lookup, replaceable by tests (the resolver, the reverse
// lookup and the bounded wait).
struct NTHostLookupHooks {
  // Forward lookup, run in the lookup thread: first IPv4 address of name
  // (network byte order) into addr; 0 on success.
  int (*resolve)(const char* name, unsigned char addr[4]);
  // Reverse lookup, run in the caller's thread: official name of the address
  // into name (size bytes, terminated); 0 on success.
  int (*reverse)(const unsigned char addr[4], char* name, size_t size);
  // Waits at most timeout_ms for the lookup thread of ex to finish: 1 when it
  // finished, 0 when the time ran out.
  int (*wait)(NTHostLookupExchange* ex, unsigned timeout_ms);
};
// Installs hooks (null restores the real ones); returns the previous hooks.
ORV_API NTHostLookupHooks NTHostLookupSetHooks(const NTHostLookupHooks* hooks);
// The real wait: a condition variable with a time limit on the monotonic clock.
ORV_API int NTHostLookupWaitReal(NTHostLookupExchange* ex, unsigned timeout_ms);

// --- host entries by name with a caller-given limit ------------------------------------------
struct hostent;

// Resolves name (8-bit, at most 63 bytes; a longer one is not cut but
// answered null) in a thread of its own, waiting at
// most timeout_ms through the hooks' wait: a copy of the host entry (the
// caller frees it with NTHostentFree), or null on time-out, a failed wait, a
// thread that cannot be started or an unknown name. An abandoned lookup
// stores its late answer in the exchange of its own call, and the last side
// to let go of that exchange frees it: the answer reaches no other call and
// is never leaked.
ORV_API struct hostent* NTGetHostByNameTimeout(const ORV_UTF16* name, unsigned timeout_ms);
// A host entry with every part in memory of its own: the name, each alias,
// the alias and address arrays and one block per address (an IPv4 address
// fills the first 4 bytes of an 8-byte block). Null when memory runs out.
ORV_API struct hostent* NTHostentCopy(const struct hostent* he);
// Frees every part of a copy and the record (null is allowed).
ORV_API void NTHostentFree(struct hostent* copy);
// The forward lookup of NTGetHostByNameTimeout, run in the lookup thread: a
// copy made with NTHostentCopy, or null. Installs fn (null: the real
// resolver); returns the previous one.
typedef struct hostent* (*NTHostEntryLookupFn)(const char* name);
ORV_API NTHostEntryLookupFn NTHostLookupSetEntryLookup(NTHostEntryLookupFn fn);
