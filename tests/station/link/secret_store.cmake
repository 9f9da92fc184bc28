# The network key's storage, across the station's and the console's code,
# with the blob opened by OpenSSL directly.
tarvex_qt_test(tarvex_secret_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_store_test.cpp
  LIBS tarvex_link tarvex_secret_store tarvex_keyblob tarvex_station_base orvssh_core orvix_config OpenSSL::Crypto
)
