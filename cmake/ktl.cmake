# Helpers shared by every folder's CMakeLists.txt.
#
# Every target includes headers by their path from the repository root ("timecode/TCmath.h"): a
# library gives its users that include root, a test, benchmark or fuzz program has it itself. A
# library's headers in an internal/ folder are its own (and its tests'); scripts/check_layers.py
# fails on an include of them from another library's files.
#
# ktl_library(<name> [PUBLIC_DEPS <targets>...] [DEPS <targets>...] [EXCLUDE <file names>...]
#             [DIRS <subfolders>...])
#   A static library (shared with KTL_SHARED_LIBS) from every *.cpp / *.c directly in the current folder, or in each of the
#   DIRS subfolders of it when given (main.cpp and the EXCLUDE names excepted).
#   PUBLIC_DEPS are the libraries whose headers the library's public (not internal/) headers
#   include: its users link them too. DEPS are linked privately, for its own sources only; a user
#   that calls one of them itself names it in its own dependencies.
#
# ktl_tests(<name> [DEPS <targets>...] [SOURCES <files>...] [LOCK <resource>] [TIMEOUT <s>]
#           [DEFINITIONS <name=value>...] [DEPENDS <targets>...] [PROPERTIES <prop value>...])
#   One GoogleTest program <name> of every tests/*_test.cpp (or of the SOURCES files), linked
#   with gtest_main, gmock and the DEPS. Each test case becomes a CTest test labelled <name>.
#   LOCK puts them under a CTest resource lock (servers on a fixed port) and labels them with
#   its name instead, so that `ctest -L <resource>` runs them alone; the target ktl_server_tests
#   builds every locked program. DEFINITIONS are further compile definitions, DEPENDS targets
#   the program needs built before it runs, PROPERTIES further CTest properties of its tests.
#   KTL_TEST_DATA_DIR names the folder's tests/data; KTL_SOURCE_DIR and KTL_BINARY_DIR the
#   repository and the build tree. The files of one program share one namespace: helpers local
#   to a file go in an anonymous namespace.
#
# ktl_benchmark(<name> SOURCES <files>... [DEPS <targets>...])
#   A Google Benchmark program; built, never run by the test suite.
#
# ktl_fuzzer(<name> SOURCES <files>... [DEPS <targets>...] [CORPUS <dir>])
#   A libFuzzer target, built only with KTL_FUZZ (clang); scripts/fuzz.sh runs each for a
#   bounded time with its seed corpus.

function(ktl_library name)
  cmake_parse_arguments(A "" "" "PUBLIC_DEPS;DEPS;EXCLUDE;DIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_DIRS)
    list(TRANSFORM A_DIRS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE dirs)
  endif()
  set(srcs)
  foreach(dir IN LISTS dirs)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    if(KTL_SHARED_LIBS)
      add_library(${name} SHARED ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_link_libraries(${name} PUBLIC Threads::Threads ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE Threads::Threads ${A_PUBLIC_DEPS} ${A_DEPS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

function(ktl_tests name)
  if(NOT KTL_TESTS OR KTL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "LOCK;TIMEOUT" "DEPS;SOURCES;DEFINITIONS;DEPENDS;PROPERTIES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  set(timeout 600)
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  # CTest runs the program once per test suite (ctest -R <suite>; a single case runs with the
  # program's own --gtest_filter), labelled with the program's name (ctest -L core_tests), or
  # with a locked program's lock (ctest -L port4444). A test case per run cost a process start
  # under the sanitizers for each of some three thousand cases.
  set(props "LABELS ${name}")
  if(A_LOCK)
    set(props "LABELS ${A_LOCK} RESOURCE_LOCK ${A_LOCK}")
  endif()
  if(A_PROPERTIES)
    list(JOIN A_PROPERTIES " " extra)
    string(APPEND props " ${extra}")
  endif()
  # One program for all the files: linking is the dearest step of a sanitizer build, and a
  # program per file linked the same libraries some three hundred times.
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KTL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    KTL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KTL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ${A_DEFINITIONS})
  # GoogleTest's headers are parsed once per program, not once per file.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # Under the sanitizers the test code itself is neither optimised nor instrumented: the
  # libraries it drives are, and the program still links and runs with both sanitizers' run
  # time, so every allocation, every library's memory access and every undefined operation in
  # them is checked. Instrumenting and optimising the large test bodies took three quarters of
  # the build's time. (-O1 would run the tests' own loops faster, but GCC 12 then warns falsely
  # about string concatenations, and warnings fail the build.)
  # No debug information either: a failure names its file and line itself, and a sanitizer
  # report's frames in the libraries keep theirs.
  if(KTL_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=all -O0 -g0)
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  if(A_LOCK)
    ktl_server_test_program(${name})
  endif()
  # A locked program's suites run one after another whatever their size: sharding them would
  # only start their servers more often.
  set(cases 8)
  if(A_LOCK)
    set(cases 100000)
  endif()
  ktl_test_suites(${name} "${timeout}" "${props}" ${cases})
endfunction()

# ktl_test_suites(<program> <timeout> <properties> <cases>): the CTest tests of a GoogleTest
# program, one per suite (or per shard of at most <cases> cases of a larger suite), listed
# when CTest runs and the program (or the listing script) is newer than its list
# (cmake/KtlTestSuites.cmake). A program not built gives one failing test <program>_NOT_BUILT,
# without labels, so that a tree built only in part still runs its labelled tests.
function(ktl_test_suites name timeout props cases)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  set(exe $<TARGET_FILE:${name}>)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(NOT EXISTS [==[${exe}]==])
  add_test(${name}_NOT_BUILT ${CMAKE_COMMAND} -E false)
  return()
endif()
if(NOT EXISTS [==[${list_file}]==] OR [==[${exe}]==] IS_NEWER_THAN [==[${list_file}]==]
   OR [==[${PROJECT_SOURCE_DIR}/cmake/KtlTestSuites.cmake]==] IS_NEWER_THAN [==[${list_file}]==])
  execute_process(COMMAND [==[${CMAKE_COMMAND}]==] [==[-DEXE=${exe}]==] [==[-DOUT=${list_file}]==]
    [==[-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}]==] [==[-DPROPS=${props}]==] -DTIMEOUT=${timeout}
    -DCASES=${cases} -P [==[${PROJECT_SOURCE_DIR}/cmake/KtlTestSuites.cmake]==] RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    add_test(${name}_NOT_LISTED ${CMAKE_COMMAND} -E false)
    return()
  endif()
endif()
include([==[${list_file}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# ktl_server_test_program(<target>): the target ktl_server_tests builds it (scripts/test.sh builds
# only those in the optimised tree, to run the port-locked tests there again).
function(ktl_server_test_program target)
  if(NOT TARGET ktl_server_tests)
    add_custom_target(ktl_server_tests)
  endif()
  add_dependencies(ktl_server_tests ${target})
endfunction()

function(ktl_benchmark name)
  if(NOT benchmark_FOUND OR KTL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  # The sanitizer tree builds the benchmarks only to keep them compiling; nothing runs them
  # there, so their own code is neither instrumented nor optimised.
  if(KTL_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=all -O0 -g0)
  endif()
endfunction()

function(ktl_fuzzer name)
  if(NOT KTL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  # scripts/fuzz.sh runs every program in <build>/fuzzers/, with <name>.corpus naming its seeds.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/${name}.corpus "${A_CORPUS}")
endfunction()
