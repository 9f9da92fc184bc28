# The vehicle's side of the station's MAVLink path: an independent frame
# writer, the fixture of frames from another MAVLink implementation, and a
# simulated vehicle that the test board can stream from.
orvix_library(tarvex_test_mavlink_source
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mavlink_frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_vehicle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fixture_frames.cpp
)
target_compile_definitions(tarvex_test_mavlink_source PUBLIC
  TARVEX_MAVLINK_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/fixture/frames.txt")

orvix_test(tarvex_test_mavlink_source_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mavlink_source_test.cpp
  LIBS tarvex_test_mavlink_source
)
