# Our own X25519 (RFC 7748), and the platform path over OpenSSL that only
# the tests use as a second implementation.
orvix_library(orvix_x25519
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/x25519_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x25519.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_x25519.cpp
  DEPS orvix_crypto
  PRIVATE_DEPS OpenSSL::Crypto)
