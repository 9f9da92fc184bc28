# The network key text: decoder, encoder, dial address and self-test.
orvix_library(orvix_secretkey
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secretkey.cpp
  DEPS orvix_protocol)
