# The engine's datagram path against a plain UDP socket pair on loopback,
# direct to a test board and through the test coordinator's relay.
if(TARGET orvix_test_board AND TARGET orvix_test_coordinator)
  add_executable(orvix_datapath_bench ${CMAKE_CURRENT_LIST_DIR}/datapath_bench.cpp)
  target_link_libraries(orvix_datapath_bench PRIVATE orvix_engine orvix_test_board orvix_test_coordinator)
  orvix_warnings(orvix_datapath_bench)
endif()
