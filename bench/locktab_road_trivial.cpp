// The yardstick of the Java lock-road benchmark: a native that takes one
// String and does the least a native does with it (its length).
#include <jni.h>

extern "C" JNIEXPORT jint JNICALL Java_LocktabRoad_trivial(JNIEnv* env, jclass, jstring s) {
  return s != nullptr ? env->GetStringLength(s) : 0;
}
