# The system layer of the client platform: text conversion, files, helper
# programs, local addresses and the owners of local sockets, each over its
# Linux calls.
orvix_library(orvix_sysutil
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_io_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/endpoint_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_owners_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_diag_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_proc_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_endpoint_linux.cpp
  DEPS
    orvix_protocol
)
