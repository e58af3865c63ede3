# Bytes the curses device sends to a terminal for typical keystrokes, against the least the
# changed cells need; the record list's keys run the real list window, so the application is
# needed.
if(TARGET kapp)
  add_executable(screen_bytes_bench ${CMAKE_CURRENT_SOURCE_DIR}/screen_bytes.cc)
  target_link_libraries(screen_bytes_bench PRIVATE kapp khelp kfilemgr kinput kdbase kscreen
                        kterm_testing kterm kbase util)
  add_dependencies(bench screen_bytes_bench)
endif()
