// The start-up native jEnquLocktableOrvargv: the argument vector for the
// profile, the argument log "lktabnat.log", the developer trace "dev_eq_java",
// and the owner keys. It works once per process; later calls return 0 at once.
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "diag/param.h"
#include "diag/trace.h"
#include "enqdef/enqid.h"
#include "enqdef/ownerkey.h"
#include "jni/bridge.h"
#include "os/osfile.h"
#include "os/sem.h"
#include "text/u16.h"

namespace {

const char16_t kName[] = u"jEnquLocktableOrvargv";

// Element i of the vector: the Java string's units, blanks up to its modified
// UTF-8 byte length L, a NUL at unit L. A null element is the empty text.
ORV_UTF16* convertArg(JNIEnv* env, jstring s) {
  jsize bytes = s != nullptr ? env->GetStringUTFLength(s) : 0;
  jsize units = s != nullptr ? env->GetStringLength(s) : 0;
  size_t cap = static_cast<size_t>(bytes > units ? bytes : units) + 2;
  ORV_UTF16* text = static_cast<ORV_UTF16*>(std::calloc(cap, sizeof(ORV_UTF16)));
  if (text == nullptr) return nullptr;
  memsetU16(text, u' ', static_cast<size_t>(bytes));
  if (units > 0) env->GetStringRegion(s, 0, units, reinterpret_cast<jchar*>(text));
  text[bytes > units ? bytes : units] = 0;
  return text;
}

// The three kinds of lines, to the log file and to standard output.
void writeArgs(FILE* out, int argc, ORV_UTF16** vec) {
  fprintfU16(out, u"%s\n", u"*** lktabnat initialization jEnquLocktableOrvargv(...) ***");
  for (int i = 0; i <= argc; ++i) fprintfU16(out, u"argv[%d] = %s\n", i, vec[i]);
  fprintfU16(out, u"%s\n", u"find more traces in dev_eq_java");
  std::fflush(out);
}

void freeVector(int argc, ORV_UTF16** vec) {
  DPTRC(TrcFileEnq, 3, u"%s: free array elements\n", kName);
  for (int i = 0; i <= argc; ++i) std::free(vec[i]);
  std::free(vec);
  DPTRC(TrcFileEnq, 3, u"%s: free array\n", kName);
}

// The command line, the argument log and the trace: the Java strings become
// the vector (a blank element 0 before them), the vector goes to the log and
// to standard output, then to the profile; the trace file opens at the level
// the profile names; then the semaphore monitor is switched off and the
// enqueue-id object kept in process memory.
void commandLine(JNIEnv* env, jobjectArray argv) {
  DPTRC(TrcFileEnq, 3, u"%s: entering\n", kName);
  int argc = env->GetArrayLength(argv);
  DPTRC(TrcFileEnq, 3, u"%s: number of commandline parameters: argc = %d\n", kName, argc);

  ORV_UTF16** vec = static_cast<ORV_UTF16**>(std::calloc(static_cast<size_t>(argc) + 2, sizeof(ORV_UTF16*)));
  if (vec == nullptr) return;
  vec[0] = static_cast<ORV_UTF16*>(std::calloc(2, sizeof(ORV_UTF16)));
  if (vec[0] != nullptr) vec[0][0] = u' ';
  for (int i = 1; i <= argc; ++i) {
    jstring s = static_cast<jstring>(env->GetObjectArrayElement(argv, i - 1));
    vec[i] = convertArg(env, s);
    if (s != nullptr) env->DeleteLocalRef(s);
  }
  for (int i = 0; i <= argc; ++i)
    if (vec[i] == nullptr) {  // no memory: nothing is handed on
      freeVector(argc, vec);
      return;
    }

  // The log stays open for the life of the process; a file that cannot be
  // opened is skipped. Appended, so that the JVMs started in one folder keep
  // each other's lines (each begins with its own first line), and opened as
  // a name another process may place: only a file of the process's user or
  // groups that others may not write, as every file the table writes.
  static FILE* log = nullptr;
  char why[128];
  log = OsFopenNamed("lktabnat.log", "a", 0660, OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER, why, sizeof why);
  if (log != nullptr) writeArgs(log, argc, vec);
  else fprintf(stderr, "lktabnat.log not written: %s\n", why);
  writeArgs(stdout, argc, vec);

  orvargv(argc + 1, vec);

  const ORV_UTF16* trace = orvparam_value(u"rdisp/TRACE");
  int level = static_cast<int>(orvparam_parse_number(trace));
  // Appended: the JVMs started in one folder share the file.
  FILE* trc = DpTrcOpenFile(trace != nullptr ? u"dev_eq_java" : nullptr, DPTRC_APPEND, level);
  if (trace != nullptr) DpTrcKeepBounded(DPTRC_FILE_BOUND);
  TrcFileEnq = TrcFileDefault = TrcFileIpc = trc;
  EqClassLockTrace();

  freeVector(argc, vec);
  SemMonOff();
  EnqId_SuppressIpc();
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOrvargv(JNIEnv* env, jobject,
                                                                                             jobjectArray argv) {
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  EqFrameEnter();
  if (EqBridge.firstCallTime == 0) EqBridge.firstCallTime = std::time(nullptr);
  if (EqBridge.startupDone) return 0;
  try {
    if (argv != nullptr) commandLine(env, argv);
    EqBridge.systemNumber = static_cast<int32_t>(orvparam_number(u"ORVSYSTEM", 0));
    EqBridge.diagLevel = static_cast<int32_t>(orvparam_number(u"enqu/java_diag_level", EqBridge.diagLevel));
    RstENKey();
    RstENKVB();
  } catch (...) {
    // Nothing here throws; a failure must still not cross into the JVM.
  }
  DPTRC(TrcFileEnq, 2, u"%s: return\n", kName);
  EqFrameExit();
  EqBridge.startupDone = 1;
  return 0;
}
