// fixture: a lower layer's test reaching up
#include "nisvc/svc.h"
#include "enc/enc.h"
