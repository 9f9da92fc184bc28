orvix_test(orvix_secretkey_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secretkey_test.cpp
  LIBS orvix_secretkey
)
