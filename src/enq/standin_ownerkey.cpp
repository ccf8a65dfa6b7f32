// stand-in: the real table event hook belongs to the owner-key services; it is
// an empty routine that answers 0.
#include "locktab/lkext.h"

int EnqTableEventHook(int, int, int, int, int) { return 0; }
