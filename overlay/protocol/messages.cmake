# Every message record of the overlay protocol, split by message family
# over one public header.
orvix_library(orvix_messages
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/messages_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/messages_punch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/messages_directory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/messages_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/messages_selftest.cpp
  DEPS orvix_protocol
)
