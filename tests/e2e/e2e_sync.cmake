# kestrano sync end to end: the real program against Radicale on loopback (plain HTTP and
# HTTPS) and against vdirs khard edits, both sides read by other programs' readers.
if(TARGET kestrano AND TARGET ksync)
  kestrano_test(e2e_sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_sync_test.cc
                DEPS kestrano_driver kcarddav_testing kcarddav kdirectory kphone kfilemgr kdbase kscreen kterm ktext
                     kbase_testing kbase LABEL e2e)
  add_dependencies(e2e_sync_test kestrano)
endif()
