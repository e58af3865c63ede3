# The pseudo-terminal harness, a tiny curses program that exercises it, and the harness's own
# tests, and the driver of the real program that e2e_screen and e2e_directory link.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
pkg_check_modules(E2E_NCURSESW REQUIRED IMPORTED_TARGET ncursesw)

add_library(vtharness STATIC ${CMAKE_CURRENT_LIST_DIR}/vt_harness.cc)
target_include_directories(vtharness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vtharness PUBLIC PkgConfig::VTERM ktext util)

# Driving the real program: shared by the program's end-to-end tests.
add_library(kestrano_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/kestrano_driver.cc)
# Its users share the test support of kbase_testing (what a test does when a part it needs is missing).
target_link_libraries(kestrano_driver PUBLIC vtharness kbase_testing)
target_compile_definitions(kestrano_driver PRIVATE
  KESTRANO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  KESTRANO_FIXTURE_DIR="${KESTRANO_FIXTURE_DIR}"
  KESTRANO_BINARY_DIR="${CMAKE_BINARY_DIR}"
  KESTRANO_NDXCHECK_TOOL="${CMAKE_BINARY_DIR}/ndxcheck_tool")
# kt_check_indexes runs the storage library's checker.
add_dependencies(kestrano_driver ndxcheck_tool)

add_executable(e2e_fixture_prog ${CMAKE_CURRENT_LIST_DIR}/fixture_prog.cc)
set_target_properties(e2e_fixture_prog PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(e2e_fixture_prog PRIVATE PkgConfig::E2E_NCURSESW)

kestrano_test(e2e_harness_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_harness_test.cc
              DEPS kestrano_driver LABEL e2e)
target_compile_definitions(e2e_harness_test PRIVATE
  E2E_FIXTURE_PROG="$<TARGET_FILE:e2e_fixture_prog>")
add_dependencies(e2e_harness_test e2e_fixture_prog)

