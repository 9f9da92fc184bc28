# The RC link client and the datagrams it speaks, over a joystick unit of
# the caller's choice (the program's, or the tests' over their hidapi
# stand-in).
function(tarvex_crossfire_library name joystick)
  tarvex_qt_library(${name}
    SOURCES
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/control_messages.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/crossfire_client.cpp
    DEPS
      Qt6::Core
      Qt6::Network
      tarvex_station_base
      tarvex_realtime_thread
      ${joystick}
  )
endfunction()

tarvex_crossfire_library(tarvex_crossfire tarvex_joystick)
