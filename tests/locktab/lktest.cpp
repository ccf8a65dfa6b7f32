// Helpers of the lock table tests.
#include "lktest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "diag/trace.h"
#include "enq/enq.h"
#include "os/shm.h"
#include "support/ipc_system.h"
#include "support/profile.h"
#include "support/support.h"

namespace lttest {

// Clears the profile before filling it, so each call replaces the whole earlier set rather than
// adding to it; the built-ins are hidden only after the given values are stored, and the profile
// is then put in use.
void SetParams(const std::map<std::string, std::string>& params) {
  lktest::TestProfile::Clear();
  for (auto& [k, v] : params) lktest::TestProfile::Values()[U16(k)] = U16(v);
  lktest::TestProfile::HideTableBuiltIns();
  lktest::TestProfile::Use();
}

void ClearParams() { lktest::TestProfile::Clear(); }

void ExpectConsistent(const char* where) {
  char msg[256];
  // The verifier fills msg; it is streamed only when the check returns nonzero.
  EXPECT_EQ(EnqCheckTables(msg, sizeof msg), 0) << where << ": " << msg;
}

void FillRequest(EnqGlobalRequest* req, ORV_UTF16 op, ORV_UTF16 ustp, const std::string& user,
                 const std::string& usvb, const std::vector<Gran>& grans) {
  // Zeroing first leaves every field not set here at zero, including granules past grans.size().
  memset(req, 0, sizeof *req);
  auto put = [](ORV_UTF16* dst, const std::string& s, size_t n) { lktest::PutField(dst, U16(s), n); };
  req->OpCode[0] = op;
  req->UsTp[0] = ustp;
  // The wildcard character is always '@', so an argument such as "AB@@CD" has wildcards at units 2
  // and 3.
  req->WildcardChar[0] = u'@';
  put(req->User, user, ENQ_KEY_LN);
  put(req->UsVB, usvb, ENQ_KEY_LN);
  put(req->Obj, "OBJ", ENQ_OBJ_LN);
  put(req->Client, "001", ENQ_CLIENT_LN);
  put(req->Uname, "USER", ENQ_UNAME_LN);
  put(req->Tcode, "TCODE", ENQ_TCODE_LN);
  req->ActGranules = int32_t(grans.size());
  for (size_t g = 0; g < grans.size(); g++) {
    req->Granule[g].Mode[0] = grans[g].mode;
    put(req->Granule[g].Name, grans[g].name, ENQ_NAME_LN);
    put(req->Granule[g].Arg, grans[g].arg, ENQ_ARG_LN);
  }
}

int MemRequest(ORV_UTF16 op, const std::string& user, const std::vector<Gran>& grans) {
  EnqGlobalRequest req;
  FillRequest(&req, op, u'1', user, "", grans);
  // Only '1', '2' and '3' pick a specific call; '4' and 'P' alike fall through to CleanupUser.
  switch (op) {
    case u'1': return EnqueMem(&req, nullptr);
    case u'2': return DequeMem(&req, nullptr);
    case u'3': return DequeAllMem(&req, nullptr);
    default: return CleanupUser(&req, nullptr);
  }
}

namespace {

void smallTable(std::map<std::string, std::string> extra, const std::string& trace, int level) {
  // emplace keeps a table_size that the caller already put in extra; only otherwise is the small
  // 600 used.
  extra.emplace("enque/table_size", "600");
  SetParams(extra);
  // An empty name sends traces to /dev/null; the stream is unbuffered, so each line reaches the
  // file at once, even if the helper is killed later.
  FILE* f = fopen(trace.empty() ? "/dev/null" : trace.c_str(), "w");
  if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
  TrcFileEnq = TrcFileDefault = f;
  TrcLevel = level;
  EnqId_SuppressIpc();
}

}  // namespace

void SmallQuietTable() { smallTable({}, "", 1); }

void RoadSetUp(std::map<std::string, std::string> extra, const std::string& trace, int level) {
  smallTable(std::move(extra), trace, level);
  // Parameters are read only after smallTable has put the test profile in use, so they see these
  // values.
  EnqParamsOnce();
  ProcessLocation = ENQ_COM_LOCAL;
}

void ProcTest::SetUp() {
  sysnr_ = lktest::OwnSystemNumber();
  ASSERT_GE(sysnr_, 0) << "no system number free of other programs' objects";
  dir_ = lktest::MakeTempDir(tag_);
  // Objects an earlier test of this process left (nobody uses them).
  lktest::RemoveOwnSystem(sysnr_);
}

void ProcTest::TearDown() {
  // Each helper is killed and waited for before the system's objects are removed, so none is still
  // using them.
  for (auto& c : children_) {
    c.Kill();
    c.Wait();
  }
  lktest::RemoveOwnSystem(sysnr_);
  lktest::RemoveTree(dir_);
}

lktest::HelperProc& ProcTest::StartWith(const std::string& role, std::vector<std::string> env) {
  // Added for every helper, so each one works on the test's own system number.
  env.push_back("ORVSYSTEM=" + std::to_string(sysnr_));
  lktest::HelperOptions opt;
  opt.env = std::move(env);
  // children_ is a deque, so the returned reference stays valid when later helpers are pushed
  // back.
  children_.push_back(lktest::StartHelper(role, opt));
  return children_.back();
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace lttest

