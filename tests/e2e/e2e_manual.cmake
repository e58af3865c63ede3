# The examples of the man page, taken from the page and run (abook from
# scripts/deps.sh; skipped, and said so, where they are missing; a failure under CI).
if(TARGET kestrano)
  add_test(NAME man_examples_test
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/man_examples_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(man_examples_test PROPERTIES LABELS e2e SKIP_RETURN_CODE 77)
endif()
