# RC packet pacing through the RC link client and the MAVLink parse rate.
# The joystick is the tests' scripted one, so this needs the test targets.
if(TARGET tarvex_crossfire_fakehid AND TARGET tarvex_test_mavlink_source)
  add_executable(tarvex_rc_bench ${CMAKE_CURRENT_LIST_DIR}/rc_bench.cpp)
  target_link_libraries(tarvex_rc_bench PRIVATE
    tarvex_crossfire_fakehid tarvex_joystick_fakehid tarvex_fake_hidapi tarvex_mavlink tarvex_test_mavlink_source)
  orvix_warnings(tarvex_rc_bench)
endif()
