# The directory commands (Add, Inquire, Change, Delete), two copies on one directory, and the
# shared fixtures browsed through the program. Defined only when the program is built.
if(TARGET kestrano)
  kestrano_test(e2e_directory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_directory_test.cc
                DEPS kestrano_driver kbase LABEL e2e)
  add_dependencies(e2e_directory_test kestrano)
endif()
