# Bytes the curses device sends to a terminal for typical keystrokes, against the least the
# changed cells need.
add_executable(screen_bytes_bench ${CMAKE_CURRENT_SOURCE_DIR}/screen_bytes.cc)
target_link_libraries(screen_bytes_bench PRIVATE kscreen kterm kbase util)
add_dependencies(bench screen_bytes_bench)
