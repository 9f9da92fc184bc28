# The update installer tarvex-update: the steps as a library the tests
# drive one by one, and the program the station starts beside itself.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
orvix_library(tarvex_installer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/archive_extract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree_copy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install_trust.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install_run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_wait_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/restart_linux.cpp
  DEPS
    Qt6::Core
  PRIVATE_DEPS
    PkgConfig::LIBARCHIVE
    tarvex_station_base
    orvix_own_file
)
add_executable(tarvex-update ${CMAKE_CURRENT_LIST_DIR}/installer_main.cpp)
target_link_libraries(tarvex-update PRIVATE tarvex_installer)
orvix_warnings(tarvex-update)
