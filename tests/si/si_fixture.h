// Shared by the tests of the socket interface and of NI above it.
#pragma once

#include <cstdint>

#include "si/si.h"

namespace sitest {

// A port on loopback with nobody listening (bound by the kernel, released).
inline uint16_t DeadPort() {
  SI_SOCK s{};
  uint16_t port = 0;
  const uint8_t lo[4] = {127, 0, 0, 1};
  SiSocketIPv4(SI_SOCK_STREAM, &s);
  SiBind(&s, lo, 4, &port);
  uint8_t a[4];
  SiGetSockName(&s, a, 4, &port);
  SiClose(&s);
  return port;
}

}  // namespace sitest
