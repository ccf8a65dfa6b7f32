# The REMOTESA road against lktabsrv beside plain TCP echo (bench_ensa); the
# server program is started from the build tree.
lk_bench(ensa LIBS lk_enqueue)
target_compile_definitions(bench_ensa PRIVATE LK_SRV_PATH="$<TARGET_FILE:lktabsrv>")
add_dependencies(bench_ensa lktabsrv)
# The Java side (bench/ensa_road.sh runs it).
if(LK_JAVA)
  find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
  include(UseJava)
  add_jar(ensa_road SOURCES ${PROJECT_SOURCE_DIR}/bench/ensa_road.java INCLUDE_JARS lktabnat_java
          OUTPUT_DIR ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(ensa_road lktabnat lktabsrv)
endif()
