# The MAVLink telemetry record and its display names; the parser joins it.
tarvex_qt_library(tarvex_mavlink
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gps_fix_name.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_mode_name.cpp
  DEPS
    Qt6::Core
)
