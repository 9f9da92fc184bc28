# The station's SSH tunnel: local SSH clients carried to the active board
# as channels of SSH frames on stream 4.
tarvex_qt_library(tarvex_ssh_tunnel
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ssh_tunnel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_tunnel_frames.cpp
  DEPS
    Qt6::Core
    Qt6::Network
    tarvex_ssh_admission
  PRIVATE_DEPS
    tarvex_orvix_log
    tarvex_ssh_frames
    tarvex_station_base
)
