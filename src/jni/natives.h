// The table of the 17 natives: {method name, JNI signature, entry}.
#pragma once

struct EqNativeEntry {
  const char* Name;       // method name behind "Java_com_orv_kx_krn_enqu_EnquLocktable_"
  const char* Signature;  // JNI signature
  void* Entry;            // the exported function, or null while it is not built
};
extern const EqNativeEntry EqNatives[17];
