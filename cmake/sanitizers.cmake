# Sanitizer builds. One switch each:
#   -DZELTK_ASAN=ON  address and undefined-behaviour checks, leak detection on
#   -DZELTK_TSAN=ON  data-race checks
# Everything (product, platform services, tests and fixtures) is built with the one chosen.
# Every process a test starts inherits the runtime options below, and each report also lands
# as a file in ${ZELTK_SANITIZER_REPORTS}, so a report of a child whose exit status a test
# does not look at (an agent, a server, a task) is seen too; the CI steps fail on any file
# there. A test program learns its build's sanitizer from tests/common/sanitizer.h, and a
# check that cannot hold under it is skipped with the reason printed.
option(ZELTK_ASAN "Build and test with the address and undefined-behaviour sanitizers" OFF)
option(ZELTK_TSAN "Build and test with the thread sanitizer" OFF)
# -DZELTK_FUZZ=ON (with clang): the libFuzzer targets of tests/fuzz, over a product built
# with coverage and the address and undefined-behaviour checks (scripts/ci-fuzz).
option(ZELTK_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(ZELTK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELTK_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(ZELTK_ASAN ON)
endif()
if(ZELTK_ASAN AND ZELTK_TSAN)
  message(FATAL_ERROR "ZELTK_ASAN and ZELTK_TSAN exclude each other: one build dir each")
endif()

# Every test's time limit is multiplied by this: a sanitizer build runs several times slower,
# and its replays run with more seeds (scripts/ci-replay).
if(ZELTK_ASAN OR ZELTK_TSAN OR ZELTK_FUZZ)
  set(ZELTK_TEST_TIMEOUT_SCALE 4 CACHE STRING "factor of every test's time limit")
else()
  set(ZELTK_TEST_TIMEOUT_SCALE 1 CACHE STRING "factor of every test's time limit")
endif()

set(ZELTK_SANITIZER "")
set(ZELTK_SANITIZER_ENV "")
set(ZELTK_SANITIZER_RUNTIME "")
set(ZELTK_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
set(ZELTK_SANITIZER_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/sanitizers)

if(ZELTK_ASAN)
  set(ZELTK_SANITIZER address)
  set(san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
                -fno-omit-frame-pointer)
  if(ZELTK_FUZZ)
    list(APPEND san_flags -fsanitize=fuzzer-no-link)
  endif()
  set(runtime_name libasan.so)
  # strict_init_order / check_initialization_order: static constructors that read another
  # file's globals. detect_odr_violation stays at its default (1).
  set(ZELTK_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_exe_name=1:log_path=${ZELTK_SANITIZER_REPORTS}/asan"
    "LSAN_OPTIONS=suppressions=${ZELTK_SANITIZER_SUPPRESSIONS}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_exe_name=1:log_path=${ZELTK_SANITIZER_REPORTS}/ubsan")
elseif(ZELTK_TSAN)
  set(ZELTK_SANITIZER thread)
  set(san_flags -fsanitize=thread -fno-omit-frame-pointer)
  set(runtime_name libtsan.so)
  # async and remote bind their thread functions with dlopen, out of the sanitizer's sight;
  # this build binds them at link time.
  set(ZELTK_VREL_DIRECT_PTHREADS ON CACHE BOOL "the I/O modules bind their thread functions at link time")
  set(ZELTK_SANITIZER_ENV
    "TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:suppressions=${ZELTK_SANITIZER_SUPPRESSIONS}/tsan.supp:log_exe_name=1:log_path=${ZELTK_SANITIZER_REPORTS}/tsan")
endif()

if(ZELTK_SANITIZER)
  add_compile_options(${san_flags})
  # The instrumentation hides from gcc's flow analysis what the plain build shows it, and
  # these two warnings then fire on sound code (std::regex, a bounded strncpy); the plain
  # build keeps them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-truncation)
  endif()
  add_link_options(${san_flags})
  # The sanitizer's dlopen interceptor becomes the caller that the loader takes the run path
  # from, so a bare plug-in name would no longer be found through a program's DT_RUNPATH.
  # An old-style DT_RPATH is searched along the whole chain of loaders up to the program.
  add_link_options(-Wl,--disable-new-dtags)
  # gcc's runtime library is shared and goes first in LD_PRELOAD when a test preloads a
  # library of its own (the counting shim): the address sanitizer refuses to start otherwise.
  # clang links its runtime into each program.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_name}
                    OUTPUT_VARIABLE ZELTK_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${ZELTK_SANITIZER_RUNTIME}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${runtime_name}")
    endif()
  endif()
  # Open to every user, as /tmp is: tests run programs under other user ids (zeltstat
  # without privileges, the credential tool), and their reports must land too.
  file(MAKE_DIRECTORY ${ZELTK_SANITIZER_REPORTS})
  execute_process(COMMAND chmod 1777 ${ZELTK_SANITIZER_REPORTS})
  message(STATUS "Sanitizer build (${ZELTK_SANITIZER}); reports land in ${ZELTK_SANITIZER_REPORTS}")
endif()

# zeltk_preload_list(<var> <library>...): the LD_PRELOAD value that loads the libraries into
# a program of this build (the sanitizer's runtime first when there is one).
function(zeltk_preload_list var)
  set(libs ${ZELTK_SANITIZER_RUNTIME} ${ARGN})
  list(JOIN libs ":" value)
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# zeltk_no_sanitizer(<target>): builds a fixture without the sanitizer, for what cannot
# carry one (a statically linked program).
function(zeltk_no_sanitizer target)
  if(ZELTK_SANITIZER)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()
