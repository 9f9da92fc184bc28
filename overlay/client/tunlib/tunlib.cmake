# The adapter library that TunDevice loads at run time: the twelve adapter
# entry points over the kernel's tun driver, built beside the programs and
# exporting nothing else.
orvix_library(orvix_packet_ring SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_ring.cpp)

add_library(orvixtun SHARED ${CMAKE_CURRENT_LIST_DIR}/tun_adapter_linux.cpp)
target_include_directories(orvixtun PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(orvixtun PRIVATE orvix_packet_ring orvix_sysutil Threads::Threads)
set_target_properties(orvixtun PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exports.map
)
target_link_options(orvixtun PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/exports.map -Wl,--no-undefined)
orvix_warnings(orvixtun)
