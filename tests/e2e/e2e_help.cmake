# The help system in the real program: F1 (and its stand-ins) on the menu and in the form,
# creating a missing entry, editing a text with a stand-in outside editor, two copies editing
# at once, and a saved window layout. Defined only when the program and its help files are
# built.
if(TARGET kestrano AND TARGET help_files)
  kestrano_test(e2e_help_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_help_test.cc
                DEPS kestrano_driver LABEL e2e)
  add_dependencies(e2e_help_test kestrano help_files)
endif()
