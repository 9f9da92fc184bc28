# Packet header and framing, the wire writer and reader, the device-id and
# IPv4 text helpers and hex text: the base of the overlay protocol,
# standard library only.
orvix_library(orvix_protocol
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/packet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ids.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hex_text.cpp
)
