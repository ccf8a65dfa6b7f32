// fixture: the bottom of the network layer reaching up into NI
#pragma once
#include "ni/ni.h"
