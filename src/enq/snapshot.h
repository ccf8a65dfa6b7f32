// The snapshot store of the query server: the rows of a listing that did not
// fit into the first answer wait here, in fixed-size packages, until the client
// fetches them package by package or the snapshot expires.
//
// 5000 snapshot headers (id 0 unused) on a free list and a used list; up to
// EnqSnapPckIdMax package descriptors (id 0 unused) on a free list, each
// snapshot holding a list of its packages from first to last. Headers and
// descriptors are made on first use and kept; the area of a package is
// mapped when the package is taken; when it goes back it is kept for the
// next package; once the kept areas hold more than 16 MB they are given
// back down to 8 MB, at the end of the release or, for a caller that runs
// the steps (EnqSnapGiveBackInSteps), a few system calls a step
// (EnqSnapGiveBack), so the process holds memory for the rows actually
// held and 16 MB more at most (once the steps have run).
//
// Owners: a server that serves several clients names the one whose request
// runs (EnqSnapSetOwner); its snapshots carry that owner, an owner may hold
// at most an eighth of the headers and of the packages, and
// EnqFreeSnapshotsOf frees what an owner left when it goes. Owner 0 (the
// default) is nobody's and has no share limit. The query server starts no
// listing of an owner that holds its share (EnqSnapShareUsed), not even one
// that would fit into its first answer: the selection is the cost to spare.
// Nor does it start a listing that the store could not take for room before
// while nothing has changed in its favour since (EnqSnapRefusedBefore): the
// same selection of the same owner on a table without changes, with no more
// room.
//
// Process globals without a lock: the query server handles one query at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/orvtypes.h"

#define ENQ_SNAP_MAX_IDS 5000  // snapshot headers, ids 1 .. 4999

// One snapshot header.
struct EnqSnapHeader {
  int32_t State;         // 1 in use, 2 expired and its packages being given back, 0 free
  uint32_t SnapStamp[3]; // stamp the server gave the snapshot
  uint32_t ReqStamp[3];  // the requester's stamp (ClientId of the query)
  int64_t CreaTime;      // seconds; renewed by every fetch
  int32_t Timeout;       // seconds, EnqSnapTimeout at creation
  int32_t Rows;          // rows still held
  int32_t Pcks;          // packages held
  int32_t FirstPck;      // first package id, 0 none
  int32_t LastPck;       // last package id, 0 none
  int32_t Prev;          // previous id in the used or free list
  int32_t Next;          // next id in the used or free list
  int32_t Owner;         // the owner whose request made it, 0 nobody
};

// One package descriptor.
struct EnqSnapPck {
  int32_t SnapId;        // owning snapshot, 0 when free
  int32_t Rows;          // rows in the area
  int32_t Used;          // bytes used of the area
  int32_t Size;          // usable size of the area
  int32_t Prev;          // previous package of the snapshot, or in the free list
  int32_t Next;          // next package of the snapshot, or in the free list
  uint8_t* Area;         // the rows; null while the package is free
  int32_t Map;           // the store's map the area was carved from
};

// Takes a snapshot header (stamps, creation time, time-out in force) and its
// first package of at most maxSize usable bytes, for the owner in force. 0
// with *id, *area, *size; 8 when no header or no package is left or the
// owner holds its share (nothing held).
ORV_API int EnqAllocSnapshot(const uint32_t* snapStamp, const uint32_t* reqStamp, int32_t maxSize, int32_t* id,
                             uint8_t** area, int32_t* size);
