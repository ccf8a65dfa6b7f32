// Socket quality of service and the program manager: neither exists on this
// platform. NtSetQos marks the network start-up as done and keeps no provider
// record (no QoS-capable provider), so sockets are made without QoS; the
// policy buffer is still built to its byte layout for whoever asks.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "os/ntport.h"

namespace {

int gQosInitialised = 0;

// One policy attribute: length (network order), type, sub-type 1, the text
// with its zero, padded to a multiple of 4. Returns the padded length.
size_t putAttribute(uint8_t* at, uint8_t type, const char* text) {
  size_t len = 4 + strlen(text) + 1;
  uint16_t be = htons(static_cast<uint16_t>(len));
  memcpy(at, &be, 2);
  at[2] = type;
  at[3] = 1;
  memcpy(at + 4, text, strlen(text) + 1);
  return (len + 3) & ~static_cast<size_t>(3);
}

size_t paddedAttribute(const char* text) { return (4 + strlen(text) + 1 + 3) & ~static_cast<size_t>(3); }

template <typename T>
void put(uint8_t* buf, size_t off, T v) {
  memcpy(buf + off, &v, sizeof v);
}

}  // namespace

int NtSetQos(void) {
  gQosInitialised = 1;
  return 0;
}

int NtQosInitialised(void) { return gQosInitialised; }
const void* NtQosTcpProvider(void) { return nullptr; }
const void* NtQosUdpProvider(void) { return nullptr; }

uint8_t* NTBuildQosPolicy(const char* appName, const char* locator) {
  if (!appName || !locator) return nullptr;
  size_t a = paddedAttribute(locator), b = paddedAttribute(appName);
  size_t policyLen = 16 + a + b;
  size_t total = 40 + policyLen;
  uint8_t* buf = static_cast<uint8_t*>(calloc(1, total));
  if (!buf) return nullptr;
  put<uint32_t>(buf, 0, 1001);                    // RSVP_OBJECT_RESERVE_INFO
  put<uint32_t>(buf, 4, static_cast<uint32_t>(total));
  put<uint32_t>(buf, 8, 2);                       // style
  put<uint32_t>(buf, 12, 0);                      // confirm request
  put<uint64_t>(buf, 16, reinterpret_cast<uintptr_t>(buf + 40));
  put<uint32_t>(buf, 24, 0);                      // flow descriptors
  put<uint64_t>(buf, 32, 0);
  put<uint32_t>(buf, 40, 1003);                   // RSVP_OBJECT_POLICY_INFO
  put<uint32_t>(buf, 44, static_cast<uint32_t>(policyLen));
  put<uint32_t>(buf, 48, 1);                      // one policy element
  put<uint16_t>(buf, 52, static_cast<uint16_t>(a + b + 4));
  put<uint16_t>(buf, 54, 3);                      // application identity
  putAttribute(buf + 56, 1, locator);
  putAttribute(buf + 56 + a, 2, appName);
  return buf;
}

int NTProgmanAddItem(const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*) {
  return NT_ERROR_NOT_SUPPORTED;
}
