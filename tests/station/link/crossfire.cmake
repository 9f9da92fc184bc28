# The RC link client over the joystick built on the scripted hidapi.
tarvex_crossfire_library(tarvex_crossfire_fakehid tarvex_joystick_fakehid)

tarvex_qt_test(tarvex_crossfire_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crossfire_client_test.cpp
  LIBS tarvex_crossfire_fakehid tarvex_joystick_fakehid tarvex_fake_hidapi tarvex_test_board_replies
)
