// stand-in: the real statistics report writes the statistics record to
// standard output; there is no statistics record yet, so this one writes nothing.
#include "enq/client_standin.h"

int EnqPrintStatisticsReport() { return 0; }
