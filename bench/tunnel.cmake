# The overlay member that bench/tunnel_bench.sh runs in each of
# its namespaces: an engine in tunnel mode with a key and a state folder.
add_executable(tunnel-member ${CMAKE_CURRENT_LIST_DIR}/tunnel_member.cpp)
target_link_libraries(tunnel-member PRIVATE orvix_engine orvix_config)
orvix_warnings(tunnel-member)
