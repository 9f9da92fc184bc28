# What every unit of the station stands on: the logging categories, the
# verbose switch, the exit trace, the program's folder and who may change a
# folder, its local ports and who holds one of them when a bind is refused.
tarvex_qt_library(tarvex_station_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_ports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_categories.cpp
    ${CMAKE_CURRENT_LIST_DIR}/port_holder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_programs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/queued_call.h
  DEPS
    Qt6::Core
  PRIVATE_DEPS
    orvix_config
    orvix_sysutil
)
