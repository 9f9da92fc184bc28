# Hashes, HMAC, HKDF, random bytes, AES-256-GCM, the key derivations, the
# Session and the packet tags. OpenSSL is reached only through
# openssl_backend.cpp.
orvix_library(orvix_crypto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/openssl_backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aead.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealing.cpp
  DEPS orvix_protocol
  PRIVATE_DEPS OpenSSL::Crypto)
