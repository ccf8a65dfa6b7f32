lk_bench(jni LIBS lk_jni)
# The Java side of the road: a trivial native as yardstick, and the program.
if(LK_JAVA)
  find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
  include(UseJava)
  add_library(jnibench SHARED ${PROJECT_SOURCE_DIR}/bench/jni_trivial.cpp)
  target_include_directories(jnibench PRIVATE ${LK_JNI_INCLUDE} ${LK_JNI_INCLUDE}/linux)
  set_target_properties(jnibench PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_jar(jni_road SOURCES ${PROJECT_SOURCE_DIR}/bench/jni_road.java INCLUDE_JARS lktabnat_java
          OUTPUT_DIR ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(jni_road jnibench lktabnat)
endif()
# A null LOCK's road: the natives' cost while the class's initialiser runs
# (LOCK null) and after it, in the application's own class (java/).
if(LK_JAVA AND TARGET lktabnat_ownlate)
  lk_own_class_null_lock(lk_road_table ${PROJECT_BINARY_DIR}/bench/nulllock NullLockRoad)
  add_jar(null_lock_road
          SOURCES ${lk_road_table} ${PROJECT_SOURCE_DIR}/bench/null_lock_road.java
                  ${PROJECT_SOURCE_DIR}/tests/java/ownclass/com/orv/kx/krn/enqu/EnquLocktableGranule.java
          OUTPUT_DIR ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(null_lock_road lktabnat)
endif()
