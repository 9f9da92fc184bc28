# OrvixLink, the station's one way to the overlay: its core and lifecycle,
# the stream layer, the local control bridge on its own thread, the bitrate hint and the
# stored network key.
tarvex_qt_library(tarvex_link
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/orvix_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orvix_link_streams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_bridge_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orvix_link_bcr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orvix_link_keys.cpp
  DEPS
    Qt6::Core
    Qt6::Network
    tarvex_station_base
    tarvex_ssh_tunnel
  PRIVATE_DEPS
    tarvex_orvix_log
    tarvex_realtime_thread
    tarvex_secret_store
    orvix_engine
    orvix_config
    orvix_sysutil
    orvix_secretkey
    orvix_protocol
)
