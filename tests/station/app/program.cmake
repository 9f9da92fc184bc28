# The whole program as a child on an Xvfb display of its own.
tarvex_qt_test(tarvex_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/peers/video_source/glib_leak_suppressions.cpp
  LIBS tarvex_link tarvex_keyblob tarvex_test_station_board orvix_test_coordinator tarvex_test_recording_length
    PkgConfig::TARVEX_GST Qt6::Network
)
target_compile_definitions(tarvex_program_test PRIVATE TARVEX_PROGRAM="$<TARGET_FILE:Tarvex.Velto>"
  TARVEX_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan_station.supp")
add_dependencies(tarvex_program_test Tarvex.Velto)

# The start-up font against the status bar's label widths.
tarvex_qt_test(tarvex_app_font_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_font_test.cpp
  LIBS tarvex_startup tarvex_overlays
)

# The start-up layers one by one.
tarvex_qt_test(tarvex_startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  LIBS tarvex_startup
)

# The Qt plugin another user plants in the program folder, for the program
# test: it says when Qt loaded it.
add_library(tarvex_planted_qt_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/planted_plugin.cpp)
target_link_libraries(tarvex_planted_qt_plugin PRIVATE Qt6::Gui)
set_target_properties(tarvex_planted_qt_plugin PROPERTIES AUTOMOC ON)
target_compile_definitions(tarvex_program_test PRIVATE
  TARVEX_PLANTED_PLUGIN="$<TARGET_FILE:tarvex_planted_qt_plugin>")
add_dependencies(tarvex_program_test tarvex_planted_qt_plugin)
