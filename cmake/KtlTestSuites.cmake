# Run by CTest (through the include file ktl_tests writes) when a test program is newer than its
# list: writes OUT, one CTest test per test suite of the program, named after the suite and
# running it with --gtest_filter=<suite>.*.
#   -DEXE=<program> -DOUT=<file> -DWORKDIR=<dir> -DPROPS=<"name value" pairs, ; separated>
#   -DTIMEOUT=<seconds for one test case>
# A suite's time limit grows with its count of test cases (a fifth of TIMEOUT for each case
# after the first), up to 3600 seconds.
execute_process(COMMAND ${EXE} --gtest_list_tests
  WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${err}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    if(NOT suite MATCHES "^DISABLED_" AND NOT suite MATCHES "/DISABLED_")
      list(APPEND suites ${suite})
      set(count_${suite} 0)
    endif()
  elseif(line MATCHES "^  ([^ #]+)" AND DEFINED count_${suite})
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  math(EXPR limit "${TIMEOUT} + (${count_${suite}} - 1) * ${TIMEOUT} / 5")
  if(limit GREATER 3600)
    set(limit 3600)
  endif()
  string(APPEND script "add_test([=[${suite}]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  string(APPEND script "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${limit} ${PROPS})\n")
endforeach()
file(WRITE ${OUT} "${script}")
