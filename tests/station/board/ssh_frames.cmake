orvix_test(tarvex_ssh_frames_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_frames_test.cpp
  LIBS tarvex_ssh_frames
)
