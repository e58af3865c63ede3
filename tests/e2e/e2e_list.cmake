# Inquire's record list (F3): every key, the jump by prefix on each index, choosing a record,
# two copies, help and resizing. Defined only when the program is built.
if(TARGET kestrano)
  kestrano_test(e2e_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_list_test.cc
                DEPS kestrano_driver LABEL e2e)
  add_dependencies(e2e_list_test kestrano help_files help_compile)
endif()
