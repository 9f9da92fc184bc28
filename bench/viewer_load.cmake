# The viewer on a 24-hour log from the station's writer: load time, memory
# and the cost of each seek step. Needs the tests' log writer helper.
if(TARGET tarvex_viewer_core AND TARGET tarvex_viewer_station_log)
  add_executable(tarvex_viewer_bench ${CMAKE_CURRENT_LIST_DIR}/viewer_load_bench.cpp)
  target_link_libraries(tarvex_viewer_bench PRIVATE tarvex_viewer_core tarvex_viewer_station_log Qt6::Test)
  orvix_warnings(tarvex_viewer_bench)
endif()
