# Shared helpers of the build.
include(GoogleTest)

# zeltk_add_messages(<file.msg>...): a component's message set for the catalog "zeltk.cat".
function(zeltk_add_messages)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY ZELTK_MSG_SOURCES ${abs})
  endforeach()
endfunction()

# Builds zeltk.cat from every registered message source with the system's gencat.
function(zeltk_build_catalog)
  get_property(msgs GLOBAL PROPERTY ZELTK_MSG_SOURCES)
  if(NOT msgs)
    return()
  endif()
  find_program(GENCAT gencat REQUIRED)
  set(cat ${CMAKE_BINARY_DIR}/nls/zeltk.cat)
  add_custom_command(OUTPUT ${cat}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/nls
    COMMAND ${CMAKE_COMMAND} -E remove -f ${cat}
    COMMAND ${GENCAT} ${cat} ${msgs}
    DEPENDS ${msgs} VERBATIM)
  add_custom_target(zeltk_catalog ALL DEPENDS ${cat})
  install(FILES ${cat} DESTINATION ${ZELTK_NLSDIR})
endfunction()

# zeltk_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...]): one GoogleTest binary, its
# cases registered with CTest when the tests run.
function(zeltk_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  # Helpers shared by the test folders are included as "common/...", "shim/...".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${ZELTK_TEST_TIMEOUT_SCALE}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # The sanitizer's options come first, so a test that sets one of them itself has its way.
  set(env ${ZELTK_SANITIZER_ENV} ${T_ENV}
      "ZELTK_BUILD_DIR=${CMAKE_BINARY_DIR}" "ZELTK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # A list-valued ENVIRONMENT property does not survive test discovery (only its first entry
  # is kept); the variables are set by running each test through "cmake -E env" instead.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${env})
  zeltk_discover_tests(${name} ${props})
endfunction()

# zeltk_discover_tests(<target> <test properties>...): registers the cases of a GoogleTest
# binary when ctest starts, as gtest_discover_tests(PRE_TEST) does, except that a binary
# which cannot list its cases becomes one failing test, <target>.ListsItsCases, that shows
# why, instead of an error that stops the whole ctest run before any test has run.
function(zeltk_discover_tests target)
  get_property(executor TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(args "")
  foreach(a ${executor} "$<TARGET_FILE:${target}>" --gtest_list_tests)
    string(APPEND args " [==[${a}]==]")
  endforeach()
  set(props "")
  foreach(p ${ARGN})
    string(APPEND props " [==[${p}]==]")
  endforeach()
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "\
set(exe [==[$<TARGET_FILE:${target}>]==])
set(tests_file [==[${base}_tests.cmake]==])
set(failed_file [==[${base}_unlisted.cmake]==])
if(NOT EXISTS \"\${exe}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS \"\${tests_file}\" OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${exe}\" OR
   NOT \"\${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
  file(REMOVE \"\${tests_file}\" \"\${failed_file}\")
  execute_process(COMMAND ${args} WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
                  TIMEOUT 60 RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    include([==[${_GOOGLETEST_DISCOVER_TESTS_SCRIPT}]==])
    gtest_discover_tests_impl(
      TEST_EXECUTABLE \"\${exe}\"
      TEST_EXECUTOR [==[${executor}]==]
      TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      TEST_PROPERTIES [==[${ARGN}]==]
      CTEST_FILE \"\${tests_file}\"
      TEST_DISCOVERY_TIMEOUT 60)
  else()
    # Not kept as the list: the next run tries again.
    file(WRITE \"\${failed_file}\"
         \"add_test([==[${target}.ListsItsCases]==]${args})\\n\"
         \"set_tests_properties([==[${target}.ListsItsCases]==] PROPERTIES${props})\\n\")
    include(\"\${failed_file}\")
    return()
  endif()
endif()
include(\"\${tests_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
