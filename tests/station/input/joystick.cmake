# The joystick's sources over the scripted hidapi stand-in, and the real
# hidapi against a virtual device where the kernel offers uhid.
orvix_library(tarvex_fake_hidapi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_hidapi/fake_hidapi.cpp
  DEPS tarvex_hidapi_headers Threads::Threads
)
tarvex_joystick_library(tarvex_joystick_fakehid tarvex_fake_hidapi)

tarvex_qt_test(tarvex_joystick_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/joystick_test.cpp
  LIBS tarvex_joystick_fakehid tarvex_fake_hidapi
)

tarvex_qt_test(tarvex_joystick_uhid_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/joystick_uhid_test.cpp
  LIBS tarvex_joystick tarvex_hidapi_headers
)
