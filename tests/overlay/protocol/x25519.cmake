orvix_test(orvix_x25519_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x25519_test.cpp
  LIBS orvix_x25519
)
