# The UDP socket both test peers speak through.
orvix_library(orvix_test_peer_socket
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_socket_linux.cpp
  DEPS
    orvix_protocol
)

orvix_test(test_peer_socket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_socket_test.cpp
  LIBS orvix_test_peer_socket
)
