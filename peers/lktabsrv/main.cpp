// lktabsrv: the standalone enqueue server. It keeps a lock table of its own
// in shared memory (its system number, process location LOCAL) and serves
// the requests and listings of REMOTESA clients over NI: ENC fragments with
// the client header and the object stream.
//
//   lktabsrv pf=<profile> [NR=<system number>] [TR=<trace level>]
//
// The profile names the port (enque/encni/port; 0 lets the kernel choose) and
// the table (enque/table_size, ...). The server writes "lktabsrv: listening
// on port <n>" to standard output once it takes connections, traces to
// "dev_enqsrv", and stops on SIGTERM or SIGINT: it closes the connections and
// the listener, and removes the objects of its system number when it made
// them (the number had none when it started) and no other process uses them.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "diag/diag.h"
#include "enq/param.h"
#include "enq/services.h"
#include "locktab/table.h"
#include "ni/nipub.h"
#include "os/shm.h"
#include "srvnet.h"
#include "srvreq.h"
#include "text/codepage.h"

namespace {

const ORV_UTF16 kWho[] = u"lktabsrv";
volatile sig_atomic_t gStop = 0;

void onStop(int) { gStop = 1; }

void catchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The argument vector in UTF-16 for the profile's command-line layer.
std::vector<std::u16string> widenArgs(int argc, char** argv) {
  std::vector<std::u16string> out;
  for (int i = 0; i < argc; ++i) {
    size_t n = strlen(argv[i]);
    std::u16string w(n + 1, u'\0');
    const ORV_RAW* s = reinterpret_cast<const ORV_RAW*>(argv[i]);
    ORV_UTF16* d = w.data();
    RscpUtf8ToU16Repl(&d, w.data() + n, &s, s + n);
    w.resize(size_t(d - w.data()));
    out.push_back(std::move(w));
  }
  return out;
}

int fail(const ORV_UTF16* what, int rc) {
  DPTRC_ERR(TrcFileEnq, u"%s: %s (rc=%d); stopped\n", kWho, what, rc);
  fprintf(stderr, "lktabsrv: start failed (rc=%d), see dev_enqsrv\n", rc);
  return 1;
}

// Detaches every segment of this process, then removes the system's objects;
// the removal refuses (and leaves everything) while another process uses one.
void removeOwnObjects(int sysnr) {
  for (int key = 0;;) {
    int found = 0;
    if (ShmInfo(key, &found, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0 || found == 0)
      break;
    ShmDelete(found);
    key = found + 1;
  }
  if (ShmSemRemoveSystem(sysnr, 0) == 0)
    DPTRC(TrcFileEnq, 1, u"%s: objects of system %d removed\n", kWho, sysnr);
  else
    DPTRC(TrcFileEnq, 1, u"%s: objects of system %d left (in use)\n", kWho, sysnr);
}

// Unless a profile or the command line names the backup file, the server
// keeps its permanent locks in "ENQBCK" in its working directory, beside its
// trace: the built-in default lies in the instance's log folder, which the
// working folder of a server rarely has.
void backupFileBesideTrace() {
  ProfileEntry* e = orvparam_entry(u"enque/backup_file");
  if (e == nullptr) return;
  bool named = e->c21 != e->c11 || e->c31 != e->c21 || e->c32 != e->c31;
  if (!named) orvparam_set(e, u"ENQBCK", 34);
}

// Says in the server's log where its permanent locks are kept, and clearly
// when they are not (also on standard error).
void reportBackupFile() {
  EnqBackupFileFlush();  // opens the file of a table this process attached to
  if (EnqBackupHdl != 0) {
    DPTRC(TrcFileEnq, 1, u"%s: permanent locks kept in the backup file %s\n", kWho, EnqBackupFileName());
    return;
  }
  DPTRC(TrcFileEnq, 1, u"%s: the backup file %s cannot be opened: permanent locks are refused (8) and lost at a restart\n",
        kWho, EnqBackupFileName());
  fprintf(stderr, "lktabsrv: the backup file cannot be opened (enque/backup_file), see dev_enqsrv\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A stop during the start lets the start finish and then cleans up.
  catchSignals();
  std::vector<std::u16string> args = widenArgs(argc, argv);
  std::vector<ORV_UTF16*> vec;
  for (auto& a : args) vec.push_back(a.data());
  vec.push_back(nullptr);
  orvargv(argc, vec.data());

  int64_t level = orvparam_number(u"rdisp/TRACE", 1, ORVPARAM_IF_EMPTY);
  FILE* trc = DpTrcOpenFile(u"dev_enqsrv", 1, int(level));
  TrcFileEnq = TrcFileDefault = TrcFileIpc = trc;

  int sysnr = -1;
  if (const ORV_UTF16* v = orvparam_value(u"ORVSYSTEM"); v != nullptr && *v >= u'0' && *v <= u'9')
    sysnr = int(orvparam_parse_number(v));
  if (sysnr < 0) return fail(u"no system number (NR=<number>)", 8);
  // Objects the server makes are its own only when the number had none.
  bool ownSystem = ShmSemSystemState(sysnr) == SHM_SYSTEM_FREE;
  DPTRC(TrcFileEnq, 1, u"%s: system %d (%s), pid %d\n", kWho, sysnr,
        ownSystem ? u"no objects yet" : u"objects present", int(getpid()));

  EnqSetEnserver();  // the process location is LOCAL whatever the profile says
  EnqParamsOnce();
  backupFileBesideTrace();
  if (int rc = EnqMemInitOnce(); rc != 0) return fail(u"lock table not installed", rc);
  reportBackupFile();
  if (int rc = EnqSrvReqInit(); rc != 0) return fail(u"no request buffers", rc);
  if (NI_RC rc = NiInit(); rc != 0) return fail(u"NiInit failed", rc);

  uint16_t port = 0;
  const ORV_UTF16* service = orvparam_value(u"enque/encni/port");
  if (service == nullptr || NiServToNo(service, &port) != 0) {
    DPTRC_ERR(TrcFileEnq, u"%s: enque/encni/port = %s names no port\n", kWho, service != nullptr ? service : u"");
    return fail(u"no port", 8);
  }
  if (int rc = EnqSrvListen(&port); rc != 0) return fail(u"no listener", rc);
  DPTRC(TrcFileEnq, 1, u"%s: listening on port %d\n", kWho, int(port));
  printf("lktabsrv: listening on port %u\n", unsigned(port));
  fflush(stdout);

  EnqSrvServe(&gStop);

  DPTRC(TrcFileEnq, 1, u"%s: stopping (%d connections)\n", kWho, EnqSrvConnections());
  EnqSrvClose();
  EnqSrvReqExit();
  if (ownSystem) removeOwnObjects(sysnr);
  DPTRC(TrcFileEnq, 1, u"%s: stopped\n", kWho);
  printf("lktabsrv: stopped\n");
  fflush(stdout);
  return 0;
}
