lk_bench(locktab_road LIBS lk_enqueue)
# The Java side of the lock road: a trivial native as yardstick, and the program.
if(LK_JAVA)
  find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
  include(UseJava)
  add_library(locktabroadbench SHARED ${PROJECT_SOURCE_DIR}/bench/locktab_road_trivial.cpp)
  target_include_directories(locktabroadbench PRIVATE ${LK_JNI_INCLUDE} ${LK_JNI_INCLUDE}/linux)
  set_target_properties(locktabroadbench PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_jar(locktab_road SOURCES ${PROJECT_SOURCE_DIR}/bench/locktab_road.java INCLUDE_JARS lktabnat_java
          OUTPUT_DIR ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(locktab_road locktabroadbench lktabnat)
endif()
