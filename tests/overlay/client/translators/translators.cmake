# The netsh, route and schtasks translators run with the exact command lines
# the client builds, checked against what iproute2 then reports.
orvix_test(orvix_translators_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/net_translators_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/schtasks_translator_test.cpp
  LIBS orvix_translator orvix_netcfg orvix_test_netns
)
add_dependencies(orvix_translators_test
  orvix_translator_netsh orvix_translator_route orvix_translator_schtasks)
