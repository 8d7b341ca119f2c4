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
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  list(APPEND T_ENV "ZELTK_BUILD_DIR=${CMAKE_BINARY_DIR}" "ZELTK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # gtest_discover_tests flattens a list-valued ENVIRONMENT property, keeping only its first
  # entry; the variables are set by running each test through "cmake -E env" instead.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${T_ENV})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
