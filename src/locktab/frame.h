// The operation frame's internals: its two halves behind the guard EnqFrame
// (table.h), the installation's hand-over to the frame (the geometry every
// frame checks), and forgetting the frame's state with the installation.
#pragma once

#include <cstdint>

#include "locktab/layout.h"
#include "locktab/table.h"

// The frame's two halves, internal to the lock table: every operation holds
// the frame through the guard EnqFrame (table.h); the table's own tests drive
// the halves in separate steps. 0, or 8 (see EnqFrame).
int EnqFrameBegin();
int EnqFrameEnd();

// The geometry of the installed table, which every frame compares with the header.
void EnqFrameKeepGeometry(const EnqAdmin* adm);
// Forgets the frame's state (the installation is forgotten).
void EnqFrameForget();
