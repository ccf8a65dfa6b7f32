// fixture
#pragma once
#include "ni/nipub.h"
