# Run after a unit-test executable is linked (lk_discover_tests, LkBuild.cmake):
# writes its ctest entries outside the stress runs, one per test suite, each
# running the suite's cases in one process; the cases of a suite matching
# ALONE keep an entry of their own each (the long ones, so that they still
# run side by side).
#   cmake -D EXE=<executable> -D PREFIX=<name prefix> -D WORKDIR=<dir>
#         -D ALONE=<regex> -D OUT=<ctest file> -P LkSuiteTests.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests "--gtest_filter=-Stress*"
                WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests: ${rc}\n${out}")
endif()
# The listing's comments (a parameter's value) may hold anything; names
# hold neither ';' nor brackets, so these go before the lines are split.
string(REGEX REPLACE "[][;]" "" out "${out}")
string(REGEX MATCHALL "[^\n]+" lines "${out}")

set(script "")
set(suite "")
set(props "WORKING_DIRECTORY [==[${WORKDIR}]==]")
set(alone FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^  ")
    string(REGEX REPLACE " *#.*" "" test "${line}")
    string(STRIP "${test}" test)
    if(alone)
      set(name "${PREFIX}${suite}.${test}")
      string(APPEND script "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.${test}]==] "
                           "--gtest_also_run_disabled_tests)\n"
                           "set_tests_properties([==[${name}]==] PROPERTIES ${props} "
                           "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    endif()
  else()
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    set(alone FALSE)
    if(NOT ALONE STREQUAL "" AND suite MATCHES "${ALONE}")
      set(alone TRUE)
    endif()
    if(NOT alone)
      # No skip expression here: one skipped case must not mark the
      # suite's other cases, passed or failed, as skipped.
      set(name "${PREFIX}${suite}")
      string(APPEND script "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] "
                           "--gtest_also_run_disabled_tests)\n"
                           "set_tests_properties([==[${name}]==] PROPERTIES ${props})\n")
    endif()
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
