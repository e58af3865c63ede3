# cmake --install into a scratch prefix, and the installed program finding its help files.
if(TARGET kestrano AND TARGET help_files)
  add_test(NAME install_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install_test PROPERTIES LABELS e2e)
endif()
