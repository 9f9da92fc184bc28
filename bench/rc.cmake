# RC packet pacing through the RC link client and the MAVLink parse rate.
# The joystick is the tests' scripted one, so this needs the test targets.
if(TARGET tarvex_crossfire_fakehid AND TARGET tarvex_test_mavlink_source)
  add_executable(tarvex_rc_bench ${CMAKE_CURRENT_LIST_DIR}/rc_bench.cpp)
  target_link_libraries(tarvex_rc_bench PRIVATE
    tarvex_crossfire_fakehid tarvex_joystick_fakehid tarvex_fake_hidapi tarvex_mavlink tarvex_test_mavlink_source
    tarvex_realtime_thread orvix_test_peer_socket)
  orvix_warnings(tarvex_rc_bench)
endif()

# RC jitter at the test board during a whole session in one process: link,
# engine and bridge, test coordinator and board, 1080p30 video decoded and
# painted, telemetry, ping, and the RC client on the scripted joystick.
if(TARGET tarvex_rc_rig AND TARGET tarvex_video AND TARGET orvix_test_video_source)
  add_executable(tarvex_rc_session_bench ${CMAKE_CURRENT_LIST_DIR}/rc_session_bench.cpp)
  target_link_libraries(tarvex_rc_session_bench PRIVATE
    tarvex_rc_rig tarvex_link tarvex_video tarvex_mavlink tarvex_test_mavlink_source orvix_test_video_source
    orvix_test_coordinator tarvex_realtime_thread Qt6::Widgets)
  orvix_warnings(tarvex_rc_session_bench)
endif()
