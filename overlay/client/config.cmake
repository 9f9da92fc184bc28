# The client configuration and the device's identity on disk: the record
# and its validation, orvix.conf, the sealed device.id and identity.key, and
# the hardware serial and machine fingerprint they rest on.
orvix_library(orvix_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client_program.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sealed_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_id.cpp
    ${CMAKE_CURRENT_LIST_DIR}/identity_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hardware_serial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hardware_linux.cpp
  DEPS
    orvix_sysutil
    orvix_protocol
    orvix_crypto
    orvix_x25519
    orvix_secretkey
)
