# The board settings dialog against the real link, the test coordinator
# and a test board with its settings service; the board update check
# against a local HTTPS server with a test CA.
tarvex_qt_test(tarvex_settings_dialog_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_dialog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_board_update_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_look_test.cpp
  LIBS tarvex_settings_dialog tarvex_update_manager tarvex_link_test_support tarvex_update_test_support
    tarvex_startup
)

# The dialog on the station's smallest screen and on a large one, each run
# on an offscreen screen of that size.
add_executable(tarvex_settings_screen_test ${CMAKE_CURRENT_LIST_DIR}/settings_screen_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../qt_test_main.cpp)
target_link_libraries(tarvex_settings_screen_test PRIVATE tarvex_settings_dialog tarvex_link orvix_test_board
  Qt6::Widgets Qt6::Test GTest::gtest Threads::Threads)
orvix_warnings(tarvex_settings_screen_test)
foreach(size 1024x768 1920x1080)
  string(REPLACE "x" ";" edges ${size})
  list(GET edges 0 width)
  list(GET edges 1 height)
  set(config ${CMAKE_CURRENT_BINARY_DIR}/screen_${size}.json)
  file(WRITE ${config} "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": ${width}, \"height\": ${height}, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n")
  add_test(NAME tarvex_settings_screen_${size} COMMAND tarvex_settings_screen_test)
  set_tests_properties(tarvex_settings_screen_${size} PROPERTIES LABELS tarvex_settings_screen_test TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${config};TARVEX_TEST_SCREEN=${size}")
endforeach()
