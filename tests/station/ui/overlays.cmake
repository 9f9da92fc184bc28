tarvex_qt_test(tarvex_overlays_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/outlined_label_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status_bar_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sticks_overlay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menu_overlay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_buttons_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_level_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_heading_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mav_hud_test.cpp
  LIBS tarvex_overlays
)
