# A directory whose company index has one changed byte, browsed through the program: Tab in
# Inquire ends with the error boxes, never a hang. The directory is made with the storage
# library. Defined only when the program is built.
if(TARGET kestrano)
  kestrano_test(e2e_corrupt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_corrupt_test.cc
                DEPS kestrano_driver kdbase LABEL e2e)
  add_dependencies(e2e_corrupt_test kestrano)
endif()
