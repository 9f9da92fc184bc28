# The telemetry log writer's files checked byte for byte.
tarvex_qt_test(tarvex_telem_log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/telem_log_test.cpp
  LIBS tarvex_telem_log tarvex_station_base
)
