// Opening, bounding and reporting the administration's named files: see
// namedfile.h.
#include "admin/namedfile.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "diag/param.h"
#include "diag/trace.h"
#include "os/osfile.h"
#include "text/codepage.h"
#include "text/u16.h"
#include "text/u16utf.h"

// A path for a trace line: UTF-8 with an invalid byte shown as '?', cut as ASCII when too long.
static void pathText(ORV_UTF16* out, size_t units, const char* path) {
  size_t replaced = 0;
  if (Utf8NToUtf16Repl(out, units, path, U16_CONV_FAIL, &replaced, u'?') == 0) RscpA7ToU16Cut(out, units, path);
}

FILE* EnqOpenNamedFile(const ORV_UTF16* who, const char* name, const char* mode, unsigned require) {
  char why[128];
  FILE* f = OsFopenNamed(name, mode, 0660, require, why, sizeof why);
  if (f == nullptr) {
    ORV_UTF16 name16[256], why16[128];
    pathText(name16, 256, name);
    RscpA7ToU16Cut(why16, 128, why);
    const ORV_UTF16 kind[2] = {ORV_UTF16(mode[0]), 0};
    DPTRC_ERR(TrcFileEnq, cU("%s fopen( %s, %s ): %s"), who, name16, kind, why16);
  }
  return f;
}

int EnqOpenBackupNamed(const char* path, int flags, char* why, size_t whyLen) {
  return OsOpenNamed(path, flags, 0660, OS_NAMED_OWN_USER | OS_NAMED_NO_EMPTY_LINK, why, whyLen);
}

bool EnqNamedRefusal(int err) {
  return err == ELOOP || err == EISDIR || err == EINVAL || err == EMLINK || err == EPERM;
}

bool EnqTakeFileName(ORV_UTF16* out, size_t units, const ORV_UTF16* name, const ORV_UTF16* param) {
  const size_t n = strlenU16(name);
  if (n < units) {
    memcpy(out, name, (n + 1) * sizeof *name);
    return true;
  }
  if (units > 0) out[0] = 0;
  DpTrcOwnLines own;
  DPTRC_ERR(TrcFileEnq, cU("%s = %s: longer than %d units, refused"), param, name, int(units - 1));
  return false;
}

std::string EnqNameUtf8(const ORV_UTF16* name) {
  const size_t units = strlenU16(name) + 1, bytes = Utf16ToUtf8N(nullptr, 0, name, units);
  std::string text(bytes != 0 && bytes != U16_CONV_FAIL ? bytes : 0, '\0');
  if (text.empty() || Utf16ToUtf8N(text.data(), bytes, name, units) == 0) return "(no UTF-8 form)";
  text.pop_back();  // the terminator
  return text;
}

bool EnqFileReached(FILE* f, int64_t bound) {
  struct stat st {};
  return bound > 0 && fstat(fileno(f), &st) == 0 && int64_t(st.st_size) >= bound;
}

void EnqSayUnwritable(EnqUnwritable* said, const char* what, const char* path, const char* why, bool asked) {
  if (strcmp(said->path, path) == 0 && (said->told || !asked)) return;
  snprintf(said->path, sizeof said->path, "%s", path);
  said->told = asked;
  if (asked) {
    fprintf(stderr, "%s %s cannot be written: %s\n", what, path, why);
    fflush(stderr);
    return;
  }
  ORV_UTF16 what16[64], path16[1024], why16[128];
  RscpA7ToU16Cut(what16, 64, what);
  pathText(path16, 1024, path);
  RscpA7ToU16Cut(why16, 128, why);
  DPTRC(TrcFileEnq, 1, cU("%s %s cannot be written: %s\n"), what16, path16, why16);
}

void EnqFileWritable(EnqUnwritable* said) {
  said->path[0] = 0;
  said->told = false;
}

// How a file refused for its owner or mode (`st`) is handed over, for the
// case found: a file of the process's user that it may not write gets the
// user's write, one of its group the group's (or goes to its user), one of
// a user outside its groups goes to its user or group, and one others may
// write loses their write. A file handed to the program's user gets the
// user's bits it lacks as well (root's 0440 stays refused after a chown).
// Where the bits found would allow the process (an ACL keeps the file from
// the group, an attribute or a security module from its user), a way that
// keeps the file still comes first: to its user where it is another's,
// else the lifting of what keeps it. Removal, which drops every permanent
// lock the file holds, is only the last of the ways.
static std::string handOverFor(const struct stat& st) {
  auto grant = [&](mode_t r, mode_t w, char who) {
    std::string bits = std::string((st.st_mode & r) == 0 ? "r" : "") + ((st.st_mode & w) == 0 ? "w" : "");
    return bits.empty() ? bits : std::string("chmod ") + who + "+" + bits;
  };
  std::string how;
  const std::string groupBits = grant(S_IRGRP, S_IWGRP, 'g'), userBits = grant(S_IRUSR, S_IWUSR, 'u');
  const std::string toUser = "handed over to the program's user (chown" + (userBits.empty() ? "" : ", " + userBits) + ")";
  const bool othersWrite = (st.st_mode & S_IWOTH) != 0;
  if (st.st_uid == geteuid()) {
    if (!userBits.empty()) how = "made writable by its user (" + userBits + ")";
    else if (!othersWrite) how = "freed of what else keeps it from its user (an attribute, lsattr; a security module)";
  } else if (NamedFileOwnGroup(st.st_gid)) {
    if (!groupBits.empty()) how = "made writable by the program's group (" + groupBits + ") or " + toUser;
    else if (!othersWrite) how = toUser;
  } else {
    how = toUser + " or group (chgrp" + (groupBits.empty() ? "" : ", " + groupBits) + ")";
  }
  if (othersWrite) how += (how.empty() ? "" : ", and ") + std::string("kept from others' write (chmod o-w)");
  return how;
}

bool EnqSayRefused(EnqUnwritable* said, const char* what, const char* path, const char* why, int err,
                   const char* keeps) {
  // The kernel's refusal of a file that lies there, for its owner or mode (a
  // process that is not root meets a file of a user outside its group so),
  // is handed over as the open's own refusal of them is, by what works for
  // the owner and mode found there. A folder that refuses a new file holds
  // nothing to hand over: its failure is the trace's alone, as any other
  // failure of the open.
  struct stat st {};
  const bool ownerOrMode = (err == EPERM || err == EACCES) && lstat(path, &st) == 0;
  if (said->told && strcmp(said->path, path) == 0) return true;
  if (!EnqNamedRefusal(err) && !ownerOrMode) return false;
  snprintf(said->path, sizeof said->path, "%s", path);
  said->told = true;
  const std::string how = ownerOrMode ? handOverFor(st) : "";
  fprintf(stderr, "%s %s is refused (%s): %s until it is %s%s\n", what, path, why, keeps, how.c_str(),
          how.empty() ? "removed" : " or removed");
  fflush(stderr);
  return true;
}
