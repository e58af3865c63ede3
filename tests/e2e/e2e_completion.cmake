# The bash completion installed by cmake --install, loaded and run under Debian's
# bash-completion (skipped, and said so, where that is not installed; a failure under CI).
if(TARGET kestrano)
  add_test(NAME completion_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(completion_test PROPERTIES LABELS e2e SKIP_RETURN_CODE 77)
endif()
