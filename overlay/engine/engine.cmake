# The overlay client engine: one thread over a UDP socket, registration and
# heartbeat with the coordinator, the directory, key pins, the peers with
# hole punching, their sessions, data path and relay, the status and,
# without a datagram handler, tunnel mode over the virtual adapter.
orvix_library(orvix_engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/punch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peer_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/datapath.cpp
    ${CMAKE_CURRENT_LIST_DIR}/datagram_batch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tunnel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/routes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tun_path.cpp
    ${CMAKE_CURRENT_LIST_DIR}/address_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/directory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pins.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_root.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_info_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/udp_socket_linux.cpp
  DEPS
    orvix_config
    orvix_messages
    orvix_protocol
    orvix_crypto
    orvix_x25519
    orvix_tun
    Threads::Threads
  PRIVATE_DEPS
    orvix_sysutil
)