// Attaches a new package at the tail of snapshot id: 0 with *pckId, *area and
// *size (EnqSnapPckSize, or maxSize when smaller; a size below one row is
// raised to the minimum package size); 8 when none is free, the snapshot's
// owner holds its share already, or memory fails.
ORV_API int EnqAllocSnapshotPck(int32_t id, int32_t maxSize, int32_t* pckId, uint8_t** area, int32_t* size);
// Unlinks package pckId from its snapshot and returns it to the free list: 0,
// or 8 for an unknown or free package.
ORV_API int EnqFreeSnapshotPck(int32_t pckId);
// Frees snapshot id with all its packages: 0, or 8 for an id outside 1..4999
// or a snapshot not in use.
ORV_API int EnqFreeSnapshot(int32_t id);
// Frees every snapshot in use: 0.
ORV_API int EnqFreeAllSnapshots();
// The owner of the snapshots and packages taken from now on (0 nobody).
ORV_API void EnqSnapSetOwner(int32_t owner);
// Frees every snapshot of `owner` (not 0) and forgets its refused listing
// (EnqSnapNoteRefused), as the owner goes: the number freed.
ORV_API int32_t EnqFreeSnapshotsOf(int32_t owner);
// Whether the owner in force holds its share of the headers or of the
// packages already (owner 0: never), so that a listing of it must not start.
ORV_API bool EnqSnapShareUsed();
// The packages and snapshots the owner in force could take now: what the
// store has free, bounded by the rest of the owner's share (owner 0: none).
ORV_API void EnqSnapRoom(int32_t* pcks, int32_t* snaps);
// A listing is named by ENQ_SNAP_LISTING_KEY bytes of its selection (the
// query server's choice: its selection fields, their byte order and the
// answer's room).
#define ENQ_SNAP_LISTING_KEY 404
// Remembers that the store could not take the listing `key` of the owner in
// force for room, which began with the room *pcks, *snaps (EnqSnapRoom) on a
// table of `changes` (its change count). One listing is kept per owner, the
// last; it goes with the owner (EnqFreeSnapshotsOf).
ORV_API void EnqSnapNoteRefused(const uint8_t* key, uint32_t changes, int32_t pcks, int32_t snaps);
// What the owner in force was told for the listing `key` before, on the
// table of `changes` now:
#define ENQ_SNAP_NOT_REFUSED 0      // not refused, or it has more room now: select
#define ENQ_SNAP_REFUSED_AGAIN 1    // refused on this very table with as much room: the same rows, refused again
#define ENQ_SNAP_REFUSED_CHANGED 2  // refused with as much room, and the table changed since
ORV_API int EnqSnapRefusedBefore(const uint8_t* key, uint32_t changes);
// Whether the last allocation that failed (EnqAllocSnapshot,
// EnqAllocSnapshotPck) failed for room: no header or package free, or the
// owner's share held. False when memory failed: the same listing may fit
// when asked again.
ORV_API bool EnqSnapRefusedForRoom();
// Selections that repeat a listing refused for room on a table changed since
// (ENQ_SNAP_REFUSED_CHANGED) share a budget of ENQ_SNAP_RESELECT_VISITS
// entries visited a second (EnqGetUtcTime): whether one may run now, and
// what one visited (scanned and selected). One that overdraws it runs to its
// end; the next waits until the seconds have paid for it.
#define ENQ_SNAP_RESELECT_VISITS 5000
ORV_API bool EnqSnapReselectAllowed();
ORV_API void EnqSnapReselectSpent(int64_t visits);
// Retires every snapshot whose creation time + time-out is below now (at
// most once every 5 seconds: nothing when the last check was at most 5
// seconds before now), and gives back at most ENQ_SNAP_EXPIRY_STEP
// packages of the retired snapshots, each snapshot's header with its last
// package. A retired snapshot is no longer found (State 2) and counts for
// no owner's share; its packages count as used until they are given back,
// a step at each call; then the give-back of what the release passed the
// bound with (a step of ENQ_SNAP_GIVE_BACK_STEP calls where the caller runs
// the steps).
#define ENQ_SNAP_EXPIRY_STEP 256
#define ENQ_SNAP_GIVE_BACK_STEP 4
ORV_API void EnqCheckSnapshotExpiration(int64_t now);
// Gives back pages of freed packages once the kept ones have passed 16 MB,
// down to 8 MB, with at most `calls` system calls (an unmap of a map no
// package uses, or a madvise of a run of free slots of one map; a page
// shared with a live package's area stays): whether more is to be given
// back, so that the caller calls again soon.
ORV_API bool EnqSnapGiveBack(int32_t calls);
// On: a release gives nothing back itself, the caller runs EnqSnapGiveBack
// (a server, a few calls a round, so that the release of thousands of
// packages of closed connections keeps no client waiting). Off (the
// default, and after EnqSnapshotStoreReset): the end of each release does.
ORV_API void EnqSnapGiveBackInSteps(bool on);
// The bytes of freed packages' pages the store keeps (for the tests).
ORV_API size_t EnqSnapKeptBytes();
// The packages of retired snapshots not given back yet.
ORV_API int32_t EnqSnapRetiredPcks();

// The header of snapshot id (null outside 1..4999 or before first use) and
// the descriptor of package id (null outside 1..EnqSnapPckIdMax-1).
ORV_API const EnqSnapHeader* EnqSnapshotAt(int32_t id);
ORV_API const EnqSnapPck* EnqSnapPckAt(int32_t pckId);
// Counts for the trace and the tests: snapshots and packages in use.
ORV_API int32_t EnqSnapshotsInUse();
ORV_API int32_t EnqSnapPcksInUse();

// Book-keeping of a row stored into a package: rows and bytes of the package,
// rows of its snapshot.
ORV_API void EnqSnapPckAddRow(int32_t pckId, int32_t rowSize);

// Dumps of the store into "ENQSNAPDUMP_<pid>" and "ENQSNAPPCKDUMP_<pid>" while
// enque/snapshot_dump is on.
ORV_API void DumpSnaps(const ORV_UTF16* caller, const ORV_UTF16* event, int32_t id);
ORV_API void DumpPcks(const ORV_UTF16* caller, const ORV_UTF16* event);

// Forgets the whole store and its memory (tests): the next use formats anew.
ORV_API void EnqSnapshotStoreReset();
