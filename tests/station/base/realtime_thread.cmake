# The RC threads' scheduling, on the threads themselves and on the RC
# client's sender and the control bridge.
tarvex_qt_test(tarvex_realtime_thread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_thread_test.cpp
  LIBS tarvex_realtime_thread tarvex_station_base tarvex_crossfire_fakehid tarvex_joystick_fakehid tarvex_fake_hidapi tarvex_link
)
