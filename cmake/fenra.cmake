# fenra_library(name SOURCES ... DEPS ...): one library per component.
function(fenra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# fenra_test(name SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK lock] [TIMEOUT seconds] [TSAN]): a GoogleTest binary
# whose cases are registered with CTest one by one. TSAN: its cases also run under ThreadSanitizer
# (label "tsan", built by the tsan-tests target).
function(fenra_test name)
  cmake_parse_arguments(ARG "TSAN" "RESOURCE_LOCK;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set(props "")
  if(ARG_TSAN)
    list(APPEND ARG_LABELS tsan)
    add_dependencies(tsan-tests ${name})
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# fenra_static_runtime(target): links the program's C++ runtime statically (FENRA_STATIC_LIBS;
# not under the sanitizers, whose runtimes expect the shared one).
function(fenra_static_runtime target)
  if(FENRA_STATIC_LIBS AND NOT FENRA_SANITIZE AND NOT FENRA_TSAN)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
