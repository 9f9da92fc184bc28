# The scheduling of the threads that carry the RC packets.
tarvex_qt_library(tarvex_realtime_thread
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/realtime_thread.cpp
  DEPS
    Qt6::Core
  PRIVATE_DEPS
    tarvex_orvix_log
)
