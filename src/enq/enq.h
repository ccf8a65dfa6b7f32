// Public interface of the enq component.
#pragma once
#include "text/text.h"
#include "enq/request.h"
#include "enq/client.h"
