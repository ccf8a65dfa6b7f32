// Listing 100,000 entries: through the C line callback alone (the selection
// and the line sink), and to Java (the listing native calling "add" once per
// line, in a JVM this program starts), all on one table in process memory
// filled like a real one; listings of 100 and of 100,000 lines. Beside each
// the listing floor (c): a native that makes only the JNI calls of as many
// lines (bench/jni_floor.h) into the same "add", each line the strings of the
// listing's own first line. Figures per listed line: the counter "per_item";
// BM_ListingBesideFloor runs both in turns and gives their ratio.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/param.h"
#include "enq/enq.h"
#include "locktab/locktab.h"
#include "support/text16.h"
#ifdef LK_LISTING_JVM
#include "jni_floor.h"
#endif

extern "C" JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(JNIEnv*, jobject, jstring,
                                                                                          jstring, jstring, jstring);

namespace {

constexpr int kLines = 100000;

using lktest::FieldText;

// An owner key as the owner keys of a real table look: time stamp with
// microseconds, sequence, work process, system, host, process id: 58 units,
// none of them blank.
std::u16string ownerKey(int i, char role) {
  char k[64];
  snprintf(k, sizeof k, "20261213%06d%06d%02d9908APPHOST%c%02d..............%06d..", 90000 + i % 1000,
           i * 37 % 1000000, i % 100, role, i % 100, 4000 + i % 1000);
  return FieldText(k, 58);
}

// One table for the whole run, filled like a real one: 100,000 locks of 1,000
// owners, each lock held by its dialog owner and its update owner, with the
// object on the entry and client, user name and transaction code on the
// owner; 1,000 lock names of 100 arguments each, arguments of 40 units.
struct Table {
  uint8_t* block = nullptr;
  Table() {
    int32_t size = 200 * 1024 * 1024;
    EnqSizing z;
    if (EnqComputeSizing(size, 10, &z) != 0) abort();
    block = static_cast<uint8_t*>(aligned_alloc(4096, size_t(size)));
    memset(block, 0, size_t(size));
    EnqAdmin* a = reinterpret_cast<EnqAdmin*>(block);
    EnqLayoutHeader(a, z);
    a->NoSemaphore = 1;
    if (EnqMemUseBlock(a) != 0) abort();
    InitEnqStamp(1000);
    LstReset();
    a->TableSize = uint32_t(size);
    const std::u16string obj = FieldText("ELKORDE", 16);
    for (int i = 0; i < kLines; i++) {
      uint32_t ar = GetFreeArg();
      char name[16], arg[48];
      snprintf(name, sizeof name, "LKOR%04d", i / 100);
      snprintf(arg, sizeof arg, "100%010d%06d%021d", 4711000 + i, 10 * (i % 100 + 1), i);
      std::u16string key = FieldText(name, 30) + FieldText(arg, 150);
      memcpy(EnqArgAt(ar)->Name, key.data(), 360);
      InsertNameArgHash(ar);
      uint32_t u = owner(ownerKey(i % 1000, 'D'), i % 1000);
      uint32_t v = owner(ownerKey(i % 1000, 'U'), i % 1000);
      uint32_t e = GetFreeEntry();
      EnqEntry* ent = EnqEntryAt(e);
      ent->Mode = u'E';
      memcpy(ent->Obj, obj.data(), sizeof ent->Obj);
      ent->Use = 1;
      ent->UseVB = 1;
      LstInsert(ar, u, v, e);
    }
  }
  // The owner record of a key, made on its first use.
  static uint32_t owner(const std::u16string& key, int i) {
    uint32_t u = SearchUser(key.c_str());
    if (u != 0) return u;
    u = GetFreeUser();
    EnqUserRec* r = EnqUserAt(u);
    memcpy(r->Owner, key.data(), sizeof r->Owner);
    std::u16string c = FieldText("100", 3), n = FieldText("MILLER" + std::to_string(i), 12),
                   t = FieldText("LK02", 20);
    memcpy(r->Client, c.data(), 6);
    memcpy(r->Uname, n.data(), 24);
    memcpy(r->Tcode, t.data(), 40);
    InsertUserHash(u);
    return u;
  }
};

Table& table() {
  static Table t;
  return t;
}

int64_t lines = 0;
int countLine(const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*,
              const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, const ORV_UTF16*, int32_t, int32_t, ORV_UTF16) {
  ++lines;
  return 0;
}

// The selection and the line sink into a C callback that only counts.
void BM_ListingCallback(benchmark::State& state) {
  table();
  std::u16string n = FieldText("", 30), a = FieldText("", 150), c = FieldText("", 3), u = FieldText("", 12);
  EnqQueryMode = ENQ_QUERY_DELIVER;
  EnqSetFpToStoreInfo(countLine);
  lines = 0;
  for (auto _ : state) EnqInfoMem(n.c_str(), a.c_str(), c.c_str(), u.c_str());
  EnqSetFpToStoreInfo(nullptr);
  state.SetItemsProcessed(lines);
  if (lines != int64_t(kLines) * int64_t(state.iterations())) state.SkipWithError("not every line was listed");
}
BENCHMARK(BM_ListingCallback)->Unit(benchmark::kMillisecond);

#ifdef LK_LISTING_JVM
JavaVM* jvm = nullptr;
JNIEnv* jenv = nullptr;

JNIEnv* startJvm() {
  if (jenv != nullptr) return jenv;
  std::string cp = std::string("-Djava.class.path=") + LK_JAVA_JAR + ":" + LK_ROAD_JAR;
  std::string lp = std::string("-Djava.library.path=") + LK_LIB_DIR;
  // A heap of fixed size, touched at the start: the 100,000 lines each
  // listing leaves in Java otherwise make the heap grow and shrink between
  // rounds, and its page faults swing the per-line figures of the road and
  // of the floor alike by a factor of five.
  JavaVMOption opts[5] = {{cp.data(), nullptr},
                          {lp.data(), nullptr},
                          {const_cast<char*>("-Xms1g"), nullptr},
                          {const_cast<char*>("-Xmx1g"), nullptr},
                          {const_cast<char*>("-XX:+AlwaysPreTouch"), nullptr}};
  JavaVMInitArgs args{JNI_VERSION_1_8, 5, opts, JNI_FALSE};
  if (JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&jenv), &args) != JNI_OK) return nullptr;
  return jenv;
}

