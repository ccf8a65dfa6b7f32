// stand-in: the real external-program call keeps a growing command buffer,
// cuts trailing blanks, traces each output line and tells a failed close from
// a lost child. Until it is built the command runs through the command
// processor (its output is read and traced), and the result is 0 for an exit
// status of 0, else 8; an asynchronous call does not wait.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "admin/enqadmops.h"
#include "diag/trace.h"
#include "text/u16.h"
#include "text/u16utf.h"

int EnqCallExternalProgram(const ORV_UTF16* command, int async) {
  const ORV_UTF16* name = cU("EnqCallExternalProgram");
  if (command == nullptr) return 8;
  DPTRC(TrcFileEnq, 2, cU("%s: Asyn: %d, Cmd: %s\n"), name, async, command);
  size_t len = strlenU16(command);
  std::string cmd(len * 3 + 1, '\0');
  size_t n = Utf16ToUtf8N(cmd.data(), cmd.size(), command, len + 1);
  if (n == 0 || n == U16_CONV_FAIL) return 8;
  cmd.resize(strlen(cmd.c_str()));
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  FILE* p = popen(cmd.c_str(), "re");
  if (p == nullptr) {
    int err = errno;
    DPTRC_ERRA(TrcFileEnq, "%s: popen failed (%d, %s)", "EnqCallExternalProgram", err, strerror(err));
    return 8;
  }
  if (!async) {
    char line[261];
    while (fgets(line, sizeof line, p) != nullptr) {
      line[strcspn(line, "\n")] = 0;
      if (TrcLevel >= 2) {
        DpTrcLock();
        DpTrcA(TrcFileEnq, "%s: input: %s\n", "EnqCallExternalProgram", line);
        DpTrcUnlock();
      }
    }
  }
  int st = pclose(p);
  if (async) return 0;
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 8;
}
