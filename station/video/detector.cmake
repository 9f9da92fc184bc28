# The local detector over OpenCV's deep-learning module.
find_package(OpenCV REQUIRED COMPONENTS core imgproc dnn)

tarvex_qt_library(tarvex_detector
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/detector.cpp
    ${CMAKE_CURRENT_LIST_DIR}/detector_decode.cpp
  DEPS
    Qt6::Core
    Qt6::Gui
    tarvex_station_base
    opencv_core
    opencv_imgproc
    opencv_dnn
)