// The listing native of this program (not the shared library's copy) bound to
// the Java class, so that it lists this program's table.
jobject newListingObject(JNIEnv* env) {
  jclass cls = env->FindClass("com/orv/kx/krn/enqu/EnquLocktable");
  if (cls == nullptr) return nullptr;
  JNINativeMethod m{const_cast<char*>("jEnquLocktableList"),
                    const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
                    reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList)};
  if (env->RegisterNatives(cls, &m, 1) != 0) return nullptr;
  jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
  return env->NewObject(cls, ctor);
}

// The selection of a listing of n lines: one lock name (100 lines) or the
// whole table.
std::u16string selectedName(int64_t n) { return n == kLines ? u"" : u"LKOR0007"; }

// The ten strings of the first line of a selection as the listing makes them
// for Java (each text up to its NUL, at most its width, trailing blanks
// kept; the backup type as one unit, or empty when it is NUL): the strings
// of the listing floor.
bool firstLineTaken = false;
int takeFirstLine(const ORV_UTF16* name, const ORV_UTF16* mode, const ORV_UTF16* arg, const ORV_UTF16* user,
                  const ORV_UTF16* usvb, const ORV_UTF16* obj, const ORV_UTF16* client, const ORV_UTF16* uname,
                  const ORV_UTF16* tcode, int32_t, int32_t, ORV_UTF16 backupType) {
  if (firstLineTaken) return 0;
  const ORV_UTF16* text[9] = {name, mode, arg, user, usvb, obj, client, uname, tcode};
  const size_t width[9] = {30, 1, 150, 58, 58, 16, 3, 12, 20};
  for (int i = 0; i < 9; ++i) {
    size_t n = 0;
    while (n < width[i] && text[i][n] != 0) ++n;
    jnifloor::listLine[i].assign(text[i], n);
  }
  jnifloor::listLine[9] = backupType != 0 ? std::u16string(1, backupType) : u"";
  firstLineTaken = true;
  return 0;
}

void floorFromFirstLine(int64_t n) {
  std::u16string name = FieldText(selectedName(n), 30), a = FieldText("", 150), c = FieldText("", 3),
                 u = FieldText("", 12);
  EnqQueryMode = ENQ_QUERY_DELIVER;
  EnqSetFpToStoreInfo(takeFirstLine);
  firstLineTaken = false;
  EnqInfoMem(name.c_str(), a.c_str(), c.c_str(), u.c_str());
  EnqSetFpToStoreInfo(nullptr);
}

