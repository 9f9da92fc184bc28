# Every tree links with LLVM's lld where it is installed: it links a test
# program against Qt, GStreamer and the overlay libraries in a sixth of GNU
# ld's time, and the trees link over a hundred programs each.
# ORVIX_LINKER=default keeps the compiler's own linker.
set(ORVIX_LINKER lld CACHE STRING "Linker: lld, or default for the compiler's own")
set_property(CACHE ORVIX_LINKER PROPERTY STRINGS lld default)
if(ORVIX_LINKER STREQUAL "lld")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ORVIX_HAVE_LLD)
  if(ORVIX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: linking with the compiler's own linker")
  endif()
endif()
