# The command line end to end: each command on real directories, the peers that read our
# exports and write our imports, damaged directories, kills during repair and pack, and the
# commands beside a running full-screen copy. Defined only when the program is built.
if(TARGET kestrano AND TARGET kcli)
  kestrano_test(e2e_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_cli_test.cc
                DEPS kestrano_driver kcli kfilemgr kdbase_testing kdbase kscreen kterm ktext kbase_testing
                     kbase LABEL e2e)
  add_dependencies(e2e_cli_test kestrano)
endif()
