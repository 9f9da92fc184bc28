# The virtual adapter, its commands and the translators, against the real
# tun driver inside network namespaces of their own (skipped where that is
# not possible), plus the client extras: logon task and name probe.
add_library(orvix_test_netns STATIC ${CMAKE_CURRENT_LIST_DIR}/netns_scope.cpp)
target_include_directories(orvix_test_netns PUBLIC ${PROJECT_SOURCE_DIR})
orvix_warnings(orvix_test_netns)

# A library that lacks one entry point, for the loader's refusal.
add_library(orvix_test_partial_tunlib SHARED ${CMAKE_CURRENT_LIST_DIR}/partial_tunlib.cpp)
set_target_properties(orvix_test_partial_tunlib PROPERTIES
  OUTPUT_NAME orvixtun_partial CXX_VISIBILITY_PRESET hidden)
orvix_warnings(orvix_test_partial_tunlib)

orvix_test(orvix_tun_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tunlib/packet_ring_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tunlib/tun_adapter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tun_loader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tun_device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tun_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interface_metric_test.cpp
  LIBS orvix_tun orvix_packet_ring orvix_test_netns
)
add_dependencies(orvix_tun_test orvix_test_partial_tunlib)

orvix_test(orvix_netcfg_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/autostart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/name_probe_test.cpp
  LIBS orvix_netcfg
)

include(${CMAKE_CURRENT_LIST_DIR}/translators/translators.cmake)
