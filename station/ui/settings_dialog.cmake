# The board settings dialog: the settings and options documents and their
# widgets, the requests through the link's control bridge and the board's
# replies, and the board's reboot and software update.
tarvex_qt_library(tarvex_settings_dialog
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_documents.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_requests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_board_update.cpp
  DEPS
    Qt6::Widgets
    Qt6::Network
  PRIVATE_DEPS
    tarvex_link
    tarvex_dialogs
    tarvex_update_manager
    tarvex_station_base
)
