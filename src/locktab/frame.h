// The operation frame's internals: the installation's hand-over to the frame
// (the geometry every frame checks), and forgetting the frame's state with the
// installation. The frame itself is held through the guard EnqFrame (table.h).
#pragma once

#include <cstdint>

#include "locktab/layout.h"
#include "locktab/table.h"

// The geometry of the installed table, which every frame compares with the header.
void EnqFrameKeepGeometry(const EnqAdmin* adm);
// Whether any thread of this process holds the table semaphore now
// (EnqFrameHeld: the calling thread).
bool EnqFrameHeldInProcess();
// Whether a frame of this process has its transaction open (on a table
// without the semaphore, the only sign of a frame).
bool EnqFrameOpenInProcess();
// Forgets the frame's state (the installation is forgotten).
void EnqFrameForget();

// Objects of the table removed under running processes (an operator's ipcrm).
#define ENQ_REMOVED_NONE    0
#define ENQ_REMOVED_SEGMENT 1   // the table's segment
#define ENQ_REMOVED_SET     2   // the semaphore set of an "MTX" table semaphore
#define ENQ_REMOVED_ADMIN   3   // the admin table of an "ITL" table semaphore
struct ShmRemovedCopy;
// Says on the trace and standard error which object of the table was
// removed: under this process (inUse null), or (inUse) a removed one that
// other processes still use, which keeps this process from making another.
void EnqReportRemoved(int object, const ShmRemovedCopy* inUse);
// Every frame from now on refuses (8) once the installed table's segment or
// its semaphore's object is found removed (frame.cpp says when it looks).
void EnqFrameWatchObjects();
// Tests: how often the frames ask the kernel, in microseconds of the lock
// clock (0: every frame).
void EnqFrameSetLookPeriod(uint32_t us);
