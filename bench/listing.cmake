lk_bench(listing LIBS lk_jni)
# The Java road of the same listing runs in a JVM that this program starts
# itself, so both figures come from one run on one table.
if(TARGET bench_listing AND LK_JAVA)
  file(REAL_PATH ${LK_JNI_INCLUDE}/.. lk_bench_jdk)
  find_library(LK_LIBJVM jvm HINTS ${lk_bench_jdk}/lib/server NO_DEFAULT_PATH)
  if(LK_LIBJVM)
    target_link_libraries(bench_listing PRIVATE ${LK_LIBJVM})
    cmake_path(GET LK_LIBJVM PARENT_PATH lk_libjvm_dir)
    set_target_properties(bench_listing PROPERTIES BUILD_RPATH ${lk_libjvm_dir})
    target_compile_definitions(bench_listing PRIVATE LK_LISTING_JVM=1
                               LK_JAVA_JAR="${PROJECT_BINARY_DIR}/java/lktabnat_java.jar"
                               LK_ROAD_JAR="${PROJECT_BINARY_DIR}/bench/lockroad.jar"
                               LK_LIB_DIR="${PROJECT_BINARY_DIR}/lib")
    add_dependencies(bench_listing lktabnat_java lktabnat lockroad)
  endif()
endif()
if(LK_JAVA)
  find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
  include(UseJava)
  # The road's floor: the JNI calls of its lines alone, in a library of its own.
  add_library(listingfloor SHARED ${PROJECT_SOURCE_DIR}/bench/listing_floor.cpp)
  target_include_directories(listingfloor PRIVATE ${LK_JNI_INCLUDE} ${LK_JNI_INCLUDE}/linux)
  target_link_libraries(listingfloor PRIVATE benchmark::benchmark)  # the floor's header uses its helpers
  set_target_properties(listingfloor PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_jar(listing_road SOURCES ${PROJECT_SOURCE_DIR}/bench/listing_road.java INCLUDE_JARS lktabnat_java
          OUTPUT_DIR ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(listing_road lktabnat listingfloor)
endif()
if(LK_JAVA)
  # The wait of a lock call beside listing threads (bench/lock_turn.sh).
  add_jar(lock_turn SOURCES ${PROJECT_SOURCE_DIR}/bench/lock_turn.java INCLUDE_JARS lktabnat_java
          OUTPUT_DIR ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(lock_turn lktabnat)
endif()
