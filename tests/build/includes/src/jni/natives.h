// fixture
#include "enc/enc.h"
#include "nisvc/sisel.h"
