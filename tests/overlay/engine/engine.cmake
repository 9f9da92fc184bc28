# The engine against the test coordinator on loopback, and its state files;
# its batch send also across a narrow path between two namespaces (skipped
# where namespaces cannot be made).
orvix_test(orvix_engine_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/directory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pins_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_packets_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/send_path_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netns_topology.cpp
  LIBS
    orvix_engine
    orvix_test_coordinator
    orvix_test_netns
    orvix_sysutil
)

# Tunnel mode: its decisions on the engine state, and engines with real
# adapters in network namespaces of their own (skipped where that is not
# possible), plus the name probe against the test coordinator.
orvix_test(orvix_tunnel_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netns_topology.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tunnel_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tunnel_adapter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cpp
  LIBS
    orvix_engine
    orvix_test_coordinator
    orvix_test_board
    orvix_test_netns
    orvix_netcfg
    orvix_secretkey
    orvix_sysutil
)

# The peers: the table, hole punching, sessions, the data path and the relay,
# on the engine state and end to end against the test board.
orvix_test(orvix_engine_peers_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peers_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peers_replay_test.cpp
  LIBS
    orvix_engine
    orvix_test_coordinator
    orvix_test_board
    orvix_test_peer_socket
    orvix_sysutil
)

# The station and a board each behind a masquerading router namespace, the
# coordinator in a public one (skipped where namespaces cannot be made).
orvix_test(orvix_engine_nat_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netns_topology.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nat_test.cpp
  LIBS
    orvix_engine
    orvix_test_coordinator
    orvix_test_board
    orvix_test_netns
    orvix_sysutil
)
