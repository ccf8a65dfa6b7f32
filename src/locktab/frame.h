// The operation frame's internals: the installation's hand-over to the frame
// (the geometry every frame checks), and forgetting the frame's state with the
// installation. The frame itself is held through the guard EnqFrame (table.h).
#pragma once

#include <cstdint>

#include "locktab/layout.h"
#include "locktab/table.h"

// The table semaphore, which the request board's poster took (SemRq with
// time-out 0), is held for the frame that begins next: that frame takes it
// over instead of requesting it, its wait counted from waitStart. The caller
// begins the frame at once.
void EnqFrameAdopt(uint32_t waitStart);
// A transaction of its own for another process's request, run by the holder
// of the semaphore between its own (combine.h): opens it (the poster's wait
// since waitStart counted; the lock start the request's work reads is its
// own) and returns its lock start; takes its changes back when it met damage
// (8, else 0); completes it and counts its lock time.
uint32_t EnqFrameTxnOpen(uint32_t waitStart);
int EnqFrameTxnTakeBack();
void EnqFrameTxnCommit(uint32_t start);

// The geometry of the installed table, which every frame compares with the header.
void EnqFrameKeepGeometry(const EnqAdmin* adm);
// Forgets the frame's state (the installation is forgotten).
void EnqFrameForget();
