# Named secrets sealed as key blobs in the state directory, over the key
# blob code the console shares.
tarvex_qt_library(tarvex_secret_store
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp
  DEPS
    Qt6::Core
  PRIVATE_DEPS
    tarvex_keyblob
    tarvex_station_base
    tarvex_orvix_log
    orvix_own_file
    orvix_config
    orvix_sysutil
    orvix_crypto
)
