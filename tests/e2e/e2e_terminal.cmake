# The real program on real terminal types: characters the code page cannot hold typed in
# UTF-8, notices sent before slow work, colours, signals, the small-terminal notice. Defined
# only when the program is built.
if(TARGET kestrano)
  kestrano_test(e2e_terminal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_terminal_test.cc
                DEPS kestrano_driver LABEL e2e)
  add_dependencies(e2e_terminal_test kestrano)
endif()
