# The SSH tunnel: on its own against a board the test plays frame by frame,
# and end to end with a real ssh and sshd through the link, the engine and
# the test board.
tarvex_qt_test(tarvex_ssh_tunnel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_tunnel_test.cpp
  LIBS tarvex_ssh_tunnel tarvex_ssh_frames tarvex_station_base Qt6::Network
)
# The sshd helper is the console tests' own.
tarvex_qt_test(tarvex_ssh_tunnel_link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_tunnel_link_test.cpp
  LIBS tarvex_link_test_support orvssh_test_support
)
