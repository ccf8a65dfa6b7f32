// fixture: a test stands above its component
#include "enq/enq.h"
