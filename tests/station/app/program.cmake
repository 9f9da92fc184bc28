# The program Tarvex.Velto as a whole, and the small tool that stores a
# network key with the station's key storage for the demo and the tests.
add_executable(tarvex-store-key ${CMAKE_CURRENT_LIST_DIR}/store_key_tool.cpp)
target_link_libraries(tarvex-store-key PRIVATE tarvex_link Qt6::Core)
orvix_warnings(tarvex-store-key)
