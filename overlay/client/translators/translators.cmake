# The system command translators: netsh, route and schtasks as this
# platform carries them out (iproute2, XDG autostart), built beside the
# programs, where the process helper runs them by absolute path.
orvix_library(orvix_translator
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/translator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/task_entry.cpp
  DEPS
    orvix_sysutil
    orvix_protocol
)

foreach(command netsh route schtasks)
  add_executable(orvix_translator_${command} ${CMAKE_CURRENT_LIST_DIR}/${command}_main.cpp)
  set_target_properties(orvix_translator_${command} PROPERTIES OUTPUT_NAME ${command})
  target_link_libraries(orvix_translator_${command} PRIVATE orvix_translator)
  orvix_warnings(orvix_translator_${command})
endforeach()
