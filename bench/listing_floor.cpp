// The listing floor of the Java listing road (bench/listing_road.java), as a
// library of its own that the road loads: the JNI calls of a listing's lines
// and nothing else (jnifloor::listFloor), each line the ten strings that the
// road took from its own listing's first line.
#include <jni.h>

#include "jni_floor.h"

// The ten strings of the floor's line (name, mode, argument, owner, update
// owner, object, client, user name, transaction code, backup type) and the
// method "add" of the library's class; false when a string is missing.
extern "C" JNIEXPORT jboolean JNICALL Java_ListingRoad_takeFloorLine(JNIEnv* env, jclass, jobjectArray line) {
  jclass tab = env->FindClass("com/orv/kx/krn/enqu/EnquLocktable");
  if (tab == nullptr || env->GetArrayLength(line) != 10) return JNI_FALSE;
  jnifloor::ids.add = jnifloor::addMethod(env, tab);
  if (jnifloor::ids.add == nullptr) return JNI_FALSE;
  for (int i = 0; i < 10; ++i) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(line, i));
    if (s == nullptr) return JNI_FALSE;
    jsize n = env->GetStringLength(s);
    jnifloor::listLine[i].resize(size_t(n));
    env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(jnifloor::listLine[i].data()));
    env->DeleteLocalRef(s);
  }
  return JNI_TRUE;
}

// `lines` lines of the floor into target's "add"; 0, or 8 when "add" threw.
extern "C" JNIEXPORT jint JNICALL Java_ListingRoad_listFloor(JNIEnv* env, jclass cls, jobject target, jint lines) {
  return jnifloor::listFloor(env, cls, target, lines);
}
