# The station's link without its window, which bench/orvssh_bench.sh runs
# to measure SSH through the station's tunnel beside orvssh.
if(TARGET tarvex_link)
  add_executable(station-link-host ${CMAKE_CURRENT_LIST_DIR}/station_link_host.cpp)
  target_link_libraries(station-link-host PRIVATE tarvex_link tarvex_station_base orvix_config orvix_protocol
                        Qt6::Core Qt6::Network)
  orvix_warnings(station-link-host)
endif()
