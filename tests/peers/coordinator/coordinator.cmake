# The test coordinator: the server side of the overlay protocol for the
# engine's tests and the local demo network. It links only the wire codec
# and the crypto layer, never the engine, so that it checks the engine
# instead of agreeing with it by construction.
orvix_library(orvix_test_coordinator
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_coordinator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/directory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/discover.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_root.cpp
  DEPS
    orvix_test_peer_socket
    orvix_messages
    orvix_protocol
    orvix_crypto
    orvix_x25519
    orvix_secretkey
    Threads::Threads
)

add_executable(test-coordinator ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(test-coordinator PRIVATE orvix_test_coordinator)
orvix_warnings(test-coordinator)

orvix_test(test_coordinator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_coordinator_test.cpp
  LIBS orvix_test_coordinator
)
