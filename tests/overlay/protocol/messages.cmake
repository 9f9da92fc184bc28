orvix_test(orvix_messages_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp
  LIBS orvix_messages
)
