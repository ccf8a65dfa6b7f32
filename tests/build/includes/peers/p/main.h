// fixture
#include "ni/nipub.h"
#include "ni/nilayer.h"
