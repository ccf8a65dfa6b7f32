// fixture: the pair, both ways
#pragma once
#include "locktab/locktab.h"
