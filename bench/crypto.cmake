# Session and X25519 figures against bare OpenSSL, printed side by side.
add_executable(orvix_crypto_bench ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp)
target_link_libraries(orvix_crypto_bench PRIVATE orvix_crypto orvix_x25519 OpenSSL::Crypto)
orvix_warnings(orvix_crypto_bench)
