# The station's faults end to end against the test coordinator and boards:
# board restart, video pause, coordinator outage, joystick pulled, full
# disk (a small tmpfs, root only) and a kill during the key save (in a
# helper process). A long program: its cases wait for recoveries, 3 to 20 s
# each on an idle machine, the coordinator outage about 17 s and the 30
# kills of the key save about 30 s.
add_executable(tarvex_key_save_helper ${CMAKE_CURRENT_LIST_DIR}/key_save_helper.cpp)
target_link_libraries(tarvex_key_save_helper PRIVATE tarvex_link tarvex_station_base)
orvix_warnings(tarvex_key_save_helper)

tarvex_qt_test(tarvex_faults_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiny_disk.cpp
    ${PROJECT_SOURCE_DIR}/tests/station/video/video_test_support.cpp
    ${PROJECT_SOURCE_DIR}/tests/peers/video_source/glib_leak_suppressions.cpp
  LIBS
    tarvex_rc_rig tarvex_link_test_support tarvex_video tarvex_telem_log orvssh_test_support
    orvix_test_video_source PkgConfig::TARVEX_GST PkgConfig::TARVEX_GST_PBUTILS
)
target_compile_definitions(tarvex_faults_test PRIVATE KEY_SAVE_HELPER="$<TARGET_FILE:tarvex_key_save_helper>")
add_dependencies(tarvex_faults_test tarvex_key_save_helper)
