# The release folder: what a station machine runs, and nothing of the tests
# or benchmarks. `cmake --install build` puts it into build/release (or
# `--prefix DIR`), one flat folder as the programs expect: each finds the
# translators and the adapter library beside itself, and the self-update
# unpacks a zip of this folder over the installation folder.
#   Tarvex.Velto, tarvex-update   the ground station and its update installer
#   TarvexTelem                   the telemetry log viewer
#   orvssh                        the console SSH proxy
#   tarvex-store-key              stores a network key for a station set up without its window
#   liborvixtun.so, netsh, route, schtasks
#                                 the virtual adapter and the system command translators
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/release CACHE PATH "Where cmake --install puts the release folder" FORCE)
endif()

set(ORVIX_RELEASE_PROGRAMS
  Tarvex.Velto tarvex-update TarvexTelem orvssh tarvex-store-key
  orvix_translator_netsh orvix_translator_route orvix_translator_schtasks)
install(TARGETS ${ORVIX_RELEASE_PROGRAMS} RUNTIME DESTINATION . COMPONENT programs)
install(TARGETS orvixtun LIBRARY DESTINATION . COMPONENT programs)
# Everything the release folder holds, built: scripts/release.sh builds this
# target before it installs.
add_custom_target(release_programs DEPENDS ${ORVIX_RELEASE_PROGRAMS} orvixtun)
