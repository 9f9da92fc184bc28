orvix_test(orvix_protocol_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/packet_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ids_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hex_text_test.cpp
  LIBS orvix_protocol
)
