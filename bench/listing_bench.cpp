// Listing 100,000 entries: through the C line callback alone (the selection
// and the line sink), through the client call, and to Java (the listing
// native calling "add" once per line, in a JVM this program starts), all on
// one table in process memory; beside it the listing floor (c): a native that
// makes only the JNI calls of one line (bench/jni_floor.h), 100,000 lines
// into the same "add". Figures per listed line: the counter "per_item".
#include <benchmark/benchmark.h>
#include <jni.h>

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

// One table for the whole run: 100,000 locks of 1,000 owners.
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
    for (int i = 0; i < kLines; i++) {
      uint32_t ar = GetFreeArg();
      std::u16string key = FieldText("TAB" + std::to_string(i % 10), 30) + FieldText("KEY" + std::to_string(i), 150);
      memcpy(EnqArgAt(ar)->Name, key.data(), 360);
      InsertNameArgHash(ar);
      std::u16string owner = FieldText("OWNER" + std::to_string(i % 1000), 58);
      uint32_t u = SearchUser(owner.c_str());
      if (u == 0) {
        u = GetFreeUser();
        memcpy(EnqUserAt(u)->Owner, owner.data(), 116);
        std::u16string c = FieldText("100", 3), n = FieldText("MILLER", 12);
        memcpy(EnqUserAt(u)->Client, c.data(), 6);
        memcpy(EnqUserAt(u)->Uname, n.data(), 24);
        InsertUserHash(u);
      }
      uint32_t e = GetFreeEntry();
      EnqEntryAt(e)->Mode = u'E';
      EnqEntryAt(e)->Use = 1;
      LstInsert(ar, u, 0, e);
    }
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

// The whole Java road: selection, line sink, EnqLineToJava, ten strings and
// one call of "add" per line (the Java side keeps each line in its list).
void BM_ListingToJava(benchmark::State& state) {
  table();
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
  int64_t total = 0;
  // Warm-up, as for the floor: the JIT compiles "add" and the heap grows to its size.
  for (int w = 0; w < 5; ++w) env->CallIntMethod(obj, list, empty, empty, empty, empty);
  for (auto _ : state) {
    env->CallIntMethod(obj, list, empty, empty, empty, empty);
    state.PauseTiming();
    jobject l = env->GetObjectField(obj, linesField);
    total += env->CallIntMethod(l, size);
    env->DeleteLocalRef(l);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(total);
  state.counters["per_item"] = benchmark::Counter(double(kLines), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
  if (total != int64_t(kLines) * int64_t(state.iterations())) state.SkipWithError("not every line was listed");
}
BENCHMARK(BM_ListingToJava)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor of the same: the JNI calls of 100,000 lines into the same "add".
void BM_ListingFloor(benchmark::State& state) {
  JNIEnv* env = startJvm();
  jclass road = env != nullptr ? jnifloor::bindFloors(env) : nullptr;
  if (road == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  jnifloor::runJavaLoop(state, env, road, "listFloorLoop", kLines);
}
BENCHMARK(BM_ListingFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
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
