# Programs for the linked-library probe: against a stub "libmpi.so" under a folder named
# mpich2, against one elsewhere, and a static one.
set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/probe_fixtures)
set(probe_targets)
foreach(flavour mpich2 plain)
  add_library(probe_mpi_${flavour} SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/mpi_stub.c)
  set_target_properties(probe_mpi_${flavour} PROPERTIES OUTPUT_NAME mpi
                        LIBRARY_OUTPUT_DIRECTORY ${probe_dir}/${flavour})
  add_executable(probe_prog_${flavour} ${CMAKE_CURRENT_LIST_DIR}/fixtures/linked_prog.c)
  target_compile_definitions(probe_prog_${flavour} PRIVATE WITH_STUB)
  target_link_libraries(probe_prog_${flavour} PRIVATE probe_mpi_${flavour})
  set_target_properties(probe_prog_${flavour} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${probe_dir})
  list(APPEND probe_targets probe_prog_${flavour})
endforeach()
add_executable(probe_prog_static ${CMAKE_CURRENT_LIST_DIR}/fixtures/linked_prog.c)
target_link_options(probe_prog_static PRIVATE -static)
# A sanitizer runtime cannot be linked statically; the probe only reads the program's file.
zeltk_no_sanitizer(probe_prog_static)
set_target_properties(probe_prog_static PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${probe_dir})
list(APPEND probe_targets probe_prog_static)

zeltk_add_gtest(engine_linked_with_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linked_with_test.cpp LIBS zeltk_engine)
target_compile_definitions(engine_linked_with_test PRIVATE ZELTK_PROBE_DIR="${probe_dir}")
add_dependencies(engine_linked_with_test ${probe_targets})
