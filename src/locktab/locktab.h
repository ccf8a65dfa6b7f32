// Public interface of the locktab component.
#pragma once
#include "text/text.h"
