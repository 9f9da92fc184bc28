# The limit of open descriptors raised at start-up, by the station and by
# the console proxy; standard library only.
orvix_library(tarvex_open_files
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/open_files.cpp
)
