// Public interface of the ni component.
#pragma once
#include "text/text.h"
