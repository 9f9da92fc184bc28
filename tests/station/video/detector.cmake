tarvex_qt_test(tarvex_detector_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/detector_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/detector_models.cpp
  LIBS tarvex_detector
)
