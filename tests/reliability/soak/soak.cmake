# The soak: the station engine and test boards through the impairment
# proxy and the relay, with SSH transfers through the real orvssh. The
# short ctest case keeps CI fast; scripts/soak.sh runs the long one.
orvix_library(orvix_impairment_proxy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/impairment_proxy_linux.cpp
  DEPS orvix_protocol Threads::Threads
)

# The SSH part runs sshd with the console tests' helper, so the soak needs
# the console's test support.
if(TARGET orvssh_test_support)
add_executable(orvix_soak
  ${CMAKE_CURRENT_LIST_DIR}/soak_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak_ssh.cpp
  ${PROJECT_SOURCE_DIR}/tests/overlay/engine/engine_test_support.cpp
)
target_link_libraries(orvix_soak PRIVATE
  orvix_impairment_proxy orvix_engine orvix_test_coordinator orvix_test_board orvix_sysutil orvix_crypto
  orvssh_test_support Threads::Threads)
orvix_warnings(orvix_soak)
if(TARGET orvssh)
  target_compile_definitions(orvix_soak PRIVATE ORVSSH_BINARY="$<TARGET_FILE:orvssh>")
  add_dependencies(orvix_soak orvssh)
endif()

add_test(NAME ReliabilitySoak.Short COMMAND orvix_soak --datagrams 20000 --ssh-transfers 2)
orvix_test_cost(orvix_soak soak_cost)
set_tests_properties(ReliabilitySoak.Short PROPERTIES TIMEOUT 600 LABELS orvix_soak COST ${soak_cost})
endif()

if(TARGET orvix_test_peer_socket)
  orvix_test(orvix_impairment_proxy_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/impairment_proxy_test.cpp
    LIBS orvix_impairment_proxy orvix_test_peer_socket
  )
endif()
