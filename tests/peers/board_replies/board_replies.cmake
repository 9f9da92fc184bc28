# The board's answers on the RC link as pure functions, for the test board
# and the station's RC client tests.
orvix_library(tarvex_test_board_replies
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_replies.cpp
)
