# Run by CTest (through the include file ktl_tests writes) when a test program is newer than its
# list: writes OUT, one CTest test per test suite of the program, named after the suite and
# running it with --gtest_filter=<suite>.*.
#   -DEXE=<program> -DOUT=<file> -DWORKDIR=<dir> -DPROPS=<"name value" pairs, ; separated>
#   -DTIMEOUT=<seconds for one test case> -DCASES=<most cases one test runs>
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
  set(count ${count_${suite}})
  if(count EQUAL 0)
    continue()
  endif()
  # A suite of more than CASES cases runs as several tests, each a GoogleTest shard of it
  # (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) named <suite>:<shard>, so that a long table of
  # slow cases spreads over the cores instead of holding one of them to the end.
  math(EXPR shards "(${count} + ${CASES} - 1) / ${CASES}")
  math(EXPR cases_each "(${count} + ${shards} - 1) / ${shards}")
  math(EXPR limit "${TIMEOUT} + (${cases_each} - 1) * ${TIMEOUT} / 5")
  if(limit GREATER 3600)
    set(limit 3600)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(name "${suite}")
    set(env "")
    if(shards GREATER 1)
      set(name "${suite}:${i}")
      set(env "ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}]==]")
    endif()
    string(APPEND script "add_test([=[${name}]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${limit} ${env} ${PROPS})\n")
  endforeach()
endforeach()
file(WRITE ${OUT} "${script}")
