# The sealed key blob shared by the ground station and the console proxy:
# the blob key, the framing and the one reader and writer of the file.
# Standard library only, so that the console links it without Qt.
orvix_library(tarvex_keyblob
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/keyblob.cpp
  DEPS
    orvix_config
    orvix_sysutil
    orvix_protocol
    orvix_crypto
)
