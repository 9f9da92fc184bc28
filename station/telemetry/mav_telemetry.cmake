# The MAVLink telemetry record, its display names and the parser that
# fills it from the board's frames.
tarvex_qt_library(tarvex_mavlink
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gps_fix_name.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_mode_name.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_parser.cpp
  DEPS
    Qt6::Core
)
