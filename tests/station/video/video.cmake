# The video widget against real GStreamer pipelines fed by the test board's
# video source; the verbose statistics in a program of their own, since the
# verbose switch is fixed once per process.
pkg_check_modules(TARVEX_GST_PBUTILS REQUIRED IMPORTED_TARGET GLOBAL gstreamer-pbutils-1.0)

# How long a recording's file lasts against its pictures, for the widget's
# recording tests and the whole program's.
add_library(tarvex_test_recording_length STATIC ${CMAKE_CURRENT_LIST_DIR}/recording_length.cpp)
target_link_libraries(tarvex_test_recording_length PUBLIC Qt6::Gui GTest::gtest PkgConfig::TARVEX_GST
  PkgConfig::TARVEX_GST_PBUTILS)
target_include_directories(tarvex_test_recording_length PUBLIC ${PROJECT_SOURCE_DIR})
orvix_warnings(tarvex_test_recording_length)

tarvex_qt_test(tarvex_video_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_test_support.cpp
    ${PROJECT_SOURCE_DIR}/tests/peers/video_source/glib_leak_suppressions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_pipeline_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_sender_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_frames_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_overlays_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_recording_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_diagnostics_test.cpp
  LIBS tarvex_video orvix_test_video_source tarvex_test_recording_length PkgConfig::TARVEX_GST
    PkgConfig::TARVEX_GST_PBUTILS
)
# A LAN host's frames with a loopback source are put on the wire by the
# bridge tests' intruder.
target_compile_definitions(tarvex_video_test PRIVATE BRIDGE_INTRUDER="$<TARGET_FILE:tarvex_bridge_intruder>")
add_dependencies(tarvex_video_test tarvex_bridge_intruder)

tarvex_qt_test(tarvex_video_verbose_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_test_support.cpp
    ${PROJECT_SOURCE_DIR}/tests/peers/video_source/glib_leak_suppressions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_diagnostics_verbose_test.cpp
  LIBS tarvex_video orvix_test_video_source PkgConfig::TARVEX_GST PkgConfig::TARVEX_GST_PBUTILS
)
