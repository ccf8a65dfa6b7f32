// The lock-operation native jEnquLocktableOp: converts the Java arguments into
// fixed-width owner fields and granule records of its own and calls the client
// (EnCcEnque3), whose checks take them as any caller's. At most 39 granules
// pass; 40 or more answer 4 without a request.
// The fields and the granule records live on the stack (39 and the two spare
// records the client may look at), so the road takes no heap memory.
#include <jni.h>

#include <cstdint>

#include "diag/trace.h"
#include "enq/enq.h"
#include "jni/bridge.h"
#include "jni/listing.h"
#include "os/clock.h"

namespace {

const char16_t kOp[] = u"jEnquLocktableOp";
const char16_t kIOp[] = u"jEnquILocktableOp";

// One converted owner field: width units, NUL after them; a null string is
// a missing field (null pointer).
template <int W>
struct Field {
  ORV_UTF16 text[W + 2];  // one unit more for the look past the width
  const ORV_UTF16* ptr = nullptr;

  void take(JNIEnv* env, jstring s, const char16_t* label) {
    if (s == nullptr) {
      DPTRC(TrcFileEnq, 3, u"%s: %s=null\n", kIOp, label);
      return;
    }
    DPTRC(TrcFileEnq, 3, u"%s: %s[%d]\n", kIOp, label, static_cast<int>(env->GetStringLength(s)));
    int n = EqJStringToField(env, s, text, W);
    DPTRC(TrcFileEnq, 3, u"%s: %s[%d]=[%s]\n", kIOp, label, n, text);
    ptr = text;
  }
};

// One granule field of the Java object into the granule record's field (width
// units and the NUL; the conversion's look-ahead unit is the NUL's place). A
// null field leaves the field empty (NUL first): not given.
template <int W>
void granuleField(JNIEnv* env, jobject obj, jfieldID fid, ORV_UTF16* field, const char16_t* label) {
  jstring s = static_cast<jstring>(env->GetObjectField(obj, fid));
  DPTRC(TrcFileEnq, 3, u"%s: %s=%p\n", kIOp, label, static_cast<void*>(s));
  int n = EqJStringToField(env, s, field, W);
  if (s != nullptr) DPTRC(TrcFileEnq, 3, u"%s: %s[%d]=[%s]\n", kIOp, label, n, field);
}

// Packs the non-null elements of the Java array from slot 0 on; answers the
// count, or -1 when the granule class cannot be used. Up to four local
// references per element stay alive until the native returns: room for them
// is asked for once instead of deleting each.
int convertGranules(JNIEnv* env, jobjectArray arr, int n, EnqGranule* gra) {
  if (n > 3 && env->EnsureLocalCapacity(4 * n + 4) != 0) {
    env->ExceptionClear();
    return -1;
  }
  const EqGranuleIds* ids = nullptr;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    DPTRC(TrcFileEnq, 3, u"%s: get gra %d\n", kIOp, i);
    jobject obj = env->GetObjectArrayElement(arr, i);
    DPTRC(TrcFileEnq, 3, u"%s: jobj=%p\n", kIOp, static_cast<void*>(obj));
    if (obj == nullptr) continue;
    if (ids == nullptr && !EqGetGranuleIds(env, &ids)) return -1;
    granuleField<ENQ_NAME_LN>(env, obj, ids->name, gra[k].Name, u"name");
    granuleField<1>(env, obj, ids->mode, gra[k].Mode, u"mode");
    granuleField<ENQ_ARG_LN>(env, obj, ids->arg, gra[k].Arg, u"arg");
    ++k;
  }
  return k;
}

// Before the natives' monitor is entered: where the array holds a granule,
// the granule class is looked up (once per process). The JVM lets that lookup
// wait while another thread initialises the class, and a wait inside the
// monitor would keep every native out: a granule class whose initialiser
// started this thread and then called a native itself would never end. Quiet:
// a class that cannot be had is traced, and the call refused, by the
// conversion inside the monitor.
void lookUpGranuleClass(JNIEnv* env, jobjectArray granules) {
  if (EqGranuleIdsFound()) return;
  const jsize n = granules != nullptr ? env->GetArrayLength(granules) : 0;
  if (n > ENQ_JAVA_MAX_GRANULES) return;  // refused without a request
  for (jsize i = 0; i < n; ++i) {
    jobject obj = env->GetObjectArrayElement(granules, i);
    if (obj == nullptr) continue;
    env->DeleteLocalRef(obj);
    const EqGranuleIds* ids = nullptr;
    EqGetGranuleIds(env, &ids, true);
    return;
  }
}

