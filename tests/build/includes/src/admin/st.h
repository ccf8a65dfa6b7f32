// fixture: against the order (the checkpoint reaches the snapshots through a table)
#include "enq/snapshot.h"
