# The back-end tests run under the preload shim, which turns raw events into software events.
set(KORV_SHIM_DIR ${CMAKE_BINARY_DIR}/tests/shim)
zeltk_add_gtest(engine_backend_test SOURCES ${src} LIBS zeltk_engine ${CMAKE_DL_LIBS}
  ENV "LD_PRELOAD=${ZELTK_SHIM_PRELOAD}"
      "KORV_TOUCH_PAGES=${KORV_SHIM_DIR}/korv_touch_pages"
  LABELS counter_backend
  TIMEOUT 60)
add_dependencies(engine_backend_test korv_perf_shim korv_touch_pages)
