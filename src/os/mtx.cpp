// The mutex layer.
#include "os/mtx.h"

#include <ctime>
#include <cerrno>

#include "os/semsys.h"

int MtxUSleep(uint32_t usec) {
  sysSleepMs(usec / 1000);
  return 0;
}
