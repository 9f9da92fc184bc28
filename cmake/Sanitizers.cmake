# The instrumented trees.
#   ORVIX_SANITIZE  AddressSanitizer with UndefinedBehaviorSanitizer
#   ORVIX_FUZZ      the libFuzzer targets too (clang only): the same tree as
#                   ORVIX_SANITIZE, its product libraries also carrying
#                   libFuzzer's coverage counters, so that one build serves
#                   the sanitizer tests and the fuzz targets
#   ORVIX_TSAN      ThreadSanitizer
if(ORVIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVIX_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
  endif()
  if(NOT ORVIX_SANITIZE)
    message(STATUS "ORVIX_FUZZ builds with AddressSanitizer and UndefinedBehaviorSanitizer")
    set(ORVIX_SANITIZE ON CACHE BOOL "" FORCE)
  endif()
endif()

if(ORVIX_SANITIZE AND ORVIX_TSAN)
  message(FATAL_ERROR "ORVIX_SANITIZE and ORVIX_TSAN cannot be combined")
endif()

if(ORVIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORVIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Test programs' own code unoptimized: the sanitizer trees' default, and CI's
# release tree (ORVIX_TEST_CODE_O0=ON), where the compile time counts.
if(ORVIX_SANITIZE OR ORVIX_TSAN)
  set(orvix_default_test_code_o0 ON)
else()
  set(orvix_default_test_code_o0 OFF)
endif()
option(ORVIX_TEST_CODE_O0 "Compile the test programs' own code at -O0" ${orvix_default_test_code_o0})

# What the walk below adds, target by target, once every target exists:
# - with clang, the sanitizer runtimes live in the executables only, so a
#   shared library leaves their symbols undefined even where it otherwise
#   refuses undefined symbols;
# - with ORVIX_FUZZ, every library outside tests/ and bench/ (the code that
#   fuzz targets reach) gets the coverage counters that libFuzzer steers by.
#   The test programs and test peers go without: the asan runtime's no-op
#   hooks would only slow them down;
# - with ORVIX_TEST_CODE_O0, the test programs' own code (every executable
#   under tests/) compiles at -O0: the sanitizers check it all the same, and
#   it builds in two thirds of the time. The code under test (the libraries,
#   the programs, the test peers) keeps the tree's optimization.
function(orvix_instrument_targets)
  orvix_all_targets(targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${source_dir})
    if(ORVIX_FUZZ AND type MATCHES "^(STATIC|OBJECT|SHARED|MODULE)_LIBRARY$"
       AND NOT where MATCHES "^(tests|bench)(/|$)")
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND type MATCHES "^(SHARED|MODULE)_LIBRARY$")
      target_link_options(${target} PRIVATE -Wl,-z,undefs)
    endif()
    if(ORVIX_TEST_CODE_O0 AND type STREQUAL "EXECUTABLE" AND where MATCHES "^tests/")
      target_compile_options(${target} PRIVATE -O0)
    endif()
  endforeach()
endfunction()
if(ORVIX_SANITIZE OR ORVIX_TSAN OR ORVIX_TEST_CODE_O0)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orvix_instrument_targets)
endif()
