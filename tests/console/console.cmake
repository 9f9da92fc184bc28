add_library(orvssh_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_board.cpp)
target_link_libraries(orvssh_test_support PUBLIC orvssh_core orvix_test_board tarvex_ssh_frames Threads::Threads)
orvix_warnings(orvssh_test_support)

orvix_test(orvssh_channels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_channels_test.cpp
  LIBS orvssh_test_support
)
orvix_test(orvssh_real_ssh_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/real_ssh_test.cpp
  LIBS orvssh_test_support
)
orvix_test(orvssh_channels_board_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_channels_board_test.cpp
  LIBS orvssh_test_support OpenSSL::Crypto
)

orvix_test(orvssh_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/boards_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_additions_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_lookup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keyblob_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lanfwd_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  LIBS orvssh_test_support OpenSSL::Crypto
)

get_property(orvssh_have_engine_headers GLOBAL PROPERTY ORVSSH_HAVE_ENGINE_HEADERS)
if(orvssh_have_engine_headers)
  pkg_check_modules(CPP_HTTPLIB_TEST REQUIRED IMPORTED_TARGET cpp-httplib)
  orvix_test(orvssh_status_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp
    LIBS orvssh_core PkgConfig::CPP_HTTPLIB_TEST
  )
endif()

if(TARGET orvssh)
  orvix_test(orvssh_program_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
    LIBS orvssh_test_support orvix_config orvix_secretkey OpenSSL::Crypto PkgConfig::CPP_HTTPLIB_TEST
  )
  orvix_test(orvssh_client_parts_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_support_test.cpp
    LIBS orvssh_core
  )
  # The LAN gateway with real ip and iptables, in network namespaces.
  orvix_test(orvssh_lanfwd_netns_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/lanfwd_netns_test.cpp
      ${PROJECT_SOURCE_DIR}/tests/overlay/engine/netns_topology.cpp
    LIBS orvssh_core orvix_test_netns
  )
  if(TARGET orvix_test_coordinator)
    orvix_test(orvssh_engine_additions_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_additions_test.cpp
      LIBS orvssh_core orvix_test_coordinator
    )
  endif()
  target_compile_definitions(orvssh_program_test PRIVATE ORVSSH_BINARY="$<TARGET_FILE:orvssh>")
  add_dependencies(orvssh_program_test orvssh)
  if(TARGET orvix_test_coordinator)
    orvix_test(orvssh_program_directory_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_directory_test.cpp
      LIBS orvssh_test_support orvix_test_coordinator OpenSSL::Crypto
    )
    target_compile_definitions(orvssh_program_directory_test PRIVATE ORVSSH_BINARY="$<TARGET_FILE:orvssh>")
    add_dependencies(orvssh_program_directory_test orvssh)
    orvix_test(orvssh_end_to_end_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_ssh_test.cpp
      LIBS orvssh_test_support orvix_test_coordinator PkgConfig::CPP_HTTPLIB_TEST
    )
    target_compile_definitions(orvssh_end_to_end_test PRIVATE ORVSSH_BINARY="$<TARGET_FILE:orvssh>")
    add_dependencies(orvssh_end_to_end_test orvssh)
  endif()
endif()
