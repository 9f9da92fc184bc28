# The station's self-update: manifest check, signed download and the
# hand-over to the installer program (station/app/installer).
tarvex_qt_library(tarvex_update_manager
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/update_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_manifest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_version.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_install.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_limits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_temp_linux.cpp
  DEPS
    Qt6::Core
    Qt6::Network
  PRIVATE_DEPS
    orvix_crypto
    tarvex_station_base
)
