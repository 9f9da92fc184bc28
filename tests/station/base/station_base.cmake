tarvex_qt_test(tarvex_station_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/station_base_test.cpp
  LIBS tarvex_station_base tarvex_orvix_log
)

tarvex_qt_test(tarvex_port_holder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_holder_test.cpp
  LIBS tarvex_station_base orvix_test_netns
)
