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
# The combo box arrow and the check mark its style sheet draws.
qt_add_resources(tarvex_settings_dialog tarvex_settings_dialog_resources
  PREFIX /settings
  BASE ${CMAKE_CURRENT_LIST_DIR}/resources
  FILES
    ${CMAKE_CURRENT_LIST_DIR}/resources/combo_arrow.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/combo_arrow@2x.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/check_mark.png
    ${CMAKE_CURRENT_LIST_DIR}/resources/check_mark@2x.png
)

# UndefinedBehaviorSanitizer's type check of a call into Qt's QIODevice
# (the socket's error text) misfires in clang's tree against Debian's g++-built
# Qt when every descriptor is in use; the dialog's own code stays checked
# otherwise.
if(ORVIX_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/settings_dialog.cpp
    TARGET_DIRECTORY tarvex_settings_dialog PROPERTIES COMPILE_OPTIONS -fno-sanitize=vptr)
endif()
