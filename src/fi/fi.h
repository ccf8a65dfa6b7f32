// Public interface of the fi component.
#pragma once
#include "text/text.h"
#include "fi/fiindex.h"
