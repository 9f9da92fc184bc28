# The main window in-process against the test coordinator and the boards
# that serve a session, over the scripted hidapi's joystick.
tarvex_main_window_library(tarvex_main_window_fakehid tarvex_joystick_fakehid tarvex_crossfire_fakehid)

add_library(tarvex_main_window_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/main_window_fixture.cpp)
target_link_libraries(tarvex_main_window_test_support PUBLIC
  tarvex_main_window_fakehid tarvex_link_test_support tarvex_test_station_board tarvex_fake_hidapi tarvex_tiles
  PkgConfig::TARVEX_GST Qt6::Test GTest::gtest)
orvix_warnings(tarvex_main_window_test_support)

tarvex_qt_test(tarvex_main_window_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/main_window_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_feed_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_telemetry_log_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/peers/video_source/glib_leak_suppressions.cpp
  LIBS tarvex_main_window_test_support tarvex_update_test_support tarvex_test_mavlink_source
)
