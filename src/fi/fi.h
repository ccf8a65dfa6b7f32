// Public interface of the fi component.
#pragma once
#include "text/text.h"
