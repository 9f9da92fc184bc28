# The owners of local sockets, against real sockets of the unprivileged
# user inside a network namespace of the test's own.
orvix_test(orvix_socket_owners_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/socket_owners_test.cpp
  LIBS orvix_sysutil orvix_test_netns
)
