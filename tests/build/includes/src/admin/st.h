// fixture: the named exception
#include "enq/snapshot.h"
