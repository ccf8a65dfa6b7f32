// Private to the thread layer: the layer state that the synchronisation
// objects read, and the init lock of tagged sections.
#pragma once

#include "os/thr.h"

namespace thrint {
bool IsInitialised();
bool IsMT();
void InitSection(THR_CRIT_SECTION* cs);
void DeleteSection(THR_CRIT_SECTION* cs);
void InitInitLock();
void DeleteInitLock();
}  // namespace thrint
