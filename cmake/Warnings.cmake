# Every target of the project compiles warning-clean at -Wall -Wextra.
function(orvix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# A library unit of the project: sources, public include root at the
# repository top (includes read "overlay/protocol/header.h"), warnings on.
function(orvix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  orvix_warnings(${name})
endfunction()
