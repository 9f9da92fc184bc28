# The self-update's tests: a local HTTPS server with a test CA made at run
# time, real zip archives, and for the whole update a dummy station that
# the real installer restarts.
find_package(OpenSSL 3 REQUIRED COMPONENTS SSL Crypto)
pkg_check_modules(UPDATE_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(UPDATE_TEST_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

orvix_library(tarvex_update_test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_server.cpp
  DEPS Qt6::Network PkgConfig::UPDATE_TEST_HTTPLIB PkgConfig::UPDATE_TEST_LIBARCHIVE
       OpenSSL::SSL OpenSSL::Crypto Threads::Threads
)

tarvex_qt_test(tarvex_update_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manager_test.cpp
  LIBS tarvex_update_manager tarvex_update_test_support tarvex_station_base
)

add_executable(tarvex_update_dummy_station ${CMAKE_CURRENT_LIST_DIR}/update_dummy_station.cpp)
target_link_libraries(tarvex_update_dummy_station PRIVATE tarvex_update_manager Qt6::Network)
orvix_warnings(tarvex_update_dummy_station)

tarvex_qt_test(tarvex_update_flow_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_flow_test.cpp
  LIBS tarvex_update_test_support
)
# The release case installs this tree's programs through scripts/release.sh.
add_dependencies(tarvex_update_flow_test tarvex-update tarvex_update_dummy_station release_programs)
target_compile_definitions(tarvex_update_flow_test PRIVATE
  TARVEX_INSTALLER_PATH="$<TARGET_FILE:tarvex-update>"
  TARVEX_DUMMY_STATION_PATH="$<TARGET_FILE:tarvex_update_dummy_station>"
  TARVEX_SIGN_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/sign-update.sh"
  TARVEX_RELEASE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/release.sh"
  TARVEX_BUILD_DIR="${CMAKE_BINARY_DIR}"
  TARVEX_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan_station.supp"
)
