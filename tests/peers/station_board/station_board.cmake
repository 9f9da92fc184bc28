# What a board's software does for a ground station, over the test board:
# ping and detection answers, and real video and MAVLink telemetry to the
# station that took the board. For the station's tests, the demo board and
# the benchmark; it links no station code.
orvix_library(tarvex_test_station_board
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/station_board.cpp
  DEPS
    orvix_test_board
    orvix_test_video_source
    tarvex_test_mavlink_source
    tarvex_test_board_replies
    Threads::Threads
)
