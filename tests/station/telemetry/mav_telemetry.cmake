orvix_test(tarvex_mavlink_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mav_parser_test.cpp
  LIBS tarvex_mavlink tarvex_test_mavlink_source
)
