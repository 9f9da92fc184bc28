# The HID joystick. The program reads it through hidapi's hidraw backend;
# the tests build the same sources over a scripted stand-in of their own,
# since the machines they run on have no HID devices.
pkg_check_modules(HIDAPI_HIDRAW REQUIRED IMPORTED_TARGET hidapi-hidraw)
add_library(tarvex_hidapi_headers INTERFACE)
target_include_directories(tarvex_hidapi_headers INTERFACE ${HIDAPI_HIDRAW_INCLUDE_DIRS})

# The joystick unit over the given hidapi library target.
function(tarvex_joystick_library name hidapi)
  tarvex_qt_library(${name}
    SOURCES
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/joystick_handler.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/joystick_reports.cpp
    DEPS
      Qt6::Core
      tarvex_station_base
    PRIVATE_DEPS
      tarvex_hidapi_headers
      ${hidapi}
  )
endfunction()

tarvex_joystick_library(tarvex_joystick PkgConfig::HIDAPI_HIDRAW)
