# The engine's snapshot and heartbeat while junk floods its socket.
if(TARGET orvix_test_coordinator)
  add_executable(orvix_engine_flood_bench ${CMAKE_CURRENT_LIST_DIR}/engine_flood_bench.cpp)
  target_link_libraries(orvix_engine_flood_bench PRIVATE orvix_engine orvix_test_coordinator)
  orvix_warnings(orvix_engine_flood_bench)
endif()
