# The catalog test also reads the catalog built from the project's message sources.
zeltk_add_gtest(engine_catalog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalog_test.cpp
                LIBS zeltk_engine)
target_compile_definitions(engine_catalog_test PRIVATE
  ZELTK_TEST_CATALOG_DIR="${CMAKE_BINARY_DIR}/nls")
add_dependencies(engine_catalog_test zeltk_catalog)
