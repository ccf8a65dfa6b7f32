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
