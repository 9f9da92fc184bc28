# The ground-station program Tarvex.Velto: its start-up and the platform
# layers under it (single instance, crash trace, stop signals, GStreamer's
# environment, the application's look and Qt's Russian texts), over the main
# window.
tarvex_qt_library(tarvex_startup
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/single_instance_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crash_trace_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stop_signals_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gst_environment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program_folder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qt_library_paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app_style.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hand_cursor_filter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qt_translation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_overrides.cpp
  DEPS
    Qt6::Widgets
    tarvex_station_base
  PRIVATE_DEPS
    orvix_config
    orvix_own_file
    tarvex_orvix_log
    tarvex_dialogs
)

add_executable(Tarvex.Velto ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(Tarvex.Velto PRIVATE tarvex_startup tarvex_main_window tarvex_keep_awake tarvex_link
  tarvex_open_files PkgConfig::TARVEX_GST)
orvix_warnings(Tarvex.Velto)

# tarvex-store-key: stores a network key from a file with the station's own
# key storage, for a station set up without its window (the demo, the tests).
add_executable(tarvex-store-key ${CMAKE_CURRENT_LIST_DIR}/store_key_main.cpp)
target_link_libraries(tarvex-store-key PRIVATE tarvex_link Qt6::Core)
orvix_warnings(tarvex-store-key)

# Qt's own paths as this build found them, embedded as Qt's qt.conf: a start
# from a folder that others may write takes them instead of a qt.conf there.
configure_file(${CMAKE_CURRENT_LIST_DIR}/qt_paths.conf.in ${CMAKE_CURRENT_BINARY_DIR}/qt_paths/qt.conf @ONLY)
qt_add_resources(Tarvex.Velto qt_paths PREFIX /qt/etc BASE ${CMAKE_CURRENT_BINARY_DIR}/qt_paths
  FILES ${CMAKE_CURRENT_BINARY_DIR}/qt_paths/qt.conf)
