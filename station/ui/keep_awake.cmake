# Keeping the display or the system awake through the desktop's inhibit
# services on the session bus.
find_package(Qt6 REQUIRED COMPONENTS DBus)

tarvex_qt_library(tarvex_keep_awake
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keep_awake.h
    ${CMAKE_CURRENT_LIST_DIR}/keep_awake_dbus.cpp
  DEPS
    Qt6::Core
    Qt6::DBus
  PRIVATE_DEPS
    tarvex_station_base
)
