# The commands' prompt lines and yes/no questions cell by cell, Tab in the search fields of
# Change and Delete, and the code page 437, bulk-built and corrupt fixtures browsed through the
# program. Defined only when the program is built.
if(TARGET kestrano)
  kestrano_test(e2e_commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_commands_test.cc
                DEPS kestrano_driver LABEL e2e)
  add_dependencies(e2e_commands_test kestrano)
endif()
