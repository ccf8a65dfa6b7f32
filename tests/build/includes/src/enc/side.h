// fixture: two components side by side, not a pair
#include "locktab/locktab.h"
