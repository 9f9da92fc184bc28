# The board choosers: the tile panel over the video and the list dialog.
# They talk to the link and hand a chosen board to their owner.
tarvex_qt_library(tarvex_tiles
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tiles_overlay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiles_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiles_key.cpp
  DEPS
    Qt6::Widgets
    tarvex_link
  PRIVATE_DEPS
    tarvex_dialogs
    tarvex_settings_dialog
)
