# The board settings dialog against the real link, the test coordinator
# and a test board with its settings service; the board update check
# against a local HTTPS server with a test CA.
tarvex_qt_test(tarvex_settings_dialog_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_dialog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_board_update_test.cpp
  LIBS tarvex_settings_dialog tarvex_update_manager tarvex_link_test_support tarvex_update_test_support
)
