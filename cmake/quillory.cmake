# Helpers that every folder uses to declare its modules, tests, benchmarks and
# fuzzers. A module is one static library per source folder
# (quillory_<folder>_<module>); the folder's own target (quillory_base,
# quillory_core, …) is an interface library that links all of its modules.

# Precompiled headers: the standard library, Asio's coroutine headers and the
# JSON library are what most units of the tree parse (two thirds include the
# JSON library, over half Asio, two fifths of them GoogleTest), and what much
# of its compile time went to. A header included by fewer units costs those
# that don't include it more to load than it saves the others. They are built once
# for the libraries (-fPIC), once for the tests (-fPIE, with GoogleTest) and
# once for the other programs (-fPIE), and every target reuses one of those.
# A unit whose macros make a header invalid for it is compiled from the text
# instead (g++ warns with -Winvalid-pch). Not in the clang fuzzing build, whose
# compiler refuses a header built with other options.
option(QUILLORY_PCH "Precompile the headers most units include" ON)
set(QUILLORY_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <nlohmann/json.hpp>)
set(QUILLORY_PCH_TEST_HEADERS ${QUILLORY_PCH_HEADERS} <gtest/gtest.h>)
# Each header for C++ units only (a list inside one expression would be split).
list(TRANSFORM QUILLORY_PCH_HEADERS REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
list(TRANSFORM QUILLORY_PCH_TEST_HEADERS REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
if(QUILLORY_PCH AND NOT QUILLORY_FUZZ)
  set(QUILLORY_PCH_ON TRUE)
  file(WRITE ${PROJECT_BINARY_DIR}/generated/pch.cc "")
  add_library(quillory_pch_lib STATIC ${PROJECT_BINARY_DIR}/generated/pch.cc)
  target_link_libraries(quillory_pch_lib PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(quillory_pch_lib PRIVATE ${QUILLORY_PCH_HEADERS})
  file(WRITE ${PROJECT_BINARY_DIR}/generated/pch_main.cc "int main() { return 0; }\n")
  if(QUILLORY_TESTS)
    add_executable(quillory_pch_test ${PROJECT_BINARY_DIR}/generated/pch_main.cc)
    target_link_libraries(quillory_pch_test PRIVATE Boost::headers nlohmann_json::nlohmann_json
      GTest::gmock GTest::gtest)
    target_precompile_headers(quillory_pch_test PRIVATE ${QUILLORY_PCH_TEST_HEADERS})
  endif()
  # The executables exist only for their headers.
  add_executable(quillory_pch_exe ${PROJECT_BINARY_DIR}/generated/pch_main.cc)
  target_link_libraries(quillory_pch_exe PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(quillory_pch_exe PRIVATE ${QUILLORY_PCH_HEADERS})
endif()

# quillory_pch(<target> <lib|test|exe>): the target's C++ units start from that header.
function(quillory_pch target kind)
  if(QUILLORY_PCH_ON AND TARGET quillory_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM quillory_pch_${kind})
    # The header brings Asio's namespace-scope error categories into every unit.
    target_link_libraries(${target} PRIVATE quillory_boost_impl)
  endif()
endfunction()

# System libraries' process-lifetime allocations are not our leaks: the
# environment of every test of a sanitizer build.
set(QUILLORY_LSAN_ENV "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/lsan.supp:print_suppressions=0")
# Tests start programs with a library of theirs preloaded (the input shim,
# a client with a loader preload). The preload comes before the sanitizer
# runtime in the initial library list, which the runtime refuses unless told
# not to check; the preloaded libraries interpose no allocation function.
# An ENVIRONMENT_MODIFICATION entry: the discovered tests' properties carry
# one ENVIRONMENT value only.
set(QUILLORY_ASAN_ENV_MODIFICATION "ASAN_OPTIONS=set:verify_asan_link_order=0")

# quillory_module(<target> [SOURCES …] [DEPS …] [GROUP <folder target>])
function(quillory_module target)
  cmake_parse_arguments(M "" "GROUP" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    quillory_pch(${target} lib)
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

# quillory_test(<target> LABEL <module label> SOURCES … [DEPS …] [NETNS] [SERIAL | ALONE]
#               [WHOLE_APP [SANITIZED]] [TIMEOUT <s>])
# A GoogleTest program; each test case becomes a CTest test carrying the label.
# NETNS links the main that moves the whole test program into a fresh network
# namespace with only loopback up, so no packet of it leaves the machine.
# SERIAL takes a slot of the small pool of heavy tests (two whole apps, the
# root daemon), which run a few at a time beside the light ones. ALONE runs
# with no other test at all: the desktops whose accessibility registration
# times out on a loaded machine.
# WHOLE_APP marks a program that runs the built desktop app with its web view:
# it is built after the app and the stub GL libraries, and gets their paths as
# QUILLORY_APP_EXE, QUILLORY_STUB_EGL_DIR and QUILLORY_STUB_GLES, and the
# leak suppressions for a sanitized app as QUILLORY_LSAN_SUPPRESSIONS. Their
# stub EGL opens the system's EGL with RTLD_DEEPBIND, which the sanitizer
# runtime refuses, so such programs are left out of sanitizer builds; those
# marked SANITIZED stay in the AddressSanitizer build, where they run the
# sanitized app and the stub opens the system's EGL without it (app/shell/gl_probe).
function(quillory_test target)
  if(NOT QUILLORY_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS;SERIAL;ALONE;WHOLE_APP;SANITIZED" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(T_WHOLE_APP AND (QUILLORY_TSAN OR (QUILLORY_SANITIZE AND NOT T_SANITIZED)))
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  quillory_pch(${target} test)
  # A test's own code drives and checks; the modules it tests keep the build's
  # optimization. -O1 takes a quarter less time to compile than -O2.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  if(T_NETNS)
    set(main quillory_testing_netns_main)
  else()
    set(main quillory_testing_main)
  endif()
  target_link_libraries(${target} PRIVATE ${T_DEPS} ${main} GTest::gmock GTest::gtest)
  if(T_WHOLE_APP)
    target_compile_definitions(${target} PRIVATE
      QUILLORY_APP_EXE="$<TARGET_FILE:quillory>"
      QUILLORY_STUB_EGL_DIR="${PROJECT_BINARY_DIR}/app/shell/gl_probe/stub_egl_app"
      QUILLORY_STUB_GLES="${PROJECT_BINARY_DIR}/app/shell/gl_probe/stub_egl/libGLESv2.so.2"
      QUILLORY_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/testing/lsan.supp")
    add_dependencies(${target} quillory quillory_app_stub_egl_app quillory_app_stub_gles_full)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    # A slot of the small `serial` pool (quillory_test_pools), and first in line:
    # these are the longest tests, so the light ones fill the time beside them.
    list(APPEND props RESOURCE_GROUPS "serial:1" COST 1000)
  elseif(T_ALONE)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(QUILLORY_SANITIZE)
    list(APPEND props ENVIRONMENT "${QUILLORY_LSAN_ENV}" ENVIRONMENT_MODIFICATION "${QUILLORY_ASAN_ENV_MODIFICATION}")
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
  quillory_pch(${target} exe)
  target_link_libraries(${target} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY QUILLORY_BENCHMARKS ${target})
endfunction()

# quillory_fuzzer(<target> SOURCES … [DEPS …]): a libFuzzer target. The clang
# fuzzing build (QUILLORY_FUZZ=ON) builds it for `make fuzz` and `make fuzz-long`;
# every other build with tests links the same sources to the replay main
# (<target>_replay) and runs it as the test fuzz:<target> over the target's seed
# folder (testdata/fuzz/<target> beside its CMakeLists.txt or its first source).
function(quillory_fuzzer target)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUILLORY_FUZZ)
    if(QUILLORY_TESTS AND NOT QUILLORY_TSAN)
      add_executable(${target}_replay ${F_SOURCES})
      quillory_pch(${target}_replay exe)
      target_link_libraries(${target}_replay PRIVATE ${F_DEPS} quillory_testing_fuzz_replay_main)
      set(seeds "")
      list(GET F_SOURCES 0 first)
      get_filename_component(first_dir "${CMAKE_CURRENT_SOURCE_DIR}/${first}" DIRECTORY)
      foreach(dir IN ITEMS "${CMAKE_CURRENT_SOURCE_DIR}" "${first_dir}")
        if(IS_DIRECTORY "${dir}/testdata/fuzz/${target}" AND NOT seeds)
          set(seeds "${dir}/testdata/fuzz/${target}")
        endif()
      endforeach()
      add_test(NAME fuzz:${target} COMMAND ${target}_replay ${seeds})
      set_tests_properties(fuzz:${target} PROPERTIES LABELS fuzz TIMEOUT 300)
      if(QUILLORY_SANITIZE)
        set_tests_properties(fuzz:${target} PROPERTIES ENVIRONMENT
          "${QUILLORY_LSAN_ENV}")
      endif()
    endif()
    return()
  endif()
  add_executable(${target} ${F_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUILLORY_FUZZERS ${target})
endfunction()

# The tests marked SERIAL run two whole apps or the root daemon each: a quarter
# of the cores of them at once, at least one
# (QUILLORY_SERIAL_SLOTS overrides). ctest reads the pool from the build tree,
# so a plain `ctest -j N` keeps it too.
function(quillory_test_pools)
  if(NOT QUILLORY_TESTS)
    return()
  endif()
  if(NOT QUILLORY_SERIAL_SLOTS)
    # nproc, not the host's core count: a run confined to some cores gets fewer.
    execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE)
    math(EXPR slots "${cores} / 4")
    if(slots LESS 1)
      set(slots 1)
    endif()
  else()
    set(slots ${QUILLORY_SERIAL_SLOTS})
  endif()
  set(spec ${PROJECT_BINARY_DIR}/test-pools.json)
  file(WRITE ${spec}
    "{\"version\": {\"major\": 1, \"minor\": 0},\n"
    " \"local\": [{\"serial\": [{\"id\": \"0\", \"slots\": ${slots}}]}]}\n")
  set(CTEST_RESOURCE_SPEC_FILE ${spec} PARENT_SCOPE)
  message(STATUS "tests: ${slots} of the serial tests at once")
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
