// The 17 natives of com.orv.kx.krn.enqu.EnquLocktable as the library lists
// them: {method name, JNI signature, entry}, in this order. The JVM binds the
// natives by their exported names; the table is the library's own record of
// them. An entry stays null until its native is built.
#include <jni.h>

#include "jni/natives.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOrvargv(JNIEnv*, jobject, jobjectArray);
JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(JNIEnv*, jobject, jchar, jint, jint,
                                                                             jstring, jstring, jchar, jstring,
                                                                             jstring, jstring, jstring, jobjectArray);
}

const EqNativeEntry EqNatives[17] = {
    {"jEnquLocktableNativeInfo", "(I)I", nullptr},
    {"jEnquLocktableOrvargv", "([Ljava/lang/String;)I",
     reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOrvargv)},
    {"jEnquLocktableOp",
     "(CIILjava/lang/String;Ljava/lang/String;CLjava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;[Lcom/orv/kx/krn/enqu/EnquLocktableGranule;)I",
     reinterpret_cast<void*>(&Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp)},
    {"jEnquLocktableGetOwnerId", "(I)I", nullptr},
    {"jEnquLocktableSetTrace", "(I)I", nullptr},
    {"jEnquLocktableProperties", "()I", nullptr},
    {"jEnquLocktableGetStamp", "()I", nullptr},
    {"jEnquLocktableGetConfig", "(ILjava/lang/String;)I", nullptr},
    {"jPerfTimesinit", "()I", nullptr},
    {"jPerfTimesgetStampUs", "()J", nullptr},
    {"jPerfTimesgetDeltaUs", "(J)J", nullptr},
    {"jPerfTimesgetDelta2Us", "(JJ)J", nullptr},
    {"jPerfTimeselapsed", "()J", nullptr},
    {"jPerfTimeslastCall", "()J", nullptr},
    {"jPerfTimeslastUpCall", "()J", nullptr},
    {"jPerfTimeslastEnq", "()J", nullptr},
    {"jEnquLocktableList", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I", nullptr},
};
