// fixture: a lower layer reaching up, one public and one internal header
#include "nisvc/nisvc.h"
#include "enc/enc.h"
#include "enc/cli.h"
