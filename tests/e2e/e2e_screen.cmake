# The real program's start-up screen, prompt line, resizing, ways out and bad data files.
# Defined only when the program itself is part of the build.
if(TARGET kestrano)
  kestrano_test(e2e_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_screen_test.cc
                DEPS kestrano_driver LABEL e2e)
  add_dependencies(e2e_screen_test kestrano)
endif()
