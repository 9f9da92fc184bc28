# The video surface: GStreamer receive pipeline, frame hand-over and paint,
# overlays and detection boxes, MP4 recording, render diagnostics.
# The GStreamer target is global, so that the tests and the benchmark reach
# the same modules.
pkg_check_modules(TARVEX_GST REQUIRED IMPORTED_TARGET GLOBAL gstreamer-1.0 gstreamer-app-1.0
  gstreamer-video-1.0 gstreamer-net-1.0 gio-2.0)

tarvex_qt_library(tarvex_video
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_widget.h
    ${CMAKE_CURRENT_LIST_DIR}/video_callbacks.h
    ${CMAKE_CURRENT_LIST_DIR}/video_pipeline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_receive_socket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_stream_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_overlays.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_recording.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_diagnostics.cpp
  DEPS
    Qt6::Widgets
    Qt6::Network
    tarvex_station_base
  PRIVATE_DEPS
    PkgConfig::TARVEX_GST
)
# GIO's headers use Qt's "signals" keyword as a name.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/video_receive_socket.cpp PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)
