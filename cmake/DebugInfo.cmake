# How much debug information the build types that carry it (RelWithDebInfo,
# Debug) emit. Full -g is most of a test program's compile and link time, so
# the trees that nobody steps through carry less:
#   full   -g, for a debugger (a plain tree's default)
#   lines  line tables only: file and line in sanitizer reports and crash
#          backtraces (the sanitizer trees' default)
#   none   none at all (CI's release tree)
# -g changes no generated code, so a tree without it runs the same program.
if(ORVIX_SANITIZE OR ORVIX_TSAN OR ORVIX_FUZZ)
  set(orvix_default_debug_info lines)
else()
  set(orvix_default_debug_info full)
endif()
set(ORVIX_DEBUG_INFO ${orvix_default_debug_info} CACHE STRING
  "Debug information: full (-g), lines (line tables only) or none")
set_property(CACHE ORVIX_DEBUG_INFO PROPERTY STRINGS full lines none)
if(NOT ORVIX_DEBUG_INFO MATCHES "^(full|lines|none)$")
  message(FATAL_ERROR "ORVIX_DEBUG_INFO is full, lines or none, not '${ORVIX_DEBUG_INFO}'")
endif()

if(NOT ORVIX_DEBUG_INFO STREQUAL "full")
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_${lang}_FLAGS_${config}
        "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
  if(ORVIX_DEBUG_INFO STREQUAL "lines")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_compile_options(-gline-tables-only)
    else()
      add_compile_options(-g1)
    endif()
  endif()
endif()
