# The help files and the outside editor where they used to fail: accents through a UTF-8
# editor, an editor that cannot be started, a cut index, a full disk, read-only help files,
# a copy killed while editing. Defined only when the program and its help files are built.
if(TARGET kestrano AND TARGET help_files)
  kestrano_test(e2e_help_faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_help_faults_test.cc
                DEPS kestrano_driver kbase_testing LABEL e2e)
  add_dependencies(e2e_help_faults_test kestrano help_files)
endif()
