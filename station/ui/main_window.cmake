# The main window and the board session over a joystick and RC client of
# the caller's choice (the program's, or the tests' over their hidapi
# stand-in), with the icon and logo it embeds.
function(tarvex_main_window_library name joystick crossfire)
  tarvex_qt_library(${name}
    SOURCES
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main_window.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main_window_session.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main_window_ping.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main_window_hud.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main_window_commands.cpp
    DEPS
      Qt6::Widgets
      tarvex_link
      tarvex_video
      ${joystick}
      ${crossfire}
      tarvex_mavlink
      tarvex_telem_log
      tarvex_overlays
      tarvex_dialogs
      tarvex_tiles
      tarvex_settings_dialog
      tarvex_update_manager
      tarvex_keep_awake
      tarvex_detector
      tarvex_station_base
  )
  qt_add_resources(${name} ${name}_resources
    PREFIX /
    BASE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/resources
    FILES
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/resources/icon.ico
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/resources/logo.jpg
  )
endfunction()

tarvex_main_window_library(tarvex_main_window tarvex_joystick tarvex_crossfire)
