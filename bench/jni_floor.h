// The JNI floors of the lock road: natives that make exactly the JNI calls of
// the library's natives and nothing else, bound to the Java class LockRoad
// (bench/lockroad.java) of a JVM that the benchmark program starts itself.
//   opFloor    the calls of jEnquLocktableOp for its strings and granules:
//              length and region of the six owner strings, the array length,
//              per granule the element, its three fields and their lengths and
//              regions (the field ids cached, as the library caches them).
//   listFloor  the calls of the listing per line: ten strings made (listLine),
//              "add" of the calling object called, the ten strings released,
//              the exception check.
// Used by bench_jni_floor on its own and by the lock road and listing
// benchmarks beside the real natives, in the same run; listFloor also by the
// Java listing road (bench/listing_floor.cpp).
#pragma once
#include <benchmark/benchmark.h>
#include <jni.h>

#include <string>

namespace jnifloor {

struct Ids {
  jfieldID name = nullptr, mode = nullptr, arg = nullptr;
  jmethodID add = nullptr;
};
inline Ids ids;

// Length and region of one string into a field of `width` units, as the
// bridge converts it (one unit more than the width).
inline void takeString(JNIEnv* env, jstring s, jchar* field, int width) {
  if (s == nullptr) return;
  jsize len = env->GetStringLength(s);
  env->GetStringRegion(s, 0, len < width + 1 ? len : width + 1, field);
}

inline jint JNICALL opFloor(JNIEnv* env, jclass, jchar opcode, jint, jint, jstring user, jstring userVb, jchar,
                            jstring client, jstring uname, jstring tcode, jstring obj, jobjectArray granules) {
  jchar f[6][60], name[32], mode[3], arg[152];
  takeString(env, user, f[0], 58);
  takeString(env, userVb, f[1], 58);
  takeString(env, client, f[2], 3);
  takeString(env, uname, f[3], 12);
  takeString(env, tcode, f[4], 20);
  takeString(env, obj, f[5], 16);
  int n = granules != nullptr ? env->GetArrayLength(granules) : 0;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    jobject g = env->GetObjectArrayElement(granules, i);
    if (g == nullptr) continue;
    takeString(env, static_cast<jstring>(env->GetObjectField(g, ids.name)), name, 30);
    takeString(env, static_cast<jstring>(env->GetObjectField(g, ids.mode)), mode, 1);
    takeString(env, static_cast<jstring>(env->GetObjectField(g, ids.arg)), arg, 150);
    ++k;
  }
  benchmark::DoNotOptimize(f);
  benchmark::DoNotOptimize(name);
  benchmark::DoNotOptimize(mode);
  benchmark::DoNotOptimize(arg);
  return opcode == u'1' || opcode == u'2' ? k - 1 : 0;
}

// The ten strings of a line of listFloor: by default each field at its full
// width of 'A's; a benchmark beside a real listing sets them from its first line.
inline std::u16string listLine[10] = {
    std::u16string(30, u'A'), std::u16string(1, u'A'),  std::u16string(150, u'A'), std::u16string(58, u'A'),
    std::u16string(58, u'A'), std::u16string(16, u'A'), std::u16string(3, u'A'),   std::u16string(12, u'A'),
    std::u16string(20, u'A'), std::u16string(1, u'A')};

inline jint JNICALL listFloor(JNIEnv* env, jclass, jobject target, jint lines) {
  for (int l = 0; l < lines; ++l) {
    jstring s[10];
    for (int i = 0; i < 10; ++i)
      s[i] = env->NewString(reinterpret_cast<const jchar*>(listLine[i].data()), jsize(listLine[i].size()));
    env->CallVoidMethod(target, ids.add, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], jint(1), jint(0),
                        s[9]);
    for (jstring x : s) env->DeleteLocalRef(x);
    if (env->ExceptionCheck()) return 8;
  }
  return 0;
}

// The method "add" of the library's class, which a listing calls once per line.
inline jmethodID addMethod(JNIEnv* env, jclass tab) {
  return env->GetMethodID(tab, "add",
                          "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                          "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                          "Ljava/lang/String;IILjava/lang/String;)V");
}

// A JVM in this process, with the library's classes and LockRoad on the class path.
inline JNIEnv* startJvm(const char* classPath, const char* libPath) {
  static JavaVM* jvm = nullptr;
  static JNIEnv* env = nullptr;
  if (env != nullptr) return env;
  std::string cp = std::string("-Djava.class.path=") + classPath;
  std::string lp = std::string("-Djava.library.path=") + libPath;
  JavaVMOption opts[3] = {{cp.data(), nullptr}, {lp.data(), nullptr}, {const_cast<char*>("-Xss8m"), nullptr}};
  JavaVMInitArgs args{JNI_VERSION_1_8, 3, opts, JNI_FALSE};
  if (JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args) != JNI_OK) env = nullptr;
  return env;
}

// Binds the floors to LockRoad and resolves the ids they use. The class, or null.
inline jclass bindFloors(JNIEnv* env) {
  jclass road = env->FindClass("LockRoad");
  jclass gra = env->FindClass("com/orv/kx/krn/enqu/EnquLocktableGranule");
  jclass tab = env->FindClass("com/orv/kx/krn/enqu/EnquLocktable");
  if (road == nullptr || gra == nullptr || tab == nullptr) {
    env->ExceptionDescribe();
    return nullptr;
  }
  ids.name = env->GetFieldID(gra, "name", "Ljava/lang/String;");
  ids.mode = env->GetFieldID(gra, "mode", "Ljava/lang/String;");
  ids.arg = env->GetFieldID(gra, "arg", "Ljava/lang/String;");
  ids.add = addMethod(env, tab);
  JNINativeMethod m[2] = {
      {const_cast<char*>("opFloor"),
       const_cast<char*>("(CIILjava/lang/String;Ljava/lang/String;CLjava/lang/String;Ljava/lang/String;"
                         "Ljava/lang/String;Ljava/lang/String;[Lcom/orv/kx/krn/enqu/EnquLocktableGranule;)I"),
       reinterpret_cast<void*>(&opFloor)},
      {const_cast<char*>("listFloor"), const_cast<char*>("(Lcom/orv/kx/krn/enqu/EnquLocktable;I)I"),
       reinterpret_cast<void*>(&listFloor)}};
  if (ids.add == nullptr || ids.arg == nullptr || env->RegisterNatives(road, m, 2) != 0) {
    env->ExceptionDescribe();
    return nullptr;
  }
  return road;
}

// Runs LockRoad.<method>(int n) once per benchmark iteration (`items` items
// each: n unless given), after a warm-up that lets the JIT compile the loop.
// The loop must answer 0. The time per item is the counter "per_item" (CPU
// time of this thread).
inline void runJavaLoop(benchmark::State& state, JNIEnv* env, jclass road, const char* method, int n,
                        int items = 0) {
  if (items == 0) items = n;
  jmethodID m = env->GetStaticMethodID(road, method, "(I)I");
  if (m == nullptr) {
    env->ExceptionDescribe();
    state.SkipWithError("no loop method");
    return;
  }
  for (int w = 0; w < 20; ++w) env->CallStaticIntMethod(road, m, n);
  for (auto _ : state) {
    if (env->CallStaticIntMethod(road, m, n) != 0 || env->ExceptionCheck()) {
      env->ExceptionDescribe();
      state.SkipWithError("loop failed");
      break;
    }
  }
  state.counters["per_item"] = benchmark::Counter(double(items), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

}  // namespace jnifloor
