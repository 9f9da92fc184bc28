# The console SSH proxy: everything testable in the library orvssh_core,
# and the program orvssh around it.
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

orvix_library(orvssh_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/boards.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_label.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_lookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keyblob.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lanfwd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_nets_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pid_file_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_channels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_channel_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_channel_frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_channel_tick.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  DEPS
    tarvex_ssh_frames tarvex_ssh_admission tarvex_open_files tarvex_keyblob orvix_own_file orvix_protocol orvix_crypto orvix_messages
    fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_DEPS
    PkgConfig::CPP_HTTPLIB
)

# The status document reads the engine's snapshot record; it joins the core
# once the engine's public header and the configuration it includes exist.
set_property(GLOBAL PROPERTY ORVSSH_HAVE_ENGINE_HEADERS FALSE)
if(EXISTS ${PROJECT_SOURCE_DIR}/overlay/engine/engine.h AND
   EXISTS ${PROJECT_SOURCE_DIR}/overlay/client/config.h)
  set_property(GLOBAL PROPERTY ORVSSH_HAVE_ENGINE_HEADERS TRUE)
  target_sources(orvssh_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/status.cpp)
endif()

# The engine run, the program's steps and the program itself need the
# engine and the client configuration libraries.
if(TARGET orvix_engine AND TARGET orvix_config AND TARGET orvix_secretkey)
  target_sources(orvssh_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/machine_id.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netaddr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  )
  target_link_libraries(orvssh_core PUBLIC orvix_engine orvix_config orvix_secretkey)
  add_executable(orvssh ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(orvssh PRIVATE orvssh_core)
  orvix_warnings(orvssh)
endif()
