# Who gets a place under an SSH opener's channel cap, and the owner of a
# loopback client's socket; shared by the station's tunnel and the console.
orvix_library(tarvex_ssh_admission
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ssh_admission.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssh_client_owner_linux.cpp
  DEPS
    tarvex_ssh_frames
  PRIVATE_DEPS
    orvix_sysutil
)
