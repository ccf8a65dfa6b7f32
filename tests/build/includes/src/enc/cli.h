// fixture: a component above the network layer
#include "ni/ni.h"
#include "ni/helper_fixture.h"
  #  include "ni/nilayer.h"  // spaced
#include <ni/niint.h>