// The whole Java road: selection, line sink, EnqLineToJava, ten strings and
// one call of "add" per line (the Java side keeps each line in its list);
// state.range(0) lines a listing.
void BM_ListingToJava(benchmark::State& state) {
  table();
  const int64_t n = state.range(0);
  JNIEnv* env = startJvm();
  jobject obj = env != nullptr ? newListingObject(env) : nullptr;
  if (obj == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  jclass cls = env->GetObjectClass(obj);
  jmethodID list = env->GetMethodID(cls, "list",
                                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I");
  jfieldID linesField = env->GetFieldID(cls, "lines", "Ljava/util/List;");
  jclass listCls = env->FindClass("java/util/List");
  jmethodID size = env->GetMethodID(listCls, "size", "()I");
  jstring empty = env->NewStringUTF("");
  const std::u16string sel = selectedName(n);
  jstring name = env->NewString(reinterpret_cast<const jchar*>(sel.data()), jsize(sel.size()));
  int64_t total = 0;
  // Warm-up, as for the floor: the JIT compiles "add" and the heap grows to its size.
  for (int w = 0; w < 20; ++w) env->CallIntMethod(obj, list, empty, empty, name, empty);
  for (auto _ : state) {
    env->CallIntMethod(obj, list, empty, empty, name, empty);
    state.PauseTiming();
    jobject l = env->GetObjectField(obj, linesField);
    total += env->CallIntMethod(l, size);
    env->DeleteLocalRef(l);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(total);
  state.counters["per_item"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (total != n * int64_t(state.iterations())) state.SkipWithError("not every line was listed");
}
BENCHMARK(BM_ListingToJava)->Arg(kLines)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListingToJava)->Arg(100)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The floor of the same: the JNI calls of as many lines into the same "add",
// each line the ten strings of the listing's first line.
void BM_ListingFloor(benchmark::State& state) {
  table();
  const int n = int(state.range(0));
  floorFromFirstLine(n);
  JNIEnv* env = startJvm();
  jclass road = env != nullptr ? jnifloor::bindFloors(env) : nullptr;
  if (road == nullptr || !firstLineTaken) {
    state.SkipWithError(road == nullptr ? "no JVM" : "no first line");
    return;
  }
  jnifloor::runJavaLoop(state, env, road, "listFloorLoop", n);
}
BENCHMARK(BM_ListingFloor)->Arg(kLines)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListingFloor)->Arg(100)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Both of the above in one loop, taking turns (which goes first alternates):
// on a machine whose load moves, the two figures of a turn meet the same
// load, and their ratio is the figure to read ("ratio": listing per line /
// floor per line, CPU time of this thread).
double threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

void BM_ListingBesideFloor(benchmark::State& state) {
  table();
  const int n = int(state.range(0));
  floorFromFirstLine(n);
  JNIEnv* env = startJvm();
  jclass road = env != nullptr ? jnifloor::bindFloors(env) : nullptr;
  jobject obj = road != nullptr ? newListingObject(env) : nullptr;
  if (obj == nullptr || !firstLineTaken) {
    state.SkipWithError(obj == nullptr ? "no JVM" : "no first line");
    return;
  }
  jmethodID list = env->GetMethodID(env->GetObjectClass(obj), "list",
                                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I");
  jmethodID floorLoop = env->GetStaticMethodID(road, "listFloorLoop", "(I)I");
  jstring empty = env->NewStringUTF("");
  const std::u16string sel = selectedName(n);
  jstring name = env->NewString(reinterpret_cast<const jchar*>(sel.data()), jsize(sel.size()));
  double listNs = 0, floorNs = 0;
  auto turn = [&](bool first, bool count) {
    for (int k = 0; k < 2; ++k) {
      double t0 = threadCpuNs();
      if ((k == 0) == first) env->CallIntMethod(obj, list, empty, empty, name, empty);
      else env->CallStaticIntMethod(road, floorLoop, n);
      double d = threadCpuNs() - t0;
      if (count) ((k == 0) == first ? listNs : floorNs) += d;
    }
  };
  for (int w = 0; w < 20; ++w) turn(w % 2 == 0, false);
  int64_t i = 0;
  for (auto _ : state) turn(i++ % 2 == 0, true);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    state.SkipWithError("Java failed");
    return;
  }
  const double lines = double(n) * double(state.iterations());
  state.counters["list_ns"] = listNs / lines;
  state.counters["floor_ns"] = floorNs / lines;
  state.counters["ratio"] = listNs / floorNs;
}
BENCHMARK(BM_ListingBesideFloor)->Arg(kLines)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ListingBesideFloor)->Arg(100)->Unit(benchmark::kMicrosecond)->Iterations(4000);
#endif

}  // namespace

int main(int argc, char** argv) {
  // The listings of this program go to the local table.
  static const ProfilePair extra[] = {{u"enque/process_location", u"LOCAL"}, {nullptr, nullptr}};
  orvparam_quiet();
  orvparam_set_extra(extra, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
