// fixture: the vocabulary reaching up to the client head
#include "enqdef/enqdef.h"
#include "enq/enq.h"
