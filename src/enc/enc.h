// Public interface of the enc component.
#pragma once
#include "text/text.h"
#include "enc/ensa.h"
#include "enc/encproto.h"
#include "enc/enccli.h"
#include "enc/enha.h"
#include "enc/objstream.h"
