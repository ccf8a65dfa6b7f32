// The JNI floors on their own, in a JVM this program starts: the JNI calls of
// one jEnquLocktableOp with one granule, and those of one listed line
// (bench/jni_floor.h). CPU time per call or line: the counter "per_item".
#include "jni_floor.h"

namespace {

JNIEnv* env = nullptr;
jclass road = nullptr;

bool ready(benchmark::State& state) {
  if (env == nullptr) env = jnifloor::startJvm(LK_CLASS_PATH, LK_LIB_DIR);
  if (env != nullptr && road == nullptr) road = jnifloor::bindFloors(env);
  if (road == nullptr) state.SkipWithError("no JVM");
  return road != nullptr;
}

void BM_JniFloorOp(benchmark::State& state) {
  if (ready(state)) jnifloor::runJavaLoop(state, env, road, "floorLoop", 10000);
}
BENCHMARK(BM_JniFloorOp);

void BM_JniFloorListLine(benchmark::State& state) {
  if (ready(state)) jnifloor::runJavaLoop(state, env, road, "listFloorLoop", 10000);
}
BENCHMARK(BM_JniFloorListLine);

}  // namespace

BENCHMARK_MAIN();
