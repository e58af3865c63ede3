# Finding anywhere: the record list's find line on the large fixture, a generated directory of
# 100,000 and a UTF-8 directory, against an independent match over python3-dbf; and kestrano
# search. Defined only when the program is built.
if(TARGET kestrano)
  kestrano_test(e2e_find_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_find_test.cc
                DEPS kestrano_driver ktext LABEL e2e)
  add_dependencies(e2e_find_test kestrano help_files help_compile)
endif()
