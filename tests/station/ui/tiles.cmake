# The tile panel and the device list: on their own, and against the real
# link with the test coordinator and test boards.
tarvex_qt_test(tarvex_tiles_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tiles_overlay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiles_link_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiles_dialog_test.cpp
  LIBS tarvex_tiles tarvex_settings_dialog tarvex_dialogs tarvex_link_test_support orvix_config
)
