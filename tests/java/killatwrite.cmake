# The preload library of the JVM-end tests (JvmEndSettlesTest): it kills a child
# JVM before a chosen write of the backup file's undo. Beside the test classes'
# build output, where the test finds it (build/tests/java).
if(TARGET lktabnat_jtests)
  add_library(lkkillatwrite SHARED ${PROJECT_SOURCE_DIR}/tests/java/killatwrite.cpp)
  target_link_libraries(lkkillatwrite PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(lkkillatwrite PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/java)
  add_dependencies(lktabnat_jtests lkkillatwrite)
endif()
