# The test board: the board side of the overlay protocol for the engine's
# peer tests, the console's end-to-end SSH tests and the local demo network.
# It links only the wire codec, the crypto layer and X25519, never the
# engine, so that it checks the engine instead of agreeing with it. The
# board's services (control answers, stream producers) sit beside it in
# files of their own.
find_package(nlohmann_json 3 REQUIRED)

orvix_library(orvix_test_board
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_board.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_coordinator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_punch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board_keys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp_link_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_feed.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h264_rtp_sequence.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mavlink_heartbeat.cpp
  DEPS
    orvix_test_peer_socket
    orvix_messages
    orvix_protocol
    orvix_crypto
    orvix_x25519
    orvix_secretkey
    tarvex_ssh_frames
    Threads::Threads
  PRIVATE_DEPS
    nlohmann_json::nlohmann_json
)

add_executable(test-board ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(test-board PRIVATE orvix_test_board)
orvix_warnings(test-board)

if(TARGET orvix_test_coordinator)
  orvix_test(test_board_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_board_test.cpp
    LIBS orvix_test_board orvix_test_coordinator
  )
endif()
