// Operating-system services: what other components may use.
#pragma once
#include "text/text.h"
