# Faults end to end: the engine, the test coordinator and the test board in
# one process, and the state files under a writer that is killed.
orvix_library(orvix_state_rewrites
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_rewrites.cpp
  DEPS orvix_engine orvix_config orvix_sysutil
)

add_executable(orvix_state_rewriter ${CMAKE_CURRENT_LIST_DIR}/state_rewriter_main.cpp)
target_link_libraries(orvix_state_rewriter PRIVATE orvix_state_rewrites)
orvix_warnings(orvix_state_rewriter)

orvix_test(orvix_reliability_test
  SOURCES
    ${PROJECT_SOURCE_DIR}/tests/overlay/engine/engine_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/state_files_test.cpp
  LIBS
    orvix_state_rewrites
    orvix_engine
    orvix_test_coordinator
    orvix_test_board
    orvix_sysutil
)
target_compile_definitions(orvix_reliability_test PRIVATE
  ORVIX_STATE_REWRITER="$<TARGET_FILE:orvix_state_rewriter>")
add_dependencies(orvix_reliability_test orvix_state_rewriter)
