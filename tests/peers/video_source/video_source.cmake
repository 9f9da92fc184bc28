# The test board's video: a live GStreamer test picture as H.264 RTP
# packets, for the video widget's tests, the latency benchmark and the
# board's video stream.
pkg_check_modules(ORVIX_TEST_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0
  gstreamer-video-1.0)

orvix_library(orvix_test_video_source
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_stamp.cpp
  DEPS
    orvix_test_peer_socket
    PkgConfig::ORVIX_TEST_GST
    Threads::Threads
)

orvix_test(orvix_test_video_source_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_source_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/glib_leak_suppressions.cpp
  LIBS orvix_test_video_source
)
