# Directories that store UTF-8: names in five scripts through Add, Inquire, the record list
# and Change, a field full in its bytes, two copies, a terminal without Unicode. Defined only
# when the program is built.
if(TARGET kestrano)
  kestrano_test(e2e_utf8_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_utf8_test.cc
                DEPS kestrano_driver ktext LABEL e2e)
  add_dependencies(e2e_utf8_test kestrano help_files help_compile)
endif()
