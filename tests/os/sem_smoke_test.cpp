// First checks of the semaphore and shared-memory services in one process.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "os/sem.h"
#include "os/semint.h"
#include "os/semsys.h"
#include "os/shm.h"
#include "os/shmint.h"
#include "support/support.h"

namespace {

// These are the profile parameters that param hands to the services, by name.
std::map<std::u16string, std::u16string> g_params;

// A name that is not in the map gives nullptr.
const ORV_UTF16* param(const ORV_UTF16* name) {
  auto it = g_params.find(name);
  return it == g_params.end() ? nullptr : it->second.c_str();
}

// Each character is widened as it stands, which is enough for the ASCII digits used here.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(SemSmoke, RequestReleaseAndSegment) {
  int sysnr = 100 + lktest::UniqueSystemNumber();
  ShmSemRemoveSystem(sysnr);
  g_params = {{u"ORVSYSTEM", u16(std::to_string(sysnr))}};
  SemSysSetParamFn(param);
  SemMonOff();
  EXPECT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_OK);
  EXPECT_EQ(SemRq(SEM_ENQ_TABLE_KEY, 1, SEM_INFINITE), SEM_ERROR);  // ITL: already owner
  EXPECT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_OK);
  // Once the key is released, a second release finds nothing held and gives SEM_INVALID.
  EXPECT_EQ(SemRel(SEM_ENQ_TABLE_KEY, 1), SEM_INVALID);
  void* p = nullptr;
  ASSERT_EQ(ShmCreateOut(SHM_ENQ_TABLE_KEY, 1000, SHM_FLAG_CREATE, &p), SHM_OK);
  memset(p, 0xAB, 1000);
  EXPECT_EQ(ShmDelete(SHM_ENQ_TABLE_KEY), SHM_OK);
  // Clears the services' state in this process before the objects are removed and the parameter
  // function is unset.
  SemTestReset();
  ShmTestReset();
  ShmSemRemoveSystem(sysnr);
  SemSysSetParamFn(nullptr);
}

}  // namespace
