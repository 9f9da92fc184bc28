# The console SSH proxy: everything testable in the library orvssh_core,
# and the program orvssh around it.
find_package(fmt REQUIRED)

orvix_library(orvssh_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_channels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_channel_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_channel_frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_channel_tick.cpp
  DEPS
    tarvex_ssh_frames orvix_protocol fmt::fmt Threads::Threads
)
