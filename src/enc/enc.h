// Public interface of the enc component.
#pragma once
#include "text/text.h"
