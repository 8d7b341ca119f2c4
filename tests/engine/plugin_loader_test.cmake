# Test plug-ins, built into a folder of their own that the test finds by path, by bare name
# (the folder is on the test program's run path) and as an installation (ZOVZELTK_BASE with
# lib64/). The folder reaches the test as a compile definition.
set(plugin_dir ${CMAKE_CURRENT_BINARY_DIR}/plugin_fixtures)
set(plugin_variants good "" no_distributor "NO_DISTRIBUTOR" failing_distributor "DIST_RESULT=3")
set(plugin_targets)
while(plugin_variants)
  list(POP_FRONT plugin_variants variant defs)
  set(t fixture_plugin_${variant})
  add_library(${t} MODULE ${CMAKE_CURRENT_LIST_DIR}/fixtures/test_plugin.c)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/engine)
  if(defs)
    target_compile_definitions(${t} PRIVATE ${defs})
  endif()
  set_target_properties(${t} PROPERTIES PREFIX "" OUTPUT_NAME ${variant}_plugin
                        LIBRARY_OUTPUT_DIRECTORY ${plugin_dir})
  list(APPEND plugin_targets ${t})
endwhile()
zeltk_add_gtest(engine_plugin_loader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_loader_test.cpp LIBS zeltk_engine)
target_compile_definitions(engine_plugin_loader_test PRIVATE
  ZELTK_PLUGIN_DIR="${plugin_dir}" ZELTK_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
set_property(TARGET engine_plugin_loader_test APPEND PROPERTY BUILD_RPATH ${plugin_dir})
add_dependencies(engine_plugin_loader_test ${plugin_targets} mirror)
