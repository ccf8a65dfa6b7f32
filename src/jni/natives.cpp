// The 17 natives of com.orv.kx.krn.enqu.EnquLocktable as the library lists
// them: {method name, JNI signature, entry}, in this order. The JVM binds the
// natives by their exported names; the table is the library's own record of
// them (the tests check its names and entries).
#include <jni.h>

#include "jni/natives.h"

extern "C" {
// Declarations of the exported natives so the table below can take their addresses. Each parameter
// list must match its definition and its signature string in the table: jchar for C, jint for I,
// jlong for J, jstring for Ljava/lang/String;, jobjectArray for an array.
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList(JNIEnv*, jobject, jstring, jstring,
                                                                               jstring, jstring);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOrvargv(JNIEnv*, jobject, jobjectArray);
// A worked match: the 11 Java parameters after env and self map to
// "(CIILjava/lang/String;Ljava/lang/String;C...)". That is opcode C, operand I, sync I, user and
// userVb strings, userType C, four more strings, then the granule array.
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(JNIEnv*, jobject, jchar, jint, jint,
                                                                             jstring, jstring, jchar, jstring,
                                                                             jstring, jstring, jstring, jobjectArray);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableNativeInfo(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetOwnerId(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableSetTrace(JNIEnv*, jobject, jint);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableProperties(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetStamp(JNIEnv*, jobject);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableGetConfig(JNIEnv*, jobject, jint, jstring);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesinit(JNIEnv*, jobject);
// The jPerfTimes readouts from here down return jlong, so their table signatures end in J rather
// than I.
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetStampUs(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetDeltaUs(JNIEnv*, jobject, jlong);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesgetDelta2Us(JNIEnv*, jobject, jlong, jlong);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeselapsed(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastCall(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastUpCall(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimeslastEnq(JNIEnv*, jobject);
}

// Pastes the short name onto the class prefix, so LK_NATIVE(jPerfTimesinit) yields the address of
// Java_com_orv_kx_krn_enqu_EnquLocktable_jPerfTimesinit, cast to the void* that Entry holds. The
// name string in the same entry must be spelled identically for the table to stay consistent.
#define LK_NATIVE(name) reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_##name)

// The table's order is its own and differs from the declarations: NativeInfo first, List last. The
// size 17 is fixed here and in natives.h, so adding a native means changing both. The three
// entries written out in full give the same address the macro would.
const EqNativeEntry EqNatives[17] = {
    {"jEnquLocktableNativeInfo", "(I)I", LK_NATIVE(jEnquLocktableNativeInfo)},
    {"jEnquLocktableOrvargv", "([Ljava/lang/String;)I",
     reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOrvargv)},
    {"jEnquLocktableOp",
     "(CIILjava/lang/String;Ljava/lang/String;CLjava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;[Lcom/orv/kx/krn/enqu/EnquLocktableGranule;)I",
     reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp)},
    {"jEnquLocktableGetOwnerId", "(I)I", LK_NATIVE(jEnquLocktableGetOwnerId)},
    {"jEnquLocktableSetTrace", "(I)I", LK_NATIVE(jEnquLocktableSetTrace)},
    {"jEnquLocktableProperties", "()I", LK_NATIVE(jEnquLocktableProperties)},
    {"jEnquLocktableGetStamp", "()I", LK_NATIVE(jEnquLocktableGetStamp)},
    {"jEnquLocktableGetConfig", "(ILjava/lang/String;)I", LK_NATIVE(jEnquLocktableGetConfig)},
    {"jPerfTimesinit", "()I", LK_NATIVE(jPerfTimesinit)},
    {"jPerfTimesgetStampUs", "()J", LK_NATIVE(jPerfTimesgetStampUs)},
    {"jPerfTimesgetDeltaUs", "(J)J", LK_NATIVE(jPerfTimesgetDeltaUs)},
    {"jPerfTimesgetDelta2Us", "(JJ)J", LK_NATIVE(jPerfTimesgetDelta2Us)},
    {"jPerfTimeselapsed", "()J", LK_NATIVE(jPerfTimeselapsed)},
    {"jPerfTimeslastCall", "()J", LK_NATIVE(jPerfTimeslastCall)},
    {"jPerfTimeslastUpCall", "()J", LK_NATIVE(jPerfTimeslastUpCall)},
    {"jPerfTimeslastEnq", "()J", LK_NATIVE(jPerfTimeslastEnq)},
    {"jEnquLocktableList", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I",
     reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableList)},
};
