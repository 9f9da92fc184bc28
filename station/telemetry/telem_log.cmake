# The telemetry log writer: one telem_logs/telem_<date and time>.tlog per run.
tarvex_qt_library(tarvex_telem_log
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/telem_log.cpp
  DEPS
    Qt6::Core
  PRIVATE_DEPS
    tarvex_station_base
)
