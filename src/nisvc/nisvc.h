// Public interface of the nisvc component.
#pragma once
#include "text/text.h"
