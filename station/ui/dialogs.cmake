# The shared message-box treatment and the small modal dialogs: network key
# entry and direct connection by IP. They only collect text; their callers
# check it and talk to the link.
tarvex_qt_library(tarvex_dialogs
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_box.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/activation_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/direct_connect_dialog.cpp
  DEPS
    Qt6::Widgets
)
