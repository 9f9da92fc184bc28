# The link against the test coordinator and test boards on loopback with
# the real engine: its core, the bridge, the streams and the bitrate hint.
add_library(tarvex_link_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/link_fixture.cpp)
target_link_libraries(tarvex_link_test_support PUBLIC
  tarvex_link tarvex_station_base orvix_test_board orvix_test_coordinator orvix_config
  Qt6::Network Qt6::Test GTest::gtest)
orvix_warnings(tarvex_link_test_support)

tarvex_qt_test(tarvex_link_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/orvix_link_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orvix_link_bridge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orvix_link_streams_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orvix_link_bcr_test.cpp
  LIBS tarvex_link_test_support
)

# The lines written only with verbose diagnostics: a program of its own,
# since the switch is read once per process.
tarvex_qt_test(tarvex_link_verbose_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/orvix_link_verbose_test.cpp
  LIBS tarvex_link_test_support
)
