# The virtual adapter of tunnel mode: the adapter library and the system
# command translators it relies on at run time, and TunDevice with its
# address, route and metric commands.
include(${CMAKE_CURRENT_LIST_DIR}/tunlib/tunlib.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/translators/translators.cmake)

orvix_library(orvix_tun
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dotted_quad.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_command.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tun_loader_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tun_device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tun_configure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tun_routes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipv4_address_table_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interface_metric.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interface_row_linux.cpp
  DEPS
    orvix_sysutil
    orvix_protocol
  PRIVATE_DEPS
    ${CMAKE_DL_LIBS}
)
# Whatever links the adapter needs the library and the translators beside
# it when it runs.
add_dependencies(orvix_tun orvixtun
  orvix_translator_netsh orvix_translator_route orvix_translator_schtasks)

# The client's extras that no program of the suite calls: the logon task and
# the network-name probe.
orvix_library(orvix_netcfg
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/autostart_task.cpp
    ${CMAKE_CURRENT_LIST_DIR}/autostart_system_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/name_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/probe_socket_linux.cpp
  DEPS
    orvix_tun
    orvix_sysutil
    orvix_protocol
    orvix_messages
    orvix_crypto
    orvix_secretkey
)