// *end receives the clock reading that ended the client call (0 and false
// when no call was made): it also ends the native.
int lockOp(JNIEnv* env, jchar opcode, jint operand, jint sync, jstring user, jstring userVb, jchar userType,
           jstring client, jstring uname, jstring tcode, jstring objname, jobjectArray granules, uint32_t* end,
           bool* called) {
  DPTRC(TrcFileEnq, 2, u"%s: entering\n", kIOp);
  // From the line sink of a listing whose request runs, any operation (a
  // lock, its enqueue-id check, an administrative one) would refill the
  // client's request record and the buffers that listing still reads. 4, not
  // 8: 8 says the lock service failed (server out of reach, table damaged);
  // 4 says this call was not taken, nothing was sent and the table is as it
  // was, so the caller may ask again once the listing has returned.
  if (EqListingRequestRuns(kIOp)) return ENQ_INVALID_REQUEST;
  DPTRC(TrcFileEnq, 3, u"%s: convert input parameters\n", kIOp);
  Field<ENQ_KEY_LN> fUser, fUsVB;
  Field<ENQ_CLIENT_LN> fClient;
  Field<ENQ_UNAME_LN> fUname;
  Field<ENQ_TCODE_LN> fTcode;
  Field<ENQ_OBJ_LN> fObj;
  ORV_UTF16 op = EqCvtCharToU16(opcode);
  fUser.take(env, user, u"user");
  fUsVB.take(env, userVb, u"userVb");
  fClient.take(env, client, u"client");
  fUname.take(env, uname, u"uname");
  fTcode.take(env, tcode, u"tcode");
  fObj.take(env, objname, u"objname");

  ORV_UTF16 usTp = EqCvtCharToU16(userType);
  DPTRC(TrcFileEnq, 3, u"%s: opcode=%c/%d syn=%d\n", kIOp, op, operand, sync);
  DPTRC(TrcFileEnq, 3, u"%s: userType=%c\n", kIOp, usTp);

  int n = granules != nullptr ? env->GetArrayLength(granules) : 0;
  DPTRC(TrcFileEnq, 3, u"%s: jgra_nr %d\n", kIOp, n);
  if (n >= ENQ_JAVA_MAX_GRANULES + 1) {
    DPTRC_ERR(TrcFileEnq, u"%s: too many java granules %d. max jgra_nr = %d", kIOp, n, ENQ_JAVA_MAX_GRANULES + 1);
    return ENQ_INVALID_REQUEST;
  }
  EnqGranule gra[ENQ_JAVA_MAX_GRANULES + 2];
  int k = convertGranules(env, granules, n, gra);
  if (k < 0) return ENQ_ERROR;

  EnqOwnerBlock owner{};
  owner.User = fUser.ptr;
  owner.UsVB = fUsVB.ptr;
  owner.Client = fClient.ptr;
  owner.Uname = fUname.ptr;
  owner.Tcode = fTcode.ptr;
  owner.Obj = fObj.ptr;
  owner.UsTp = usTp;
  owner.Mode = u' ';

  DPTRC(TrcFileEnq, 2, u"%s: call EnCcEnque3(%c, %d, %p, %d, %p)\n", kIOp, op, operand,
        static_cast<void*>(&owner), k, static_cast<void*>(gra));
  EqBridge.enqStart = PfClock();
  // A NUL among the units taken from Java makes the field short: the client's
  // checks refuse it as for any caller.
  int r = EnCcEnque3(op, static_cast<uint32_t>(operand), static_cast<uint32_t>(sync), &owner, k, gra);
  *end = PfClock();
  *called = true;
  EqBridge.lastEnqTime = static_cast<int32_t>(EqElapsedTo(EqBridge.enqStart, *end));
  DPTRC(TrcFileEnq, 2, u"%s: EnCcEnque3(%c, %d, %p, %d, %p) = %d\n", kIOp, op, operand,
        static_cast<void*>(&owner), k, static_cast<void*>(gra), r);
  DPTRC(TrcFileEnq, 2, u"%s: return %d\n", kIOp, r);
  return r;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_orv_kx_krn_enqu_EnquLocktable_jEnquLocktableOp(
    JNIEnv* env, jobject self, jchar opcode, jint operand, jint sync, jstring user, jstring userVb, jchar userType,
    jstring client, jstring uname, jstring tcode, jstring objname, jobjectArray granules) {
  lookUpGranuleClass(env, granules);
  EqClassLock held(env);
  if (!held.held()) return ENQ_ERROR;
  EqFrameEnter();
  DPTRC(TrcFileEnq, 2, u"%s: call jEnquILocktableOp(%p %p)\n", kOp, static_cast<void*>(env),
        static_cast<void*>(self));
  int r;
  uint32_t end = 0;
  bool called = false;
  try {
    r = lockOp(env, opcode, operand, sync, user, userVb, userType, client, uname, tcode, objname, granules, &end,
               &called);
  } catch (...) {
    r = ENQ_ERROR;  // never let a failure cross into the JVM
  }
  DPTRC(TrcFileEnq, 2, u"%s: return(%d)\n", kOp, r);
  // The end of the client call is the end of the native: one reading for both.
  if (called) EqFrameExitAt(end);
  else EqFrameExit();
  return r;
}
