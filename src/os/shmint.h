// Private to the shared-memory services and their tests.
#pragma once

// Forgets the process's segment entries and system number (tests).
void ShmTestReset(void);

// The processes other than this one whose mappings of the segment `id` may
// write, as their /proc/<pid>/maps show it (only those this process may
// read: its user's, or all for root): their number, the first `max` (at most
// SHM_HOLDERS_NAMED) of their ids in `pids`. The look ShmRemovedInUse runs,
// every process's maps read (tests, benchmarks).
int ShmSegmentHolders(int id, int* pids, int max);
