# The link's diagnostic log orvix_log.txt, written by the link and the SSH
# tunnel.
tarvex_qt_library(tarvex_orvix_log
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/orvix_log.cpp
  DEPS
    Qt6::Core
  PRIVATE_DEPS
    tarvex_station_base
)
