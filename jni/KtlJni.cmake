# Helpers for the front end's native libraries, included by jni/encchoices and jni/hostbridge.
#
# ktl_jni_library(<name> OUTPUT <library name> EXPORTS <file> [DEPS <libraries>...])
#   <name>_obj: an object library of every *.cpp directly in the current folder, position
#   independent, hidden visibility, compiled against the JDK's own jni.h. The GoogleTest programs
#   link it to reach the library's internals.
#   <name>: the shared library lib<library name>.so built from those objects. Only symbols marked
#   KTL_EXPORT or JNIEXPORT are visible; the CTest test <name>_exports compares the defined
#   dynamic symbols (nm -D) with the sorted list in EXPORTS, one name a line.
#   <name>_jvm: the same library for the Java tests. In a sanitizer build it is a second copy
#   compiled without sanitizers into <build folder>/jvm/, because an instrumented library can only
#   be loaded into a JVM that was started with the sanitizer runtime preloaded, and the JVM's own
#   use of SIGSEGV and its never-freed allocations make that set-up fragile. The natives' code is
#   exercised under the sanitizers by the GoogleTest programs through a recording JNIEnv
#   (jni/testing/FakeJniEnv.h). Without sanitizers <name>_jvm is <name> itself.
#   DEPS: project libraries of layers 1 and 2 that link no other library of the project
#   (pcmfile). <name>_obj and <name> link them; none of their symbols joins the library's exports
#   (a static one is taken in with --exclude-libs). <name>_jvm links <dep>_jvm, a static copy of
#   each compiled without sanitizers (ktl_jvm_copy).
#
# ktl_java_test(<name> JVM_LIBRARY <target> MAIN <class> SOURCES <.java files>... [ARGS <args>...])
#   Compiles the Java sources with javac when the build runs and adds the CTest test <name>, which
#   runs MAIN under java -Xcheck:jni with the library's folder as java.library.path. Any JNI
#   warning of the checked mode fails the test.
include_guard(GLOBAL)

set(KTL_JDK_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH
    "OpenJDK 17 (Debian package openjdk-17-jdk-headless): jni.h, javac and java")
find_path(KTL_JNI_INCLUDE_DIR jni.h PATHS ${KTL_JDK_HOME}/include NO_DEFAULT_PATH REQUIRED)
find_path(KTL_JNI_MD_INCLUDE_DIR jni_md.h PATHS ${KTL_JDK_HOME}/include/linux NO_DEFAULT_PATH REQUIRED)
find_program(KTL_JAVAC javac PATHS ${KTL_JDK_HOME}/bin NO_DEFAULT_PATH REQUIRED)
find_program(KTL_JAVA java PATHS ${KTL_JDK_HOME}/bin NO_DEFAULT_PATH REQUIRED)

function(ktl_jni_objects target)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} OBJECT ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_include_directories(${target} SYSTEM PUBLIC ${KTL_JNI_INCLUDE_DIR} ${KTL_JNI_MD_INCLUDE_DIR})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(ktl_jni_shared target objects output)
  add_library(${target} SHARED $<TARGET_OBJECTS:${objects}>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
  # Every symbol resolved at link time; not with clang's fuzzing instrumentation, whose runtime
  # is linked only into the fuzz programs.
  if(NOT KTL_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# ktl_jvm_copy(<library>): <library>_jvm, a static, position-independent copy of a project library
# that links nothing of the project, compiled without sanitizers and with hidden visibility, for
# the JVM copies of the native libraries (made once, however many libraries link it).
function(ktl_jvm_copy lib)
  if(TARGET ${lib}_jvm)
    return()
  endif()
  get_target_property(srcs ${lib} SOURCES)
  add_library(${lib}_jvm STATIC ${srcs})
  target_include_directories(${lib}_jvm PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib}_jvm PRIVATE -fno-sanitize=all)
  target_link_libraries(${lib}_jvm PUBLIC Threads::Threads)
  set_target_properties(${lib}_jvm PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(ktl_jni_library name)
  cmake_parse_arguments(A "" "OUTPUT;EXPORTS" "DEPS" ${ARGN})
  ktl_jni_objects(${name}_obj)
  ktl_jni_shared(${name} ${name}_obj ${A_OUTPUT})
  if(A_DEPS)
    target_link_libraries(${name}_obj PUBLIC ${A_DEPS})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  endif()

  if(KTL_SANITIZE OR KTL_FUZZ)
    ktl_jni_objects(${name}_jvm_obj)
    target_compile_options(${name}_jvm_obj PRIVATE -fno-sanitize=all)
    ktl_jni_shared(${name}_jvm ${name}_jvm_obj ${A_OUTPUT})
    target_link_options(${name}_jvm PRIVATE -fno-sanitize=all)
    set_target_properties(${name}_jvm PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/jvm)
    foreach(dep IN LISTS A_DEPS)
      ktl_jvm_copy(${dep})
      target_link_libraries(${name}_jvm PRIVATE ${dep}_jvm)
    endforeach()
    if(A_DEPS)
      target_link_options(${name}_jvm PRIVATE -Wl,--exclude-libs,ALL)
    endif()
  else()
    add_library(${name}_jvm ALIAS ${name})
  endif()

  if(KTL_TESTS AND NOT KTL_FUZZ)
    set(libs ${name})
    if(KTL_SANITIZE)
      list(APPEND libs ${name}_jvm)
    endif()
    foreach(lib IN LISTS libs)
      add_test(NAME ${lib}_exports COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${lib}>
               -DEXPECTED=${A_EXPORTS} -P ${PROJECT_SOURCE_DIR}/jni/testing/CheckExports.cmake)
    endforeach()
  endif()
endfunction()

function(ktl_java_test name)
  if(NOT KTL_TESTS OR KTL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "JVM_LIBRARY;MAIN" "SOURCES;ARGS" ${ARGN})
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/${name}_classes)
  set(stamp ${classes}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${classes}
    COMMAND ${KTL_JAVAC} -Xlint:all -Werror -d ${classes} ${A_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${A_SOURCES} VERBATIM COMMENT "Compiling the Java harness ${name}")
  add_custom_target(${name}_java ALL DEPENDS ${stamp} ${A_JVM_LIBRARY})
  add_test(NAME ${name}
    COMMAND ${KTL_JAVA} -Xcheck:jni -Djava.library.path=$<TARGET_FILE_DIR:${A_JVM_LIBRARY}>
            -cp ${classes} ${A_MAIN} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120
    FAIL_REGULAR_EXPRESSION "WARNING in native method|FATAL ERROR in native method|FAILED")
endfunction()
