# The RC link client over the joystick built on the scripted hidapi.
tarvex_crossfire_library(tarvex_crossfire_fakehid tarvex_joystick_fakehid)

tarvex_qt_test(tarvex_crossfire_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crossfire_client_test.cpp
  LIBS tarvex_crossfire_fakehid tarvex_joystick_fakehid tarvex_fake_hidapi tarvex_test_board_replies
       orvix_test_peer_socket
)

# The RC link and the board's telemetry end to end through the link, the
# engine, the test coordinator and a test board.
add_library(tarvex_rc_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/rc_rig.cpp)
target_link_libraries(tarvex_rc_rig PUBLIC
  tarvex_crossfire_fakehid tarvex_joystick_fakehid tarvex_fake_hidapi tarvex_test_board_replies
  tarvex_link orvix_test_board Qt6::Network Qt6::Test)
orvix_warnings(tarvex_rc_rig)

# Another program of the machine at the bridge, run as nobody by the tests.
add_executable(tarvex_bridge_intruder ${CMAKE_CURRENT_LIST_DIR}/bridge_intruder.cpp)
orvix_warnings(tarvex_bridge_intruder)

tarvex_qt_test(tarvex_rc_end_to_end_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rc_end_to_end_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bridge_clients_test.cpp
  LIBS tarvex_rc_rig tarvex_link_test_support tarvex_mavlink tarvex_test_mavlink_source orvix_test_netns
)
target_compile_definitions(tarvex_rc_end_to_end_test PRIVATE BRIDGE_INTRUDER="$<TARGET_FILE:tarvex_bridge_intruder>")
add_dependencies(tarvex_rc_end_to_end_test tarvex_bridge_intruder)
