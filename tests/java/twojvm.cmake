# The two-JVM test once per process location: LOCAL is the class's own entry;
# REMOTEHA goes through the vendor library stand-in of peers/, REMOTESA to the
# standalone server lktabsrv, REMOTEHA-forward through the stand-in to lktabsrv.
if(TARGET lktabnat_jtests AND TARGET hpsom)
  add_dependencies(lktabnat_jtests hpsom)
  lk_java_test(TwoJvmTest NAME TwoJvmTest.REMOTEHA PROPS lk.twojvm.location=REMOTEHA)
endif()
# The REMOTESA runs and the forwarding REMOTEHA run need the standalone server.
if(TARGET lktabnat_jtests AND TARGET lktabsrv)
  add_dependencies(lktabnat_jtests lktabsrv)
  lk_java_test(TwoJvmTest NAME TwoJvmTest.REMOTESA PROPS lk.twojvm.location=REMOTESA)
  if(TARGET hpsom)
    lk_java_test(TwoJvmTest NAME TwoJvmTest.REMOTEHA-forward PROPS lk.twojvm.location=REMOTEHA-forward)
  endif()
endif()
