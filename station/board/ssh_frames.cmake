# The SSH channel frames: writer and reader of every frame kind, shared by
# the ground station's tunnel, the console proxy and the test board.
orvix_library(tarvex_ssh_frames
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ssh_frames.cpp
)
