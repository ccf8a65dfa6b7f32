// fixture
#include "ni/niint.h"
#include "nisvc/svc.h"
