// fixture: the other half of the network layer
#include "ni/ni.h"
#include "ni/nipub.h"
#include "ni/nilayer.h"
#include "nisvc/sisel.h"
#include "ni/niint.h"
