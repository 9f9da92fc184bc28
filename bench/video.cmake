# The latency the station's video receive path adds, from the RTP packet
# leaving the test board's video source to the frame's paint.
if(TARGET tarvex_video AND TARGET orvix_test_video_source)
  add_executable(tarvex_video_latency_bench ${CMAKE_CURRENT_LIST_DIR}/video_latency_bench.cpp)
  target_link_libraries(tarvex_video_latency_bench PRIVATE tarvex_video orvix_test_video_source)
  set_target_properties(tarvex_video_latency_bench PROPERTIES AUTOMOC ON)
  orvix_warnings(tarvex_video_latency_bench)
endif()
