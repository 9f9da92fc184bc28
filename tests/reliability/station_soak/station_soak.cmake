# The station soak: a whole station session (link, video with recording,
# joystick and RC, pings, MAVLink and HUD, SSH tunnel) in one offscreen
# program against the test coordinator and a test board behind the
# impairment proxy. scripts/soak.sh runs the 30-minute form; the short
# ctest case runs one minute with one SSH transfer and one recording.

# What the proxy did to the station's datagrams, read from their headers.
orvix_library(orvix_station_soak_tally
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_tally.cpp
  DEPS orvix_impairment_proxy orvix_crypto
)
orvix_test(orvix_station_soak_tally_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_tally_test.cpp
  LIBS orvix_station_soak_tally
)

if(TARGET tarvex_crossfire_fakehid AND TARGET orvssh_test_support AND TARGET tarvex_overlays)
add_executable(tarvex_station_soak
  ${CMAKE_CURRENT_LIST_DIR}/station_soak_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/station_soak.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak_board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_drops_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_transfers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_transfers.h
  ${PROJECT_SOURCE_DIR}/tests/peers/video_source/glib_leak_suppressions.cpp
)
set_target_properties(tarvex_station_soak PROPERTIES AUTOMOC ON)
target_link_libraries(tarvex_station_soak PRIVATE
  tarvex_link tarvex_station_base tarvex_video tarvex_overlays tarvex_mavlink
  tarvex_crossfire_fakehid tarvex_joystick_fakehid tarvex_fake_hidapi
  orvix_impairment_proxy orvix_station_soak_tally orvix_test_board orvix_test_coordinator orvix_test_video_source
  tarvex_test_mavlink_source tarvex_test_board_replies orvssh_test_support orvix_config orvix_sysutil
  PkgConfig::TARVEX_GST Qt6::Widgets Qt6::Network Qt6::Test Threads::Threads)
orvix_warnings(tarvex_station_soak)

# Started early: it runs for over a minute beside the rest.
add_test(NAME StationSoak.Short COMMAND tarvex_station_soak --minutes 1 --ssh-every 60 --record-every 60
  --record-seconds 15 --warmup 30 --progress-every 20 --rss-bound-kib 65536)
set_tests_properties(StationSoak.Short PROPERTIES TIMEOUT 600 COST 1000 LABELS tarvex_station_soak
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
