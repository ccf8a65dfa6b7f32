# Helper functions of the build: layers, unit-test executables and Java tests.

# lk_layer(<target> COMPONENTS <folder>... [DEPS <layer>...])
# One static library per layer; each component folder under src/ contributes
# every .cpp below it. A layer links only the layers it names, so a call into
# a higher layer fails to link.
function(lk_layer target)
  cmake_parse_arguments(L "" "" "COMPONENTS;DEPS;LIBS" ${ARGN})
  set(srcs)
  foreach(comp IN LISTS L_COMPONENTS)
    file(GLOB_RECURSE comp_srcs CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/src/${comp}/*.cpp)
    list(APPEND srcs ${comp_srcs})
  endforeach()
  if(NOT srcs)
    # An empty layer still exists as a target, so upper layers can name it.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${L_DEPS} ${L_LIBS})
endfunction()

# lk_order(<layer> LEVELS <level>... [PAIRS <pair>...])
# The order of the components inside one layer, bottom first. A level is one
# component or a quoted list of components that stand side by side; a pair
# names two components of one level that include each other by design. The
# build has nothing to do with it (the layer is one library); the include
# check (scripts/check_includes.sh) reads it: a component includes only its
# own level's pair partner and lower levels. Fails the configure when it names
# a folder that does not exist.
function(lk_order layer)
  cmake_parse_arguments(O "" "" "LEVELS;PAIRS" ${ARGN})
  foreach(group IN LISTS O_LEVELS O_PAIRS)
    separate_arguments(comps UNIX_COMMAND "${group}")
    foreach(comp IN LISTS comps)
      if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${comp})
        message(FATAL_ERROR "lk_order(${layer}): no component folder src/${comp}")
      endif()
    endforeach()
  endforeach()
endfunction()

# Test code needs no full optimisation: the library under test keeps the flags
# of the build type, the test drivers compile at -O1 with line tables only.
set(LK_GTEST_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")

# lk_gtest(<component> LIBS <targets>...)
# One gtest executable per component from tests/<component>/*.cpp with the
# shared test main (which also runs the helper roles, --helper=<role>), its
# cases registered with ctest (lk_discover_tests). Cases of a suite whose name
# starts with "Stress" carry the label "stress": the long runs, which the test
# script runs in a bounded form (see scripts/test.sh).
function(lk_gtest comp)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${comp}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${comp} ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/main.cpp)
  target_link_libraries(test_${comp} PRIVATE lk_testsupport ${T_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(test_${comp} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The one precompiled header of the tests (lk_gtest_pch, tests/CMakeLists.txt).
  target_precompile_headers(test_${comp} REUSE_FROM lk_gtest_pch)
  target_compile_options(test_${comp} PRIVATE ${LK_GTEST_OPTIONS})
  set_target_properties(test_${comp} PROPERTIES UNITY_BUILD ${LK_UNITY_TESTS}
                        UNITY_BUILD_BATCH_SIZE ${LK_UNITY_BATCH})
  if(LK_UNITY_TESTS)
    # A fixture in an anonymous namespace is sound in a test file; the warning
    # only comes from the batch file that includes it.
    target_compile_options(test_${comp} PRIVATE -Wno-subobject-linkage)
  endif()
  lk_discover_tests(test_${comp} "${comp}.")
endfunction()

# lk_discover_tests(<gtest executable> <name prefix>)
# Registers the executable's cases with ctest once it is linked. Cases of a
# suite whose name starts with "Stress" carry the label "stress" and run one
# process per case. The others run one process per case too, or, with
# LK_TESTS_PER_SUITE, one per suite ("<prefix><suite>"): a sanitized process
# costs far more to start and to end (the leak scan) than the short cases it
# runs. A crash or a leak still fails the suite's entry. The suites that
# LK_TESTS_ALONE matches keep one process per case there as well: their
# cases are long, and so still run side by side.
function(lk_discover_tests target prefix)
  if(LK_TESTS_PER_SUITE)
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D PREFIX=${prefix}
              -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D ALONE=${LK_TESTS_ALONE} -D OUT=${list_file}
              -P ${PROJECT_SOURCE_DIR}/cmake/LkSuiteTests.cmake
      BYPRODUCTS ${list_file} VERBATIM)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
    file(WRITE ${include_file}
         "if(EXISTS [==[${list_file}]==])\n"
         "  include([==[${list_file}]==])\n"
         "else()\n"
         "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60 TEST_FILTER "-Stress*")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}" DISCOVERY_TIMEOUT 60 TEST_FILTER "Stress*"
                       PROPERTIES LABELS stress)
endfunction()
