add_library(orvssh_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_board.cpp)
target_link_libraries(orvssh_test_support PUBLIC orvssh_core tarvex_ssh_frames Threads::Threads)
orvix_warnings(orvssh_test_support)

orvix_test(orvssh_channels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_channels_test.cpp
  LIBS orvssh_test_support
)
orvix_test(orvssh_channels_board_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_channels_board_test.cpp
  LIBS orvssh_test_support OpenSSL::Crypto
)
