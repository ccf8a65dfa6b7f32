// The yardstick of the JNI road benchmark: a native that takes one String and
// does the least a native does with it (its length).
#include <jni.h>

extern "C" JNIEXPORT jint JNICALL Java_JniRoad_trivial(JNIEnv* env, jclass, jstring s) {
  return s != nullptr ? env->GetStringLength(s) : 0;
}
