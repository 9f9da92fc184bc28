# The tile panel and the device list: on their own, and against the real
# link with the test coordinator and test boards.
tarvex_qt_test(tarvex_tiles_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tiles_overlay_test.cpp
  LIBS tarvex_tiles tarvex_link_test_support
)
