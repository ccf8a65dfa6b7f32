// Helpers of the administration tests: a table in process memory with a
// backup file in a scratch folder of its own, the file's records read raw, and
// a system-call table whose writes fail on demand.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "admin/admin.h"
#include "diag/trace.h"
#include "locktab/lktest.h"
#include "locktab/locktab.h"
#include "os/osseam.h"
#include "support/support.h"
#include "support/text16.h"
#include "support/frame_steps.h"

namespace bcktest {

using lktest::FieldText;

// A field of a record as ASCII without trailing blanks.
inline std::string Text(const ORV_UTF16* s, size_t n) {
  std::u16string_view field(s, n);
  std::string o = lktest::A(field.substr(0, field.find(u'\0')));
  while (!o.empty() && o.back() == ' ') o.pop_back();
  return o;
}

// Record n of a backup file image ("" beyond its end).
inline bool RecordOf(const std::string& image, uint32_t n, EnqBackupRecord* rec) {
  size_t off = ENQ_BCK_HEADER_SIZE + size_t(n) * ENQ_BCK_RECORD_SIZE;
  if (image.size() < off + ENQ_BCK_RECORD_SIZE) return false;
  memcpy(rec, image.data() + off, ENQ_BCK_RECORD_SIZE);
  return true;
}

// "slot:arg:owner" of every 'B' record of an image, joined by blanks.
inline std::string Records(const std::string& image) {
  std::string out;
  EnqBackupRecord r;
  for (uint32_t n = 0; RecordOf(image, n, &r); n++)
    if (r.Kind == u'B')
      out += (out.empty() ? "" : " ") + std::to_string(n) + ":" + Text(r.Arg, ENQ_ARG_LN) + ":" +
             Text(r.UsVB, ENQ_KEY_LN);
  return out;
}

// Writes fail with `err` while `failWrites` is above 0 (each failing call
// counts it down; -1: fail until reset); mappings are refused (the file
// layer writes every record with pwrite; the refusal keeps these rows
// meaning the same on a layer that mapped); every other call is real.
struct FaultCalls {
  static void* mmap(void*, size_t, int, int, int, off_t) {
    errno = ENODEV;
    return reinterpret_cast<void*>(-1);
  }
  static inline int failWrites = 0;
  static inline int err = EIO;
  static ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (failWrites != 0) {
      if (failWrites > 0) failWrites--;
      errno = err;
      return -1;
    }
    return OsSysReal()->pwrite(fd, buf, n, off);
  }
};

// Installs the failing writes for the life of the object, before the backup
// file is opened.
class FaultScope {
 public:
  FaultScope() {
    calls_->pwrite = FaultCalls::pwrite;
    calls_->mmap = FaultCalls::mmap;
    FaultCalls::failWrites = 0;
  }
  ~FaultScope() { FaultCalls::failWrites = 0; }
  void FailWrites(int n) { FaultCalls::failWrites = n; }

 private:
  OsSysOverride calls_{"fault"};
};

// A table in process memory (the frame without the semaphore) whose backup
// file lies in a scratch folder; `type` is enque/backup_type ("" for none).
class BackupTable {
 public:
  explicit BackupTable(const std::string& type = "", const std::string& dir = "") {
    ownDir_ = dir.empty();
    dir_ = ownDir_ ? lktest::MakeTempDir("bck") : dir;
    EnqBackupTestReset();
    std::map<std::string, std::string> p = {{"enque/backup_file", Path()}};
    if (!type.empty()) p["enque/backup_type"] = type;
    lttest::SetParams(p);
    table_ = std::make_unique<lttest::HeapTable>(600000);
    if (table_->ok()) EnqBackupFileInit();
  }
  ~BackupTable() {
    table_.reset();
    EnqBackupTestReset();
    lttest::ClearParams();
    if (ownDir_) lktest::RemoveTree(dir_);
  }
  BackupTable(const BackupTable&) = delete;
  BackupTable& operator=(const BackupTable&) = delete;

  bool ok() const { return table_->ok() && EnqBackupHdl != 0; }
  EnqAdmin* adm() const { return table_->adm(); }
  std::string Path() const { return dir_ + "/ENQBCK"; }
  std::string Image() const { return lttest::ReadFile(Path()); }
  const std::string& dir() const { return dir_; }

  // A lock of update owner `usvb` (and dialog owner `owner` when not empty)
  // on TAB/arg, with the owner records' texts filled.
  uint32_t Lock(const std::string& arg, const std::string& usvb, const std::string& owner = "",
                ORV_UTF16 mode = u'E') {
    uint32_t e = lttest::SetLock(FieldText("TAB", ENQ_NAME_LN) + FieldText(arg, ENQ_ARG_LN),
                                 owner.empty() ? u"" : FieldText(owner, ENQ_KEY_LN),
                                 usvb.empty() ? u"" : FieldText(usvb, ENQ_KEY_LN), mode);
    if (e == 0) return 0;
    EnqEntry* ent = EnqEntryAt(e);
    std::u16string obj = FieldText("OBJ-" + arg, ENQ_OBJ_LN);
    memcpy(ent->Obj, obj.data(), ENQ_OBJ_LN * 2);
    for (uint32_t u : {ent->UserIdx, ent->UsVBIdx}) {
      if (u == 0) continue;
      EnqUserRec* r = EnqUserAt(u);
      std::u16string c = FieldText("001", ENQ_CLIENT_LN), n = FieldText("USR", ENQ_UNAME_LN), t = FieldText("TX", ENQ_TCODE_LN);
      memcpy(r->Client, c.data(), ENQ_CLIENT_LN * 2);
      memcpy(r->Uname, n.data(), ENQ_UNAME_LN * 2);
      memcpy(r->Tcode, t.data(), ENQ_TCODE_LN * 2);
    }
    return e;
  }

  // The permanent-lock operation for update owner usvb: its result.
  int Perm(const std::string& usvb) {
    lttest::FillRequest(&req_, u'P', u'2', "", usvb, {});
    return EnqPermMem(&req_, nullptr);
  }

  // Releases the lock (its entry whole) inside a frame, as a dequeue does.
  void Release(uint32_t e) {
    ASSERT_EQ(lktest::FrameBegin(), 0);
    LstRemove(e);
    ASSERT_EQ(lktest::FrameEnd(), 0);
  }

 private:
  std::string dir_;
  bool ownDir_ = true;
  std::unique_ptr<lttest::HeapTable> table_;
  EnqGlobalRequest req_;
};

}  // namespace bcktest
