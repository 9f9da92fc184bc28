tarvex_qt_test(tarvex_dialogs_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_box_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/activation_dialog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/direct_connect_dialog_test.cpp
  LIBS tarvex_dialogs
)
