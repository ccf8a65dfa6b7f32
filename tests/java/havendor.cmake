# The REMOTEHA tests load the vendor library stand-in of peers/.
if(TARGET lktabnat_jtests AND TARGET hpsom)
  add_dependencies(lktabnat_jtests hpsom)
endif()
