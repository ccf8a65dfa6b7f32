# The lock road beside its floors, in one program and run (bench_lockroad):
# the C pair, the Java pair and the JNI floor in a JVM the program starts,
# four processes against fcntl, and a long run; and the floors on their own
# (bench_floor_hash, bench_jni_floor).
add_executable(bench_floor_hash ${PROJECT_SOURCE_DIR}/bench/floor_hash_bench.cpp)
target_link_libraries(bench_floor_hash PRIVATE benchmark::benchmark)
if(LK_JAVA)
  find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
  include(UseJava)
  add_jar(lockroad SOURCES ${PROJECT_SOURCE_DIR}/bench/lockroad.java INCLUDE_JARS lktabnat_java
          OUTPUT_DIR ${PROJECT_BINARY_DIR}/bench)
  file(REAL_PATH ${LK_JNI_INCLUDE}/.. lk_lockroad_jdk)
  find_library(LK_LOCKROAD_JVM jvm HINTS ${lk_lockroad_jdk}/lib/server NO_DEFAULT_PATH)
  if(LK_LOCKROAD_JVM)
    cmake_path(GET LK_LOCKROAD_JVM PARENT_PATH lk_lockroad_jvm_dir)
    set(lk_lockroad_cp "${PROJECT_BINARY_DIR}/java/lktabnat_java.jar:${PROJECT_BINARY_DIR}/bench/lockroad.jar")
    foreach(b lockroad jni_floor)
      add_executable(bench_${b} ${PROJECT_SOURCE_DIR}/bench/${b}_bench.cpp)
      target_include_directories(bench_${b} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${LK_JNI_INCLUDE}
                                 ${LK_JNI_INCLUDE}/linux)
      target_link_libraries(bench_${b} PRIVATE benchmark::benchmark ${LK_LOCKROAD_JVM})
      set_target_properties(bench_${b} PROPERTIES BUILD_RPATH ${lk_lockroad_jvm_dir})
      target_compile_definitions(bench_${b} PRIVATE LK_CLASS_PATH="${lk_lockroad_cp}"
                                 LK_LIB_DIR="${PROJECT_BINARY_DIR}/lib")
      add_dependencies(bench_${b} lockroad lktabnat_java lktabnat)
    endforeach()
    # The Java road's instruction counts run the natives on the tests' fake JNIEnv.
    target_sources(bench_lockroad PRIVATE ${PROJECT_SOURCE_DIR}/tests/jni/fake_jni.cpp)
    target_link_libraries(bench_lockroad PRIVATE lk_jni lk_benchtext GTest::gtest)
  endif()
endif()
