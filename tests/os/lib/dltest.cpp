// A small library for the loader tests: an interface function that counts its
// calls and returns a record, one that answers null, and a plain entry.
#include <cstdint>

namespace {
struct DlTestRecord {
  uint32_t magic;
  int32_t calls;
} gRecord = {0x4C4B444Cu, 0};
}  // namespace

extern "C" __attribute__((visibility("default"))) void* LkDlTestInterface() {
  ++gRecord.calls;
  return &gRecord;
}

extern "C" __attribute__((visibility("default"))) void* LkDlTestNull() { return nullptr; }

extern "C" __attribute__((visibility("default"))) int LkDlTestAdd(int a, int b) { return a + b; }
