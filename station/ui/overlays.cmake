# The widgets laid over the video picture: outlined labels, the status bar,
# the sticks, the key help, the overlay buttons, and the HUD (horizon,
# compass tape, GPS and battery readouts).
tarvex_qt_library(tarvex_overlays
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/outlined_label.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status_bar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sticks_overlay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menu_overlay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_buttons.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_level.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_heading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_hud.cpp
  DEPS
    Qt6::Widgets
    tarvex_mavlink
)
