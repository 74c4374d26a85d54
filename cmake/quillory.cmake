# Helpers that every folder uses to declare its modules, tests, benchmarks and
# fuzzers. A module is one static library per source folder
# (quillory_<folder>_<module>); the folder's own target (quillory_base,
# quillory_core, …) is an interface library that links all of its modules.

# quillory_module(<target> [SOURCES …] [DEPS …] [GROUP <folder target>])
function(quillory_module target)
  cmake_parse_arguments(M "" "GROUP" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(M_GROUP)
    set_property(GLOBAL APPEND PROPERTY QUILLORY_GROUP_${M_GROUP} ${target})
  endif()
endfunction()

# quillory_group(<folder target>): the interface library over the folder's modules.
function(quillory_group name)
  get_property(members GLOBAL PROPERTY QUILLORY_GROUP_${name})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${members})
endfunction()

# quillory_test(<target> LABEL <module label> SOURCES … [DEPS …] [NETNS] [SERIAL]
#               [WHOLE_APP [SANITIZED]] [TIMEOUT <s>])
# A GoogleTest program; each test case becomes a CTest test carrying the label.
# NETNS links the main that moves the whole test program into a fresh network
# namespace with only loopback up, so no packet of it leaves the machine.
# WHOLE_APP marks a program that runs the built desktop app with its web view:
# it is built after the app and the stub GL libraries, and gets their paths as
# QUILLORY_APP_EXE, QUILLORY_STUB_EGL_DIR and QUILLORY_STUB_GLES, and the
# leak suppressions for a sanitized app as QUILLORY_LSAN_SUPPRESSIONS. Their
# stub EGL opens the system's EGL with RTLD_DEEPBIND, which the sanitizer
# runtime refuses, so such programs are left out of sanitizer builds; those
# marked SANITIZED stay in the AddressSanitizer build, where they run the
# sanitized app and the stub opens the system's EGL without it (app/gl_probe).
function(quillory_test target)
  if(NOT QUILLORY_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS;SERIAL;WHOLE_APP;SANITIZED" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(T_WHOLE_APP AND (QUILLORY_TSAN OR (QUILLORY_SANITIZE AND NOT T_SANITIZED)))
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  if(T_NETNS)
    set(main quillory_testing_netns_main)
  else()
    set(main quillory_testing_main)
  endif()
  target_link_libraries(${target} PRIVATE ${T_DEPS} ${main} GTest::gmock GTest::gtest)
  if(T_WHOLE_APP)
    target_compile_definitions(${target} PRIVATE
      QUILLORY_APP_EXE="$<TARGET_FILE:quillory>"
      QUILLORY_STUB_EGL_DIR="${PROJECT_BINARY_DIR}/app/gl_probe/stub_egl_app"
      QUILLORY_STUB_GLES="${PROJECT_BINARY_DIR}/app/gl_probe/stub_egl/libGLESv2.so.2"
      QUILLORY_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/testing/lsan.supp")
    add_dependencies(${target} quillory quillory_app_stub_egl_app quillory_app_stub_gles_full)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(QUILLORY_SANITIZE)
    # System libraries' process-lifetime allocations are not our leaks.
    list(APPEND props ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/lsan.supp:print_suppressions=0")
  endif()
  if(QUILLORY_TSAN)
    # A report fails the test; testing/tsan.supp says why each entry is there.
    list(APPEND props ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/tsan.supp:second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_LABEL}:"
    PROPERTIES ${props})
endfunction()

# quillory_benchmark(<target> SOURCES … [DEPS …]): a Google Benchmark program,
# built by the `bench` target and run by `make bench`.
function(quillory_benchmark target)
  if(NOT QUILLORY_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY QUILLORY_BENCHMARKS ${target})
endfunction()

# quillory_fuzzer(<target> SOURCES … [DEPS …]): a libFuzzer target, built only
# in the clang fuzzing build (QUILLORY_FUZZ=ON) and run by `make fuzz`.
function(quillory_fuzzer target)
  if(NOT QUILLORY_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${F_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUILLORY_FUZZERS ${target})
endfunction()

# Called once at the end: the `bench` and `fuzzers` targets and the lists the
# Makefile reads to run them.
function(quillory_finish)
  get_property(benches GLOBAL PROPERTY QUILLORY_BENCHMARKS)
  add_custom_target(bench DEPENDS ${benches})
  string(REPLACE ";" "\n" text "${benches}")
  file(WRITE ${PROJECT_BINARY_DIR}/benchmarks.txt "${text}\n")
  get_property(fuzzers GLOBAL PROPERTY QUILLORY_FUZZERS)
  add_custom_target(fuzzers DEPENDS ${fuzzers})
  string(REPLACE ";" "\n" text "${fuzzers}")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzzers.txt "${text}\n")
endfunction()
