# The tests write their zip archives with libarchive.
pkg_check_modules(LIBARCHIVE_TEST REQUIRED IMPORTED_TARGET libarchive)
tarvex_qt_test(tarvex_installer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp
  LIBS tarvex_installer PkgConfig::LIBARCHIVE_TEST
)
# The planted-folder case runs the real program.
add_dependencies(tarvex_installer_test tarvex-update)
target_compile_definitions(tarvex_installer_test PRIVATE TARVEX_INSTALLER_PATH="$<TARGET_FILE:tarvex-update>")
