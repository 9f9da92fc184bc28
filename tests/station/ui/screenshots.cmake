# Renders one picture per widget family for a person to look at:
#   tarvex_ui_screenshots --screenshot DIR
# Without the flag it renders into a temporary folder and checks that every
# picture was written, which keeps the program working as a test.
add_executable(tarvex_ui_screenshots ${CMAKE_CURRENT_LIST_DIR}/ui_screenshots.cpp)
target_link_libraries(tarvex_ui_screenshots PRIVATE tarvex_overlays tarvex_dialogs tarvex_tiles
  tarvex_settings_dialog tarvex_link tarvex_startup orvix_test_board Qt6::Widgets Qt6::Test)
orvix_warnings(tarvex_ui_screenshots)
add_test(NAME tarvex_ui_screenshots COMMAND tarvex_ui_screenshots)
set_tests_properties(tarvex_ui_screenshots PROPERTIES
  LABELS tarvex_ui_screenshots TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
